// The running program against a backend that answers JSON cut off mid-text, one that takes requests
// and never answers, and one that cannot be reached (web/test/fake-backend/hostile.mjs, transport
// modes). Per page: its heading, the failure panel of its load once the answer was read or given
// up on, with a Chinese reason and a retry, and nothing past the window's right edge. The login in
// each mode fails with a Chinese text and its button works again.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, freePort, waitFor } from '../e2e/harness.mjs'
import { click, escapeRegExp, failedLogin, openAt, routeIs, submitBusy } from './page.mjs'
import { startAppWithBackend, stopAppAndBackend } from './session.mjs'

const USER = { username: 'hostile-user', password: 'pw-hostile' }
// Every time rule of the shell's transfers runs at this fraction of its shipped length (one factor
// for all, so their order is what ships): a request without any answer gives up after 1.5 s
// instead of 60 s.
const TIME_SCALE = 0.025
const NO_ANSWER = '服务器无应答：1.5 秒内没有收到任何回复'
const UNREADABLE = '服务器返回的数据无法解析（HTTP 200）'

const GREETING = /^(早上好|中午好|下午好|晚上好|夜深了|凌晨好).*，(hostile-user|创作者)$/

// route, heading, the title of the failure panel its spoiled load shows
const PAGES = [
  ['/home', GREETING, '平台列表加载失败'],
  ['/download', '一键下载', '平台列表加载失败'],
  ['/upscale', '视频超清', '超清记录加载失败'],
  ['/video-watermark', '视频去水印', '最近任务加载失败'],
  ['/media-tools', '视频工具箱', '最近任务加载失败'],
]

/** Goes to `path` and answers what its failure panel says once shown; checks heading and width. */
async function failureOf(app, path, heading, title) {
  await app.execute('location.hash = arguments[0]', ['#' + path])
  await routeIs(app, path)
  const seen = await waitFor(
    () =>
      app.execute(
        `const area = document.querySelector('.app-shell__work');
         const h1 = area && area.querySelector('h1');
         const panels = area ? [...area.querySelectorAll('[data-role="load-failure"]')] : [];
         const panel = panels.find((p) => p.getClientRects().length && p.innerText.includes(arguments[0]));
         if (!h1 || !panel) return null;
         const subtitle = panel.querySelector('.el-result__subtitle');
         const wide = [...area.querySelectorAll('*')]
           .filter((e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.right > window.innerWidth + 1 })
           .slice(0, 3).map((e) => e.className || e.tagName);
         return { heading: h1.textContent.trim(), reason: subtitle ? subtitle.innerText.trim() : '',
                  retry: !!panel.querySelector('[data-action="retry"]'), wide };`,
        [title],
      ),
    { timeout: 30000, what: `${path} showing "${title}"` },
  )
  if (heading instanceof RegExp) assert.match(seen.heading, heading)
  else assert.equal(seen.heading, heading)
  assert.ok(seen.retry, `${path}: the failure offers a retry`)
  assert.deepEqual(seen.wide, [], `${path}: elements past the window's right edge`)
  return seen.reason
}

/** Logs in from /login with the Enter key; answers the error message shown, the page still /login. */
async function failedLoginHere(app, textPattern) {
  const shown = await failedLogin(app, USER, textPattern)
  assert.equal(await app.execute('return location.hash'), '#/login')
  return shown
}

describe('pages and login against a backend that cuts, hangs or is away', () => {
  let app
  let fake

  before(async () => {
    ;({ app, fake } = await startAppWithBackend(USER, { env: { QV_TEST_HOOK_TIME_SCALE: String(TIME_SCALE) } }))
  }, START_BOUND)

  after(() => stopAppAndBackend({ app, fake }))

  /** A fresh fake in `mode` and the app reloaded on /home, logged in with the official key mode. */
  async function openIn(mode) {
    fake.reset()
    fake.hostile(mode)
    await openAt(app, '/home', { vt_api_base: fake.url, vt_token: fake.issueToken(USER.username), vt_key_mode: 'official' })
  }

  test('JSON cut mid-text: every load and the login fail with one Chinese text', TEST_BOUND, async () => {
    await openIn('cut-json')
    for (const [path, heading, title] of [...PAGES, ['/hotspot', '热点工作台', '专题加载失败']]) {
      assert.equal(await failureOf(app, path, heading, title), UNREADABLE, path)
    }
    await openAt(app, '/login', { vt_token: null })
    assert.equal(await failedLoginHere(app, /服务器返回的数据无法解析/), UNREADABLE)
  })

  test('no answer: every load fails after the answer timeout, and the login button works again', TEST_BOUND, async () => {
    await openIn('hang')
    const unreachable = new RegExp(`^无法连接后端（${escapeRegExp(fake.url)}）：${escapeRegExp(NO_ANSWER)}$`)
    for (const [path, heading, title] of [...PAGES, ['/hotspot', '热点工作台', '专题加载失败']]) {
      assert.match(await failureOf(app, path, heading, title), unreachable, path)
    }
    await openAt(app, '/login', { vt_token: null })
    fake.clearLog()
    assert.match(await failedLoginHere(app, /服务器无应答/), unreachable)
    assert.equal(await submitBusy(app), false)
    // The button sends again, and fails again the same way.
    await click(app, '[data-action="submit"]')
    await waitFor(() => fake.requestsTo('POST', '/api/login').length === 2, { what: 'the second login request' })
    await waitFor(async () => !(await submitBusy(app)), { timeout: 30000, what: 'the login button free again' })
  })

  test('backend away: every load says so with a retry, and the account area says the connection failed', TEST_BOUND, async () => {
    fake.reset()
    const down = `http://127.0.0.1:${await freePort()}`
    await openAt(app, '/home', { vt_api_base: down, vt_token: fake.issueToken(USER.username), vt_key_mode: 'official' })
    const unreachable = new RegExp(`^无法连接后端（${escapeRegExp(down)}）：.+`)
    for (const [path, heading, title] of PAGES) {
      assert.match(await failureOf(app, path, heading, title), unreachable, path)
    }
    await waitFor(
      async () => (await app.execute(`return document.querySelector('.app-shell__user .app-shell__user-name').textContent.trim()`)) === '连接失败',
      { what: 'the account area saying the connection failed' },
    )
  })
})
