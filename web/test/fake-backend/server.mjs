// Fake of the maker's backend service for tests, on loopback only.
//
// In tests:
//   import { startFakeBackend } from '<web>/test/fake-backend/server.mjs'
//   const fake = await startFakeBackend()          // fake.url = http://127.0.0.1:<port>
//   fake.addUser({ username: 'demo', password: 'pw' })
//   fake.queue('POST', '/api/login', { status: 500, html: '<h1>oops</h1>' })   // scripted answer
//   ... fake.requests (log), fake.close()
//
// Standalone (for the real-app end-to-end harness):
//   node web/test/fake-backend/server.mjs --port 0 [--user demo:demo123]
// prints the port it listens on as the first line of its output and runs until SIGTERM/SIGINT.
// Point the interface at it by setting the local-storage key `vt_api_base` to
// "http://127.0.0.1:<port>" before the page loads (then reload). The default account is
// demo / demo123. Control endpoints for a test driver live under /__fake/ (see controls).

import { serveFromCommandLine, startFakeServer } from '../fake-http.mjs'
import { detail, json } from './respond.mjs'
import { addUser, createState, issueToken, resetState, userOfRequest } from './state.mjs'
import { healthRoutes } from './routes/health.mjs'
import { authRoutes } from './routes/auth.mjs'
import { toolRoutes } from './routes/tools.mjs'
import { uploadRoutes } from './routes/uploads.mjs'
import { proxyRoutes } from './routes/proxy.mjs'
import { digitalHumanRoutes } from './routes/digitalHuman.mjs'
import { voiceRoutes } from './routes/voices.mjs'
import { rewriteRoutes } from './routes/rewrite.mjs'
import { serverJobRoutes } from './routes/serverJobs.mjs'
import { downloadRoutes } from './routes/downloads.mjs'
import { hotspotRoutes } from './routes/hotspot.mjs'
import { adRoutes } from './routes/ads.mjs'
import { workbenchRoutes } from './routes/workbench.mjs'
import { updateRoutes } from './routes/update.mjs'
import { installHostile } from './hostile.mjs'

// Endpoint families; later features add their own files under routes/ and list them here.
const routes = [
  ...healthRoutes,
  ...authRoutes,
  ...toolRoutes,
  ...uploadRoutes,
  ...proxyRoutes,
  ...digitalHumanRoutes,
  ...voiceRoutes,
  ...rewriteRoutes,
  ...serverJobRoutes,
  ...downloadRoutes,
  ...hotspotRoutes,
  ...adRoutes,
  ...workbenchRoutes,
  ...updateRoutes,
]

// Driver endpoints of this fake beyond the shared ones (queue, requests, override, reset).
const controls = {
  'POST /__fake/users': (body, fake) => void fake.addUser(body),
  'POST /__fake/tokens': (body, fake) => json(200, { token: fake.issueToken(body.username) }),
  'POST /__fake/revoke-tokens': (_body, fake) => fake.revokeTokens(),
  'POST /__fake/login-codes': (body, fake) => fake.addLoginCode(body.code, body.username),
  'POST /__fake/config': (body, fake) => fake.setConfig(body),
  'POST /__fake/tools': (body, fake) => fake.setTools(body),
  'POST /__fake/hostile': (body, fake) => fake.hostile(body?.mode),
}

/**
 * Starts the fake on 127.0.0.1 (port 0 = a free port).
 * @param {{ port?: number, users?: Array<{username: string, password: string}> }} [options]
 */
export async function startFakeBackend(options = {}) {
  const state = createState()
  const seedUsers = () => {
    for (const u of options.users ?? []) addUser(state, u)
  }
  seedUsers()
  return startFakeServer({
    port: options.port,
    state,
    routes,
    preflight: true,
    controls,
    notFound: () => detail(404, 'Not Found'),
    failure: (message) => detail(500, `fake backend: ${message}`),
    authorize(req, route) {
      const user = userOfRequest(state, req)
      return route.auth && !user ? { deny: detail(401, '登录已失效，请重新登录') } : { user }
    },
    reset() {
      resetState(state)
      seedUsers()
    },
    methods: {
      addUser(user) {
        return addUser(state, user)
      },
      issueToken(username) {
        return issueToken(state, username)
      },
      revokeTokens() {
        state.tokens.clear()
      },
      addLoginCode(code, username) {
        state.loginCodes.set(code, username)
      },
      setConfig(config) {
        state.config = config
      },
      setTools(tools) {
        state.tools = tools
      },
      /** Hostile answers to the pages' loads until the next reset (see hostile.mjs for the modes). */
      hostile(mode) {
        installHostile(this, mode)
      },
    },
  })
}

// Standalone: `--user name:password` (repeatable; demo:demo123 when none).
await serveFromCommandLine(import.meta.url, ({ port, flags }) => {
  const users = (flags.get('--user') ?? []).map((spec) => {
    const [username, ...rest] = spec.split(':')
    return { username, password: rest.join(':') }
  })
  if (!users.length) users.push({ username: 'demo', password: 'demo123' })
  return startFakeBackend({ port, users })
})
