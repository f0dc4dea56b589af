// The web interface's frame, login and home page in the running program (WebKitGTK under Xvfb),
// against the fake backend on loopback. Input goes through WebDriver as a user's would.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, freePort, waitFor } from '../e2e/harness.mjs'
import {
  KEY,
  click,
  eventsFired,
  hasRoute,
  messageShown,
  messages,
  openAt,
  recordWindowEvent,
  rightClick,
  route,
  routeIs,
  shown,
  text,
  tray,
  type,
  windowVisible,
} from './page.mjs'
import { startAppWithBackend, stopAppAndBackend } from './session.mjs'

const USER = { username: 'creator7', password: 'pw-123' }
const GREETING = /^(凌晨好|早上好|中午好|下午好|晚上好)，/

// Hides the window from the tray, then chooses the tray entry `id`, which must show it again.
async function hideThenTray(app, id) {
  await tray(app, 'hide')
  await waitFor(async () => !(await windowVisible(app)), { what: 'the hidden window' })
  await tray(app, id)
  await waitFor(() => windowVisible(app), { what: 'the window shown again' })
}

function imageLoaded(app, css) {
  return app.execute(
    'const img = document.querySelector(arguments[0]); return !!img && img.complete && img.naturalWidth > 0',
    [css],
  )
}

describe('web frame, login and home page in the app', () => {
  let app
  let fake

  before(async () => ({ app, fake } = await startAppWithBackend(USER)), START_BOUND)

  after(() => stopAppAndBackend({ app, fake }))

  // A logged-in page with a fresh token of the test user.
  async function loggedInAt(path) {
    await openAt(app, path, { vt_api_base: fake.url, vt_token: fake.issueToken(USER.username) })
  }

  test('logged out, every guarded path ends on /login, which shows the shell version and the logo', TEST_BOUND, async () => {
    await openAt(app, '/home', { vt_api_base: fake.url, vt_token: null })
    await routeIs(app, '/login')
    for (const path of ['/home', '/publish', '/no/such/page', '/dl/embed', '/']) {
      await app.execute('location.hash = arguments[0]', ['#' + path])
      await routeIs(app, '/login')
    }
    const version = (await app.invoke('plugin:app|version')).value
    await waitFor(async () => (await text(app, '.login__foot')) === `v${version} · Linux 桌面客户端`, {
      what: 'the version in the foot line',
    })
    await waitFor(() => imageLoaded(app, '.login__card .brand-logo__img'), { what: 'the logo image' })
    assert.equal(await text(app, '.login__card .login__brand-word'), 'qovra工具平台')
  })

  test('logging in: a wrong password keeps the page, the right one lands on /home with name and tools', TEST_BOUND, async () => {
    await openAt(app, '/login', { vt_api_base: fake.url, vt_token: null })
    await routeIs(app, '/login')
    fake.clearLog()

    await type(app, 'input[data-field="username"]', USER.username)
    await type(app, 'input[data-field="password"]', USER.password + 'x' + KEY.enter)
    await messageShown(app, '用户名或密码错误')
    assert.equal(await route(app), '/login')
    assert.equal(await app.execute('return localStorage.getItem("vt_token")'), null)
    assert.equal(await app.execute('return document.querySelector(\'input[data-field="username"]\').value'), USER.username)
    assert.deepEqual(fake.requestsTo('POST', '/api/login')[0].json, {
      username: USER.username,
      password: USER.password + 'x',
      channel: 'desktop',
    })

    // One key back and the button: the right password.
    await type(app, 'input[data-field="password"]', KEY.backspace)
    await click(app, '[data-action="submit"]')
    await routeIs(app, '/home')
    const token = await app.execute('return localStorage.getItem("vt_token")')
    assert.match(token, /^tok_/)
    assert.equal(fake.requestsTo('POST', '/api/login')[1].json.password, USER.password)

    // The greeting names the user once /api/me has answered; the tools come without video-rewrite.
    await waitFor(async () => (await text(app, '.home__greeting'))?.endsWith(`，${USER.username}`), {
      what: 'the greeting with the user name',
    })
    assert.match(await text(app, '.home__greeting'), GREETING)
    // The home page renders in the frame's work area, beside the sidebar with the user.
    await shown(app, '.app-shell__work .home__greeting')
    assert.equal(await text(app, '.app-shell__user .app-shell__user-name'), USER.username)
    await shown(app, '.home__tools')
    const tools = await app.execute(
      `return [...document.querySelectorAll('.home__tool')].map((t) => [t.dataset.tool, t.querySelector('.home__tool-name').textContent.trim(), t.dataset.color])`,
    )
    assert.deepEqual(tools, [
      ['douyin', '抖音', 'blue'],
      ['kuaishou', '快手', 'green'],
      ['xiaohongshu', '小红书', 'purple'],
    ])
    const cards = await app.execute(
      `return [...document.querySelectorAll('.home__card')].map((c) => c.querySelector('.home__card-title').textContent.trim())`,
    )
    assert.deepEqual(cards, ['数字人合成', '一键下载', 'AI 短视频创作'])
    await waitFor(() => imageLoaded(app, '.contact-card__qr'), { what: 'the contact QR image' })
    // The webview's clipboard takes the account name.
    const wechat = await text(app, '.contact-card__value')
    await click(app, '[data-copy="wechat"]')
    await messageShown(app, `微信号已复制：${wechat}`)

    // Every backend call after the login carries the stored token.
    for (const path of ['/api/me', '/api/tools']) {
      const calls = fake.requestsTo('GET', path)
      assert.ok(calls.length >= 1, path)
      for (const r of calls) assert.equal(r.headers.authorization, `Bearer ${token}`, path)
    }
  })

  test('a 401 on a logged-in page returns to /login and forgets the token; on /login it only shows the text', TEST_BOUND, async () => {
    await loggedInAt('/home')
    await routeIs(app, '/home')
    await waitFor(async () => (await text(app, '.home__greeting'))?.endsWith(`，${USER.username}`), {
      what: 'the logged-in home page',
    })

    // The backend forgets every token; the next calls of the page (its start after a reload) get 401.
    fake.revokeTokens()
    fake.clearLog()
    await app.reload()
    await routeIs(app, '/login')
    assert.equal(await app.execute('return localStorage.getItem("vt_token")'), null)
    assert.ok(fake.requests.some((r) => r.path.startsWith('/api/') && r.headers.authorization), 'a call with the old token')
    await shown(app, 'input[data-field="username"]')

    // A 401 answer to the login itself: the text is shown, the page and its fields stay.
    fake.queue('POST', '/api/login', { status: 401, json: { detail: '账号已被停用' } })
    await type(app, 'input[data-field="username"]', USER.username)
    await type(app, 'input[data-field="password"]', USER.password + KEY.enter)
    await messageShown(app, '账号已被停用')
    assert.equal(await route(app), '/login')
    assert.deepEqual(
      await app.execute(`return ['username', 'password'].map((f) => document.querySelector('input[data-field="' + f + '"]').value)`),
      [USER.username, USER.password],
    )
  })

  test('a login code: typing stops at 16 characters, the code goes out trimmed and logs in', TEST_BOUND, async () => {
    fake.addLoginCode('ABCDEFGHIJKLMN', USER.username)
    await openAt(app, '/login', { vt_api_base: fake.url, vt_token: null })
    await click(app, '.login__more .el-collapse-item__header')
    await type(app, 'input[data-field="code"]', '  ABCDEFGHIJKLMNOPQRST')
    assert.equal(await app.execute('return document.querySelector(\'input[data-field="code"]\').value'), '  ABCDEFGHIJKLMN')
    fake.clearLog()
    await type(app, 'input[data-field="code"]', KEY.enter)
    await routeIs(app, '/home')
    assert.deepEqual(fake.requestsTo('POST', '/api/auth/handoff/redeem').map((r) => r.json), [{ code: 'ABCDEFGHIJKLMN' }])
    assert.match(await app.execute('return localStorage.getItem("vt_token")'), /^tok_/)
  })

  test('an unreachable backend: the login names the address and the cause, and stays', TEST_BOUND, async () => {
    const down = `http://127.0.0.1:${await freePort()}`
    await openAt(app, '/login', { vt_api_base: down + '/ ', vt_token: null })
    await type(app, 'input[data-field="username"]', USER.username)
    await type(app, 'input[data-field="password"]', USER.password + KEY.enter)
    const shownTexts = await waitFor(async () => {
      const list = await messages(app)
      return list.some((m) => m.startsWith('无法连接后端')) && list
    }, { what: 'the connection error' })
    const message = shownTexts.find((m) => m.startsWith('无法连接后端'))
    assert.ok(message.startsWith(`无法连接后端（${down}）：`), message)
    assert.ok(message.length > `无法连接后端（${down}）：`.length, 'the cause follows')
    assert.equal(await route(app), '/login')
  })

  test('tray while logged out: "/download" ends on /login, "settings" fires vt-open-settings, others are dropped', TEST_BOUND, async () => {
    await openAt(app, '/login', { vt_api_base: fake.url, vt_token: null })
    await routeIs(app, '/login')
    await recordWindowEvent(app, 'vt-open-settings')

    // A navigation item brings a hidden window back.
    await hideThenTray(app, 'nav:/download')
    // Payloads that are neither "settings" nor a path; then "settings", which arrives after them.
    await tray(app, 'nav:download')
    await tray(app, 'nav:Settings')
    await tray(app, 'nav:settings')
    const opened = await eventsFired(app, 'vt-open-settings')
    assert.deepEqual(opened, [{ detail: null, custom: false, prevented: false }])
    assert.equal(await route(app), '/login')
    await shown(app, 'input[data-field="username"]')
  })

  test('tray while logged in: a path is pushed to the router, "settings" fires vt-open-settings', TEST_BOUND, async () => {
    await loggedInAt('/home')
    await routeIs(app, '/home')
    await recordWindowEvent(app, 'vt-open-settings')

    await hideThenTray(app, 'nav:/download')
    // Until the download page is in the route table, /download falls to the catch-all (/home).
    await routeIs(app, (await hasRoute(app, 'download')) ? '/download' : '/home')

    // Any path payload reaches the router as it is, query included.
    await tray(app, 'nav:/home?from=tray')
    await routeIs(app, '/home?from=tray')
    // Text that does not begin with "/" is dropped (pushed, it would resolve next to the current route).
    await tray(app, 'nav:home?dropped=1')
    await tray(app, 'nav:settings')
    const opened = await eventsFired(app, 'vt-open-settings')
    assert.deepEqual(opened, [{ detail: null, custom: false, prevented: false }])
    // The frame answers it: the settings dialog opens on its general section.
    await shown(app, '.settings-dialog [data-pane="general"]')
    assert.equal(await text(app, '.settings__nav-item.is-active'), '通用')
    assert.equal(await route(app), '/home?from=tray')
    assert.equal(await app.execute('return localStorage.getItem("vt_token") !== null'), true)
  })

  test('a right click anywhere has its context menu cancelled', TEST_BOUND, async () => {
    await loggedInAt('/home')
    await shown(app, '.home__greeting')
    await recordWindowEvent(app, 'contextmenu')
    // Elements that do nothing on a click: this driver reports the right button's release as a
    // left-button mouseup and click, which would follow a card's link.
    for (const css of ['.home__greeting', '.app-shell__brand', '.contact-card__qr']) {
      await rightClick(app, css)
      const got = await eventsFired(app, 'contextmenu', `a contextmenu event on ${css}`)
      assert.equal(got.at(-1).prevented, true, css)
      await app.execute('window.__qvWinEvents.contextmenu.length = 0')
    }
  })
})
