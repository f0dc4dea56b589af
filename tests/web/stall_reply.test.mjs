// The running program against a login answer that starts and then trickles: status and headers at
// once, then one byte about every ten seconds, until the stall rule (shortened with every other time
// rule of the shell by the one factor of its test hook) ends the transfer. Each byte answers a body read the page asked for about ten seconds earlier,
// which is when the engine lets go of the script context it made the page's messages in: replies
// of the bridge must never depend on that context. The login runs several times in a row; the
// program keeps running and shows the stall failure each time.
import assert from 'node:assert/strict'
import http from 'node:http'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, waitFor } from '../e2e/harness.mjs'
import { KEY, click, messages, openAt, submitBusy, type } from './page.mjs'
import { startAppWithBackend, stopAppAndBackend } from './session.mjs'

const USER = { username: 'trickle-user', password: 'pw-trickle' }
// The stall window the program runs with (60 s scaled, as every time rule of the shell: a plain
// answer's total time is 50 s, past the stall), and the pauses between the bytes of the answer
// around the engine's ten seconds of idling (each read waits one pause): two to three bytes per login.
const STALL_SECONDS = 25
const TIME_SCALE = STALL_SECONDS / 60
const PAUSES_MS = [9900, 10100, 10400, 10000, 10700, 9700]
const RUNS = 5

/**
 * A backend whose POST /api/login answers 200 with a JSON head and then one byte per pause, never
 * ending; it notes each login it took and when the client closed it.
 */
function startTrickleBackend() {
  const server = http.createServer((req, res) => {
    req.resume()
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { 'access-control-allow-origin': '*', 'access-control-allow-headers': '*' })
      res.end()
      return
    }
    if (req.method !== 'POST' || req.url !== '/api/login') {
      res.writeHead(404, { 'content-type': 'application/json' })
      res.end('{"detail":"Not Found"}')
      return
    }
    const login = { sent: 0, closed: false }
    server.logins.push(login)
    res.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*' })
    res.flushHeaders()
    let timer = null
    const next = () => {
      timer = setTimeout(() => {
        res.write(' ')
        login.sent++
        next()
      }, PAUSES_MS[(server.logins.length + login.sent) % PAUSES_MS.length])
    }
    next()
    res.on('close', () => {
      clearTimeout(timer)
      login.closed = true
    })
  })
  server.logins = []
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

describe('a login answer that trickles and then stalls', () => {
  let app
  let fake
  let slow

  before(async () => {
    slow = await startTrickleBackend()
    ;({ app, fake } = await startAppWithBackend(USER, { env: { QV_TEST_HOOK_TIME_SCALE: String(TIME_SCALE) } }))
  }, START_BOUND)

  after(async () => {
    await stopAppAndBackend({ app, fake })
    slow?.closeAllConnections()
    slow?.close()
  })

  test(`${RUNS} logins in a row end in the stall failure, and the program keeps running`, { timeout: RUNS * (STALL_SECONDS + 20) * 1000 + 60000 }, async () => {
    const base = `http://127.0.0.1:${slow.address().port}`
    await openAt(app, '/login', { vt_api_base: base, vt_token: null })
    await type(app, 'input[data-field="username"]', USER.username)
    await type(app, 'input[data-field="password"]', USER.password)
    for (let run = 1; run <= RUNS; run++) {
      await app.execute(`document.querySelectorAll('.el-message').forEach((m) => m.remove())`)
      if (run === 1) await type(app, 'input[data-field="password"]', KEY.enter)
      else await click(app, '[data-action="submit"]')
      await waitFor(() => slow.logins.length === run, { what: `login ${run} at the backend` })
      const shown = await waitFor(async () => (await messages(app)).find((m) => m.includes('传输停滞')), {
        timeout: (STALL_SECONDS + 30) * 1000,
        what: `the stall failure of login ${run}`,
      }).catch((e) => {
        e.message += `\nprogram running: ${app.alive()}\n${app.diagnosis()}`
        throw e
      })
      assert.ok(shown.startsWith(`无法连接后端（${base}）：`), shown)
      assert.match(shown, new RegExp(`${STALL_SECONDS} 秒内少于 1024 字节/秒`))
      const login = slow.logins[run - 1]
      assert.ok(login.sent >= 2, `login ${run}: ${login.sent} bytes trickled before the stall`)
      await waitFor(() => login.closed, { what: `the program closing login ${run}` })
      await waitFor(async () => !(await submitBusy(app)), { what: `the login button free after login ${run}` })
      assert.ok(app.alive(), `the program runs after login ${run}`)
      assert.equal(await app.execute('return location.hash'), '#/login')
    }
    // The bridge still answers.
    assert.equal((await app.invoke('plugin:app|version')).ok, true)
  })
})
