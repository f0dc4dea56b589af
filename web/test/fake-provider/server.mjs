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
// Control endpoints for a test driver live under /__fake/ (see controlRoute).
//
// Every request except /__files/ needs "Authorization: Bearer <key>": any non-empty key, or
// one of those set with fake.setKeys([...]); others get 401 like the real service.

import http from 'node:http'
import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { writeAnswer, json } from '../fake-backend/respond.mjs'
import { createState, keyAccepted, keyOfRequest, queueAnswer, resetState, takeQueued } from './state.mjs'
import { jobRoutes } from './routes/jobs.mjs'
import { chatRouteList } from './routes/chat.mjs'
import { speechRoutes } from './routes/speech.mjs'
import { fileRoutes } from './routes/files.mjs'

const routes = [...jobRoutes, ...chatRouteList, ...speechRoutes, ...fileRoutes]

function findRoute(method, path) {
  return routes.find((r) => r.method === method && (r.path === path || (r.prefix && path.startsWith(r.prefix))))
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => resolve(Buffer.concat(chunks)))
    req.on('error', reject)
  })
}

function parseJson(text) {
  try {
    return JSON.parse(text)
  } catch {
    return undefined
  }
}

const notFound = () => json(404, { code: 'NotFound', message: 'Not Found' })
const unauthorized = () => json(401, { code: 'InvalidApiKey', message: 'Invalid API-key provided.' })

function logView({ method, path, query, headers, bodyText, json: j }) {
  return { method, path, query, headers, bodyText, json: j }
}

// Driver endpoints (not logged).
function controlRoute(fake, method, path, body) {
  switch (`${method} ${path}`) {
    case 'POST /__fake/queue':
      fake.queue(body.method ?? '*', body.path, body.answers ?? body.answer ?? {})
      return json(200, { ok: true })
    case 'POST /__fake/override':
      fake.override(body.method ?? '*', body.path, body.answer ?? {})
      return json(200, { ok: true })
    case 'POST /__fake/script-job':
      fake.scriptJob(body.steps ?? [])
      return json(200, { ok: true })
    case 'POST /__fake/keys':
      fake.setKeys(body.keys ?? null)
      return json(200, { ok: true })
    case 'POST /__fake/chat-reply':
      fake.setChatReply(body.text ?? null)
      return json(200, { ok: true })
    case 'GET /__fake/requests':
      return json(200, fake.requests.map(logView))
    case 'POST /__fake/clear-log':
      fake.clearLog()
      return json(200, { ok: true })
    case 'POST /__fake/reset':
      fake.reset()
      return json(200, { ok: true })
    default:
      return notFound()
  }
}

/**
 * Starts the fake on 127.0.0.1 (port 0 = a free port).
 * @param {{ port?: number, keys?: string[] }} [options]
 */
export async function startFakeProvider(options = {}) {
  const state = createState()
  if (options.keys) state.validKeys = [...options.keys]
  const sockets = new Set()

  const fake = {
    state,
    url: '',
    port: 0,
    nativeBase: '',
    compatBase: '',
    get requests() {
      return state.requests
    },
    requestsTo(method, path) {
      return state.requests.filter((r) => r.method === method.toUpperCase() && r.path === path)
    },
    clearLog() {
      state.requests.length = 0
    },
    /** Scripted answers for METHOD path ("*" = any method), used in order before the built-in behaviour. */
    queue(method, path, answers) {
      queueAnswer(state, method, path, answers)
    },
    override(method, path, answer) {
      state.overrides.set(`${method.toUpperCase()} ${path}`, answer)
    },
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
    reset() {
      resetState(state)
      if (options.keys) state.validKeys = [...options.keys]
    },
    close() {
      for (const s of sockets) s.destroy()
      return new Promise((resolve) => server.close(() => resolve()))
    },
  }

  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url ?? '/', 'http://127.0.0.1')
      const method = (req.method ?? 'GET').toUpperCase()
      const path = url.pathname
      const raw = await readBody(req)
      const bodyText = raw.toString('utf8')
      const body = parseJson(bodyText)

      if (path.startsWith('/__fake/')) {
        await writeAnswer(req, res, controlRoute(fake, method, path, body ?? {}))
        return
      }

      state.requests.push({
        method,
        path,
        query: Object.fromEntries(url.searchParams),
        search: url.search,
        headers: { ...req.headers },
        bodyText,
        json: body,
        at: Date.now(),
      })

      const scripted = takeQueued(state, method, path)
      if (scripted) {
        await writeAnswer(req, res, typeof scripted === 'function' ? scripted({ state, req, body }) : scripted)
        return
      }
      const route = findRoute(method, path)
      if (!route) {
        await writeAnswer(req, res, notFound())
        return
      }
      if (route.auth && !keyAccepted(state, keyOfRequest(req))) {
        await writeAnswer(req, res, unauthorized())
        return
      }
      await writeAnswer(req, res, await route.handle({ state, req, body, raw, path, baseUrl: fake.url }))
    } catch (e) {
      if (!res.headersSent) await writeAnswer(req, res, json(500, { code: 'InternalError', message: `fake provider: ${e?.message ?? e}` }))
      else res.destroy()
    }
  })
  server.on('connection', (s) => {
    sockets.add(s)
    s.on('close', () => sockets.delete(s))
  })

  await new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(options.port ?? 0, '127.0.0.1', () => resolve())
  })
  fake.port = server.address().port
  fake.url = `http://127.0.0.1:${fake.port}`
  fake.nativeBase = `${fake.url}/api/v1`
  fake.compatBase = `${fake.url}/compatible-mode/v1`
  return fake
}

function parseArgs(argv) {
  const out = { port: 0 }
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--port') out.port = Number(argv[++i] ?? 0)
    else if (argv[i] === '--key') (out.keys ??= []).push(String(argv[++i] ?? ''))
  }
  return out
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const fake = await startFakeProvider(parseArgs(process.argv.slice(2)))
  process.stdout.write(`${fake.port}\n`)
  const stop = () => fake.close().then(() => process.exit(0))
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
}

/** The fixed loopback port a test build of the interface calls (from web/.env.test). */
export function testBuildPort() {
  const env = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', '..', '.env.test'), 'utf8')
  const m = /^VITE_AI_NATIVE_BASE=http:\/\/127\.0\.0\.1:(\d+)\//m.exec(env)
  if (!m) throw new Error('web/.env.test names no loopback port for VITE_AI_NATIVE_BASE')
  return Number(m[1])
}
