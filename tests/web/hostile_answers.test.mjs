// The running program against answers that start and then go wrong: a tool list that never ends
// (left behind when its page is), an answer that grows for ever, a login that trickles on for ever
// or stalls, a tool list in gbk or of the wrong shape. Endless answers come from the fake backend's `stream` shape, which counts
// the streams whose client has not closed the connection: a count back at 0 is the transfer
// cancelled in the program, not a guess from its CPU use.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, waitFor } from '../e2e/harness.mjs'
import { click, escapeRegExp, failedLogin, messages, openAt, routeIs, submitBusy } from './page.mjs'
import { resetBackend, startAppWithBackend, stopAppAndBackend } from './session.mjs'
import { openStreams } from '../../web/test/fake-backend/respond.mjs'

const USER = { username: 'answers-user', password: 'pw-answers' }

/** An endless list of tools: every entry is dropped by the program's list cut past its first ones. */
const TOOL_ENTRIES = JSON.stringify({ id: 'x', name: 'y'.repeat(200) }).concat(',').repeat(10)

/** The reason the home page's tool-list failure panel gives, once shown. */
async function toolFailure(app) {
  return waitFor(
    () =>
      app.execute(
        `const panel = document.querySelector('.home [data-role="load-failure"]');
         if (!panel || !panel.innerText.includes('平台列表加载失败')) return null;
         return { reason: panel.querySelector('.el-result__subtitle').innerText.trim(),
                  retry: !!panel.querySelector('[data-action="retry"]'),
                  empty: !!document.querySelector('.home__empty') };`,
      ),
    { timeout: 30000, what: 'the tool list failure panel' },
  )
}

describe('answers that go wrong, with the shell windows as shipped', () => {
  let app
  let fake

  before(async () => {
    ;({ app, fake } = await startAppWithBackend(USER))
  }, START_BOUND)

  after(() => stopAppAndBackend({ app, fake }))

  async function openHome() {
    await openAt(app, '/home', { vt_api_base: fake.url, vt_token: fake.issueToken(USER.username), vt_key_mode: 'official' })
  }

  test('an endless tool list ends when home is left: the transfer is cancelled, not left running', TEST_BOUND, async () => {
    await resetBackend(app, fake)
    fake.override('GET', '/api/tools', { stream: { first: '{"tools":[', piece: TOOL_ENTRIES, everyMs: 0 } })
    await openHome()
    await waitFor(() => openStreams() === 1, { what: 'the endless tool list under way' })
    const opened = Date.now()
    await app.execute(`location.hash = '#/ai'`)
    await routeIs(app, '/ai')
    // The plain answer's total time is 2 minutes: closing well before proves the page's leaving did it.
    await waitFor(() => openStreams() === 0, { timeout: 30000, what: 'the tool list transfer cancelled' })
    assert.ok(Date.now() - opened < 60000)
    // Logged out, nothing more is fetched.
    await openAt(app, '/login', { vt_token: null })
    assert.equal(openStreams(), 0)
  })

  test('an answer that grows for ever fails at 64 MiB with a Chinese text and a retry', TEST_BOUND, async () => {
    await resetBackend(app, fake)
    fake.override('GET', '/api/tools', { stream: { first: '{"tools":[],"note":"', piece: 'A'.repeat(64 * 1024), everyMs: 0 } })
    await openHome()
    const seen = await toolFailure(app)
    assert.equal(seen.reason, `无法连接后端（${fake.url}）：服务器返回的内容超过 64 MiB`)
    assert.ok(seen.retry)
    assert.equal(seen.empty, false)
    await waitFor(() => openStreams() === 0, { what: 'the endless answer closed' })
  })

  test('a tool list in gbk is read by its declared charset', TEST_BOUND, async () => {
    await resetBackend(app, fake)
    // {"tools":[{"id":"douyin","name":"抖音"},{"id":"kuaishou","name":"快手"}]} in GBK
    const gbk = Buffer.concat([
      Buffer.from('{"tools":[{"id":"douyin","name":"'),
      Buffer.from([0xb6, 0xb6, 0xd2, 0xf4]),
      Buffer.from('"},{"id":"kuaishou","name":"'),
      Buffer.from([0xbf, 0xec, 0xca, 0xd6]),
      Buffer.from('"}]}'),
    ])
    fake.override('GET', '/api/tools', { body: gbk, contentType: 'application/json; charset=gbk' })
    await openHome()
    const names = await waitFor(
      async () => {
        const got = await app.execute(`return [...document.querySelectorAll('.home [data-tool] .home__tool-name')].map((e) => e.textContent.trim())`)
        return got.length ? got : null
      },
      { what: 'the tool cards' },
    )
    assert.deepEqual(names, ['抖音', '快手'])
  })

  test('a tool list of the wrong shape says the answer could not be read', TEST_BOUND, async () => {
    const shapes = [
      ['an object', { json: { tools: { douyin: '抖音' } } }],
      ['a bare list', { json: [{ id: 'douyin', name: '抖音' }] }],
      ['under data.tools', { json: { data: { tools: [{ id: 'douyin', name: '抖音' }] } } }],
      ['JSON as text/plain', { body: '{"tools":[{"id":"douyin","name":"抖音"}]}', contentType: 'text/plain' }],
    ]
    for (const [what, answer] of shapes) {
      await resetBackend(app, fake)
      fake.override('GET', '/api/tools', answer)
      await openHome()
      const seen = await toolFailure(app)
      assert.equal(seen.reason, '服务器返回的平台列表无法读取', what)
      assert.equal(seen.empty, false, what)
    }
  })
})

describe('answers that go wrong, with the shell windows shortened tenfold', () => {
  // Every time rule of the shell by one factor: the first byte and the stall rule 60 s → 6 s, a
  // plain answer's total time 120 s → 12 s.
  const TIME_SCALE = 0.1
  let app
  let fake

  before(async () => {
    ;({ app, fake } = await startAppWithBackend(USER, { env: { QV_TEST_HOOK_TIME_SCALE: String(TIME_SCALE) } }))
  }, START_BOUND)

  after(() => stopAppAndBackend({ app, fake }))

  test('a login answer that trickles on for ever ends at its total time, and the button works again', TEST_BOUND, async () => {
    await resetBackend(app, fake)
    // 2 KB a second: above the stall rule, never ending.
    fake.override('POST', '/api/login', { stream: { first: '{"token":"', piece: 'x'.repeat(2048), everyMs: 1000 } })
    await openAt(app, '/login', { vt_token: null, vt_api_base: fake.url })
    const shown = await failedLogin(app, USER, /服务器回复超时/)
    assert.equal(shown, `无法连接后端（${fake.url}）：服务器回复超时：12 秒内没有传完`)
    await waitFor(async () => !(await submitBusy(app)), { what: 'the login button free again' })
    await waitFor(() => openStreams() === 0, { what: 'the trickle closed' })
    assert.equal(await app.execute('return location.hash'), '#/login')
  })

  test('a login answer that starts and stalls fails with the stall text right after the connection text', TEST_BOUND, async () => {
    await resetBackend(app, fake)
    fake.override('POST', '/api/login', { stream: { first: '{"tok', piece: '', everyMs: 60000 } })
    await openAt(app, '/login', { vt_token: null, vt_api_base: fake.url })
    // The stall rule's 60 s, scaled with the rest, named in the text.
    const stalled = new RegExp(`^无法连接后端（${escapeRegExp(fake.url)}）：传输停滞：6 秒内少于 1024 字节/秒，已中止$`)
    assert.match(await failedLogin(app, USER, stalled), stalled)
    await waitFor(async () => !(await submitBusy(app)), { what: 'the login button free again' })
    // Again: the button sends, and the answer fails the same way.
    await click(app, '[data-action="submit"]')
    await waitFor(() => fake.requestsTo('POST', '/api/login').length === 2, { what: 'the second login request' })
    await waitFor(async () => !(await submitBusy(app)), { what: 'the login button free again' })
    const shown = (await messages(app)).filter((m) => m.startsWith('无法连接后端'))
    assert.ok(shown.length > 0)
    for (const m of shown) assert.match(m, stalled)
    assert.equal(await app.execute('return location.hash'), '#/login')
  })
})
