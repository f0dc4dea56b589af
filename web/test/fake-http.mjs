// The HTTP plumbing the loopback fakes share (fake-backend/, fake-provider/): reading requests,
// the request log, scripted answers (queued ones and overrides), the driver endpoints under
// /__fake/ every fake has, socket tracking for a quick close, and the command-line start.
// Each fake keeps its own routes, state, access check and error shapes.

import http from 'node:http'
import { fileURLToPath } from 'node:url'
import { writeAnswer, json } from './fake-backend/respond.mjs'

/** The scripted-answer and request-log fields every fake's state holds. */
export function scriptedState() {
  return {
    queues: new Map(), // "METHOD path" -> [answer, ...]
    overrides: new Map(), // "METHOD path" -> answer given every time (until reset)
    requests: [],
  }
}

/** Puts a fresh state's fields into `state` in place (holders of the object see the reset). */
export function refillState(state, fresh) {
  for (const key of Object.keys(fresh)) state[key] = fresh[key]
}

export function queueAnswer(state, method, path, answers) {
  const key = `${method.toUpperCase()} ${path}`
  const list = state.queues.get(key) ?? []
  for (const a of Array.isArray(answers) ? answers : [answers]) list.push(a)
  state.queues.set(key, list)
}

/** Takes the next scripted answer for a request ("*" as method matches any method); queued first, then overrides. */
export function takeQueued(state, method, path) {
  for (const key of [`${method} ${path}`, `* ${path}`]) {
    const list = state.queues.get(key)
    if (list && list.length) return list.shift()
  }
  for (const key of [`${method} ${path}`, `* ${path}`]) {
    if (state.overrides.has(key)) return state.overrides.get(key)
  }
  return undefined
}

/** A WAV file, 16-bit mono: `samples` samples at `rate` Hz, each from `sampleAt(i)` (silence by default). */
export function wavFile(rate, samples, sampleAt = () => 0) {
  const data = samples * 2
  const buf = Buffer.alloc(44 + data)
  buf.write('RIFF', 0)
  buf.writeUInt32LE(36 + data, 4)
  buf.write('WAVEfmt ', 8)
  buf.writeUInt32LE(16, 16)
  buf.writeUInt16LE(1, 20)
  buf.writeUInt16LE(1, 22)
  buf.writeUInt32LE(rate, 24)
  buf.writeUInt32LE(rate * 2, 28)
  buf.writeUInt16LE(2, 32)
  buf.writeUInt16LE(16, 34)
  buf.write('data', 36)
  buf.writeUInt32LE(data, 40)
  for (let i = 0; i < samples; i++) {
    const v = sampleAt(i)
    if (v) buf.writeInt16LE(v, 44 + i * 2)
  }
  return buf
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

/** The token of a request's "Bearer <token>" authorization header, or null when it has none. */
export function bearerOf(req) {
  const m = /^Bearer (.+)$/.exec(req.headers.authorization ?? '')
  return m ? m[1] : null
}

/** The decoded rest of `path` after `prefix` ('' when it is not valid percent-encoding). */
export function pathAfter(path, prefix) {
  try {
    return decodeURIComponent(path.slice(prefix.length))
  } catch {
    return ''
  }
}

/**
 * One page of `items` as { items, total }: the query's `page` (from 1) and its `sizeParam`
 * (`defaultSize` when missing or not a positive number).
 */
export function pageOf(items, query, sizeParam, defaultSize) {
  const p = Math.max(1, Number(query.get('page')) || 1)
  const size = Math.max(1, Number(query.get(sizeParam)) || defaultSize)
  return { items: items.slice((p - 1) * size, p * size), total: items.length }
}

function logView({ method, path, query, headers, bodyText, json: j }) {
  return { method, path, query, headers, bodyText, json: j }
}

const ok = () => json(200, { ok: true })

/**
 * Starts a fake on 127.0.0.1 (port 0 = a free port) and gives its handle: state, url, port, the
 * request log (requests, requestsTo, clearLog), queue, override, reset, close, plus `methods`.
 *
 * @param {object} o
 * @param {number} [o.port]
 * @param {object} o.state  the fake's state, holding the fields of scriptedState()
 * @param {Array<{ method: string, path?: string, prefix?: string, auth?: boolean, handle: Function }>} o.routes
 *   a handler gets { state, req, body (JSON or undefined), raw, path, query (URLSearchParams), baseUrl }
 *   and the extra fields of `authorize`
 * @param {(req: any, route: any) => { deny?: object, [extra: string]: unknown }} o.authorize
 *   `deny`: the answer to a refused request; other fields go into the handler's context
 * @param {() => object} o.notFound  the answer to an unknown path
 * @param {(message: string) => object} o.failure  the answer when a handler throws
 * @param {() => void} o.reset  puts the state back to its start
 * @param {Record<string, (body: any, fake: any) => object | void>} [o.controls]
 *   further driver endpoints by "METHOD /__fake/…" (no answer: `{ ok: true }`)
 * @param {object} [o.methods]  further members of the handle
 * @param {boolean} [o.preflight]  answer CORS preflight requests (OPTIONS) for any origin
 */
export async function startFakeServer(o) {
  const { state, routes } = o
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
    reset() {
      o.reset()
    },
    close() {
      for (const s of sockets) s.destroy()
      return new Promise((resolve) => server.close(() => resolve()))
    },
    ...o.methods,
  }

  // Driver endpoints (not logged): script answers, read the log, reset, and the fake's own.
  const controls = {
    'POST /__fake/queue': (body) => fake.queue(body.method ?? '*', body.path, body.answers ?? body.answer ?? {}),
    'GET /__fake/requests': () => json(200, fake.requests.map(logView)),
    'POST /__fake/override': (body) => fake.override(body.method ?? '*', body.path, body.answer ?? {}),
    'POST /__fake/reset': () => fake.reset(),
    ...o.controls,
  }

  const findRoute = (method, path) =>
    routes.find((r) => r.method === method && (r.path === path || (r.prefix && path.startsWith(r.prefix))))

  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url ?? '/', 'http://127.0.0.1')
      const method = (req.method ?? 'GET').toUpperCase()
      const path = url.pathname
      const raw = await readBody(req)
      const bodyText = raw.toString('utf8')
      const body = parseJson(bodyText)

      if (o.preflight && method === 'OPTIONS') {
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
        const control = controls[`${method} ${path}`]
        await writeAnswer(req, res, control ? (control(body ?? {}, fake) ?? ok()) : o.notFound())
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
        await writeAnswer(req, res, o.notFound())
        return
      }
      const { deny, ...extra } = o.authorize(req, route)
      if (deny) {
        await writeAnswer(req, res, deny)
        return
      }
      await writeAnswer(req, res, await route.handle({ state, req, body, raw, path, query: url.searchParams, ...extra, baseUrl: fake.url }))
    } catch (e) {
      if (!res.headersSent) await writeAnswer(req, res, o.failure(String(e?.message ?? e)))
      else res.destroy()
    }
  })
  server.on('connection', (s) => {
    sockets.add(s)
    s.on('close', () => sockets.delete(s))
  })

  await new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(o.port ?? 0, '127.0.0.1', () => resolve())
  })
  fake.port = server.address().port
  fake.url = `http://127.0.0.1:${fake.port}`
  return fake
}

/**
 * When the module at `moduleUrl` is the script node runs: starts its fake with the command
 * line's `--port N` and the values of its other flags (`--flag value`, repeatable, by flag name),
 * prints the port as the first line of output and runs until SIGTERM/SIGINT.
 * @param {string} moduleUrl  import.meta.url of the fake's server module
 * @param {(args: { port: number, flags: Map<string, string[]> }) => Promise<{ port: number, close(): Promise<void> }>} start
 */
export async function serveFromCommandLine(moduleUrl, start) {
  if (!process.argv[1] || fileURLToPath(moduleUrl) !== process.argv[1]) return
  const argv = process.argv.slice(2)
  const flags = new Map()
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i]
    if (!flag.startsWith('--')) continue
    flags.set(flag, [...(flags.get(flag) ?? []), String(argv[++i] ?? '')])
  }
  const fake = await start({ port: Number(flags.get('--port')?.at(-1) ?? 0), flags })
  process.stdout.write(`${fake.port}\n`)
  const stop = () => fake.close().then(() => process.exit(0))
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
}
