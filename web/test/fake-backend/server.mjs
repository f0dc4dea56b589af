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
// demo / demo123. Control endpoints for a test driver live under /__fake/ (see controlRoutes).

import http from 'node:http'
import { fileURLToPath } from 'node:url'
import { writeAnswer, detail, json } from './respond.mjs'
import {
  addUser,
  createState,
  issueToken,
  queueAnswer,
  resetState,
  takeQueued,
  userOfRequest,
} from './state.mjs'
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

// Driver endpoints (not logged): script answers, read the log, seed accounts.
function controlRoute(fake, method, path, body) {
  switch (`${method} ${path}`) {
    case 'POST /__fake/queue':
      fake.queue(body.method ?? '*', body.path, body.answers ?? body.answer ?? {})
      return json(200, { ok: true })
    case 'GET /__fake/requests':
      return json(200, fake.requests.map(({ method: m, path: p, query, headers, bodyText, json: j }) => ({
        method: m, path: p, query, headers, bodyText, json: j,
      })))
    case 'POST /__fake/override':
      fake.override(body.method ?? '*', body.path, body.answer ?? {})
      return json(200, { ok: true })
    case 'POST /__fake/reset':
      fake.reset()
      return json(200, { ok: true })
    case 'POST /__fake/users':
      fake.addUser(body)
      return json(200, { ok: true })
    case 'POST /__fake/tokens':
      return json(200, { token: fake.issueToken(body.username) })
    case 'POST /__fake/revoke-tokens':
      fake.revokeTokens()
      return json(200, { ok: true })
    case 'POST /__fake/login-codes':
      fake.addLoginCode(body.code, body.username)
      return json(200, { ok: true })
    case 'POST /__fake/config':
      fake.setConfig(body)
      return json(200, { ok: true })
    case 'POST /__fake/tools':
      fake.setTools(body)
      return json(200, { ok: true })
    default:
      return detail(404, 'Not Found')
  }
}

/**
 * Starts the fake on 127.0.0.1 (port 0 = a free port).
 * @param {{ port?: number, users?: Array<{username: string, password: string}> }} [options]
 */
export async function startFakeBackend(options = {}) {
  const state = createState()
  const sockets = new Set()

  const fake = {
    state,
    url: '',
    port: 0,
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
    /** A scripted answer given to every METHOD path request until reset (after queued ones). */
    override(method, path, answer) {
      state.overrides.set(`${method.toUpperCase()} ${path}`, answer)
    },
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
    reset() {
      resetState(state)
      for (const u of options.users ?? []) addUser(state, u)
    },
    close() {
      for (const s of sockets) s.destroy()
      return new Promise((resolve) => server.close(() => resolve()))
    },
  }
  for (const u of options.users ?? []) addUser(state, u)

  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url ?? '/', 'http://127.0.0.1')
      const method = (req.method ?? 'GET').toUpperCase()
      const path = url.pathname
      const raw = await readBody(req)
      const bodyText = raw.toString('utf8')
      const body = parseJson(bodyText)

      if (method === 'OPTIONS') {
        res.writeHead(204, {
          'access-control-allow-origin': '*',
          'access-control-allow-methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
          'access-control-allow-headers': req.headers['access-control-request-headers'] ?? '*',
          'access-control-max-age': '600',
        })
        res.end()
        return
      }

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
        await writeAnswer(req, res, detail(404, 'Not Found'))
        return
      }
      const user = userOfRequest(state, req)
      if (route.auth && !user) {
        await writeAnswer(req, res, detail(401, '登录已失效，请重新登录'))
        return
      }
      const answer = await route.handle({ state, req, body, raw, path, user, baseUrl: fake.url })
      await writeAnswer(req, res, answer)
    } catch (e) {
      if (!res.headersSent) await writeAnswer(req, res, detail(500, `fake backend: ${e?.message ?? e}`))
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
  return fake
}

function parseArgs(argv) {
  const out = { port: 0, users: [] }
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (a === '--port') out.port = Number(argv[++i] ?? 0)
    else if (a === '--user') {
      const [username, ...rest] = String(argv[++i] ?? '').split(':')
      out.users.push({ username, password: rest.join(':') })
    }
  }
  if (!out.users.length) out.users.push({ username: 'demo', password: 'demo123' })
  return out
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const args = parseArgs(process.argv.slice(2))
  const fake = await startFakeBackend(args)
  process.stdout.write(`${fake.port}\n`)
  const stop = () => fake.close().then(() => process.exit(0))
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
}
