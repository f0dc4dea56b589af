// Fake of the AI provider for tests, on loopback only. Serves the native API under /api/v1, the
// compatible chat under /compatible-mode/v1 and the two other chat bases (/v1, /api/v3), all on
// one port, plus the result files its answers link to under /__files/.
//
// In tests:
//   import { startFakeProvider } from '<web>/test/fake-provider/server.mjs'
//   const fake = await startFakeProvider()          // fake.nativeBase, fake.compatBase, fake.url
//   fake.scriptJob([{ task_status: 'RUNNING' }, { task_status: 'SUCCEEDED', video_url: '…' }])
//   fake.queue('POST', '/api/v1/services/audio/tts/customization', { status: 400, json: {...} })
//   ... fake.requests (log with headers), fake.close()
//
// Standalone (for the real-app harness; a test build of the interface points at a fixed port,
// see web/.env.test):
//   node web/test/fake-provider/server.mjs --port 17861
// prints the port it listens on as the first line of its output and runs until SIGTERM/SIGINT.
// Control endpoints for a test driver live under /__fake/ (see controls).
//
// Every request except /__files/ needs "Authorization: Bearer <key>": any non-empty key, or
// one of those set with fake.setKeys([...]); others get 401 like the real service.

import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { bearerOf, serveFromCommandLine, startFakeServer } from '../fake-http.mjs'
import { json } from '../fake-backend/respond.mjs'
import { createState, keyAccepted, resetState } from './state.mjs'
import { jobRoutes } from './routes/jobs.mjs'
import { chatRouteList } from './routes/chat.mjs'
import { speechRoutes } from './routes/speech.mjs'
import { fileRoutes } from './routes/files.mjs'

const routes = [...jobRoutes, ...chatRouteList, ...speechRoutes, ...fileRoutes]

const notFound = () => json(404, { code: 'NotFound', message: 'Not Found' })
const unauthorized = () => json(401, { code: 'InvalidApiKey', message: 'Invalid API-key provided.' })

// Driver endpoints of this fake beyond the shared ones (queue, requests, override, reset).
const controls = {
  'POST /__fake/script-job': (body, fake) => fake.scriptJob(body.steps ?? []),
  'POST /__fake/keys': (body, fake) => fake.setKeys(body.keys ?? null),
  'POST /__fake/chat-reply': (body, fake) => fake.setChatReply(body.text ?? null),
  'POST /__fake/clear-log': (_body, fake) => fake.clearLog(),
}

/**
 * Starts the fake on 127.0.0.1 (port 0 = a free port).
 * @param {{ port?: number, keys?: string[] }} [options]
 */
export async function startFakeProvider(options = {}) {
  const state = createState()
  const seedKeys = () => {
    if (options.keys) state.validKeys = [...options.keys]
  }
  seedKeys()
  const fake = await startFakeServer({
    port: options.port,
    state,
    routes,
    controls,
    notFound,
    failure: (message) => json(500, { code: 'InternalError', message: `fake provider: ${message}` }),
    authorize: (req, route) => (route.auth && !keyAccepted(state, bearerOf(req)) ? { deny: unauthorized() } : {}),
    reset() {
      resetState(state)
      seedKeys()
    },
    methods: {
      nativeBase: '',
      compatBase: '',
      /**
       * The state sequence of the next submitted job: one `output` per state request (the last
       * repeats); a step with a numeric `status` is a whole answer instead (e.g. { status: 502 });
       * `result: true` in a step merges in the default result of the job's kind.
       */
      scriptJob(steps) {
        state.scripts.push(steps)
      },
      /** Only these keys are accepted (null: any non-empty key). */
      setKeys(keys) {
        state.validKeys = keys ? [...keys] : null
      },
      setChatReply(text) {
        state.chatReply = text
      },
    },
  })
  fake.nativeBase = `${fake.url}/api/v1`
  fake.compatBase = `${fake.url}/compatible-mode/v1`
  return fake
}

// Standalone: `--key K` (repeatable) accepts only those keys.
await serveFromCommandLine(import.meta.url, ({ port, flags }) => startFakeProvider({ port, keys: flags.get('--key') }))

/** The fixed loopback port a test build of the interface calls (from web/.env.test). */
export function testBuildPort() {
  const env = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', '..', '.env.test'), 'utf8')
  const m = /^VITE_AI_NATIVE_BASE=http:\/\/127\.0\.0\.1:(\d+)\//m.exec(env)
  if (!m) throw new Error('web/.env.test names no loopback port for VITE_AI_NATIVE_BASE')
  return Number(m[1])
}
