// The companion service pages in the running program. The route guard turns "/dl…" away, so the
// test mounts the registered pages under a test-only path through the page's own router (the
// release build has no such path), against the fake companion service started by the shell.
import assert from 'node:assert/strict'
import http from 'node:http'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, makeHome, waitFor } from '../e2e/harness.mjs'
import { click, openAt, routeIs, shown, text } from './page.mjs'
import { companionDevCopy, startAppWithBackend, stopAppAndBackend } from './session.mjs'

const USER = { username: 'creator7', password: 'pw-123' }

/** Mounts the registered route `name` at "/__test<its path>" with the query, bypassing the frame. */
async function mountRoute(app, name, query = {}) {
  const at = await app.execute(
    `const [name, query] = arguments;
     const router = document.getElementById('app').__vue_app__.config.globalProperties.$router;
     const record = router.getRoutes().find((r) => r.name === name);
     const at = '/__test' + record.path;
     if (!router.hasRoute('__test_' + name)) router.addRoute({ path: at, name: '__test_' + name, component: record.components.default });
     router.push({ path: at, query });
     return at;`,
    [name, query],
  )
  const search = new URLSearchParams(query).toString()
  await routeIs(app, search ? `${at}?${search}` : at)
}

/** A call to the fake service's control endpoints. */
function control(base, route, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? '' : JSON.stringify(body)
    const req = http.request(base + route, { method: body === undefined ? 'GET' : 'POST', headers: { 'content-length': Buffer.byteLength(data) } }, (res) => {
      const chunks = []
      res.on('data', (c) => chunks.push(c))
      res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString() || 'null')))
    })
    req.on('error', reject)
    req.end(data)
  })
}

describe('companion pages in the app', () => {
  let app
  let fake
  let home

  before(async () => {
    home = makeHome()
    ;({ app, fake } = await startAppWithBackend(USER, { home, env: { KST_SIDECAR_DIR: companionDevCopy(home), FAKE_SIDECAR_MODE: 'http' } }))
    await openAt(app, '/home', { vt_api_base: fake.url, vt_token: fake.issueToken(USER.username) })
    await routeIs(app, '/home')
  }, START_BOUND)

  after(async () => {
    // The service outlives a program killed by the driver; stop it first.
    await app?.invoke('dl_sidecar_stop').catch(() => {})
    await stopAppAndBackend({ app, fake })
  })

  test('the guard still turns "/dl" and "/dl/embed" away to /home', TEST_BOUND, async () => {
    for (const p of ['/dl', '/dl/embed?view=accounts']) {
      await app.execute('location.hash = arguments[0]', ['#' + p])
      await routeIs(app, '/home')
    }
  })

  test('the embedded page starts the service, locks behind the login, then frames the service', TEST_BOUND, async () => {
    await mountRoute(app, 'dlembed', { view: 'accounts' })
    await shown(app, '.dl-embed[data-state="ready"]', 90000)
    const status = (await app.invoke('dl_sidecar_status')).value
    assert.equal(status.running, true)
    assert.equal(status.mode, '开发 python')
    const base = status.url.replace(/\/$/, '')

    assert.equal(await text(app, '[data-card="login"] h3'), '请先完成「微信公众号」登录')
    assert.equal(await app.execute('return !!document.querySelector(".dl-embed iframe")'), false)
    assert.equal(
      await app.execute('return document.querySelector(\'[data-view="articles"]\').classList.contains("is-locked")'),
      true,
    )

    await control(base, '/__fake/state', { logins: { '/api/auth/status': true } })
    await click(app, '[data-action="recheck"]')
    await shown(app, '.dl-embed iframe')
    assert.equal(await app.execute('return document.querySelector(".dl-embed iframe").getAttribute("src")'), `${base}/?embed=1#accounts`)
    // The frame's page really loads from the service on loopback.
    await waitFor(async () => (await control(base, '/__fake/requests')).some(([m, p]) => m === 'GET' && p === '/?embed=1'), {
      what: 'the framed page to be requested',
    })
  })

  test('the hub reads the login states through the shell, a failing endpoint reads "未知"', TEST_BOUND, async () => {
    const base = (await app.invoke('dl_sidecar_status')).value.url.replace(/\/$/, '')
    await control(base, '/__fake/state', { logins: { '/api/douyin-auth/status': true }, fail: { '/api/xhs-auth/status': 500 } })
    await mountRoute(app, 'dlhub')
    await waitFor(async () => (await app.execute('return document.querySelectorAll(".dl-hub__chip").length')) === 6, {
      what: 'the login chips',
    })
    const chips = await app.execute(
      `return [...document.querySelectorAll('.dl-hub__chip')].map((c) => c.dataset.login + ':' + c.querySelector('.dl-hub__state').textContent)`,
    )
    assert.deepEqual(chips, ['wechat:已登录', 'channels:未登录', 'douyin:已登录', 'kuaishou:未登录', 'xhs:未知', 'bili:未登录'])
  })
})
