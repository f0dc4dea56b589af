// The running program with its backend stopped or silent: the lists the creation pages read on
// opening (the broadcast history in its drawer, the rewrite page's source videos, the
// digital-human materials, the ad templates) each end in a failure panel with the reason and a
// retry, never in the text of an empty list, and the retry reads the list again once the backend
// is back. Then the scroll of the work area in a 1280×720 window: a page opened from a scrolled
// one starts at its top.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, freePort, waitFor } from '../e2e/harness.mjs'
import { click, escapeRegExp, failurePanel, openAt, recordTextsShown, routeIs, textsSeen } from './page.mjs'
import { startAppWithBackend, stopAppAndBackend } from './session.mjs'

const USER = { username: 'failures-user', password: 'pw-failures' }
// Every time rule of the shell's transfers runs at this fraction of its shipped length (one factor
// for all, so their order is what ships): a request without any answer gives up after 1.5 s
// instead of 60 s.
const TIME_SCALE = 0.025
const NO_ANSWER = '服务器无应答：1.5 秒内没有收到任何回复'

// route, what opens the list where the panel shows (or null), where the panel shows, its title,
// the text of an empty list there (or null), the loads the page reads
const LISTS = [
  ['/hotspot/broadcast', '.hs-history', '.el-drawer', '口播记录加载失败', '还没有口播记录。', ['/api/v1/hotspot/broadcasts']],
  ['/rewrite', '.rw-assist-video', '.assist__video', '源视频列表加载失败', null, ['/api/video-rewrite/assets']],
  ['/digital-human', null, '.app-shell__work', '素材和音色加载失败', null, ['/api/dh/sources']],
  ['/ad-studio', null, '.app-shell__work', '样板加载失败', '该行业暂无上架样板', ['/api/ads/industries', '/api/ads/templates']],
]

/** A row of LISTS: what its failure panel says once shown. */
const failureOf = (app, [path, opener, scope, title]) => failurePanel(app, { path, opener, scope, title })

/** Clicks the retry of the visible failure panel inside `scope`. */
function retry(app, scope) {
  return app.execute(
    `const panel = [...document.querySelectorAll(arguments[0] + ' [data-role="load-failure"]')].find((p) => p.getClientRects().length);
     panel.querySelector('[data-action="retry"]').click();`,
    [scope],
  )
}

describe('list loads with the backend stopped or silent, and the scroll of the work area', () => {
  let app
  let fake

  before(async () => {
    ;({ app, fake } = await startAppWithBackend(USER, { env: { QV_TEST_HOOK_TIME_SCALE: String(TIME_SCALE) } }))
  }, START_BOUND)

  after(() => stopAppAndBackend({ app, fake }))

  const emptyTexts = LISTS.map((l) => l[4]).filter(Boolean)
  /** The backend answers every list again (the session's token stays valid, unlike after a reset). */
  const answerAgain = () => {
    for (const [, , , , , paths] of LISTS) for (const p of paths) fake.state.overrides.delete(`GET ${p}`)
  }

  test('backend stopped: each list says it could not connect, with a retry', TEST_BOUND, async () => {
    fake.reset()
    const down = `http://127.0.0.1:${await freePort()}`
    await openAt(app, '/home', { vt_api_base: down, vt_token: fake.issueToken(USER.username), vt_key_mode: 'official' })
    await recordTextsShown(app, emptyTexts)
    const unreachable = new RegExp(`^无法连接后端（${escapeRegExp(down)}）：.+`)
    for (const list of LISTS) {
      const seen = await failureOf(app, list)
      assert.match(seen.reason, unreachable, list[0])
      assert.ok(seen.retry, `${list[0]}: the failure offers a retry`)
      assert.ok(seen.heading, `${list[0]}: the page keeps its heading`)
    }
    assert.deepEqual(await textsSeen(app), [], 'a failed load showed the text of an empty list')
  })

  test('backend silent: each list waits, then says nothing came, and its retry reads again once the backend answers', TEST_BOUND, async () => {
    fake.reset()
    for (const [, , , , , paths] of LISTS) for (const p of paths) fake.override('GET', p, { hang: true })
    await openAt(app, '/home', { vt_api_base: fake.url, vt_token: fake.issueToken(USER.username), vt_key_mode: 'official' })
    await recordTextsShown(app, emptyTexts)
    const silent = new RegExp(`^无法连接后端（${escapeRegExp(fake.url)}）：${escapeRegExp(NO_ANSWER)}$`)
    for (const list of LISTS) assert.match((await failureOf(app, list)).reason, silent, list[0])
    assert.deepEqual(await textsSeen(app), [], 'a load without an answer showed the text of an empty list')

    // The backend answers again: the retry of the page shown (the ad studio) reads its list.
    answerAgain()
    fake.clearLog()
    await retry(app, '.app-shell__work')
    await waitFor(() => fake.requestsTo('GET', '/api/ads/templates').length === 1, { what: 'the templates read again' })
    await waitFor(
      () => app.execute(`return !!document.querySelector('.app-shell__work [data-template]') && !document.querySelector('.app-shell__work [data-role="load-failure"]')`),
      { timeout: 30000, what: 'the templates shown instead of the failure' },
    )
    // And the broadcast drawer's retry, once the page is open again with the backend silent for its history only.
    fake.override('GET', '/api/v1/hotspot/broadcasts', { hang: true })
    await failureOf(app, LISTS[0])
    answerAgain()
    await retry(app, '.el-drawer')
    await waitFor(
      () => app.execute(`return [...document.querySelectorAll('.el-drawer')].some((d) => d.getClientRects().length && d.innerText.includes('还没有口播记录。'))`),
      { timeout: 30000, what: 'the drawer saying the history is empty after the retry' },
    )
  })

  test('at 1280×720 a page opened from the bottom of home starts at its top', TEST_BOUND, async () => {
    fake.reset()
    // Enough platforms for home to scroll well past the height of a page's heading.
    fake.setTools(Array.from({ length: 16 }, (_, i) => ({ id: `tool${i + 1}`, name: `平台${i + 1}` })))
    const before_ = await app.session.cmd('GET', '/window/rect')
    await app.session.cmd('POST', '/window/rect', { width: 1280, height: 720 })
    try {
      await openAt(app, '/home', { vt_api_base: fake.url, vt_token: fake.issueToken(USER.username) })
      // Scrolled to the bottom once the home page holds its cards and tools.
      const scrolled = await waitFor(
        () =>
          app.execute(
            `const area = document.querySelector('.app-shell__work');
             if (!area || !document.querySelector('[data-tool="tool16"]')) return null;
             area.scrollTop = area.scrollHeight;
             return area.scrollTop > 0 ? area.scrollTop : null;`,
          ),
        { timeout: 30000, what: 'home scrolled down' },
      )
      assert.ok(scrolled >= 100, `home scrolls by ${scrolled}px at 720 px`)
      await click(app, '[data-card="aigc"] .home__btn')
      await routeIs(app, '/ai')
      const at = await waitFor(
        () =>
          app.execute(
            `const area = document.querySelector('.app-shell__work');
             const h1 = area.querySelector('h1');
             if (!h1 || h1.textContent.trim() !== 'AI 创作') return null;
             const box = h1.getBoundingClientRect(), frame = area.getBoundingClientRect();
             return { scrollTop: area.scrollTop, windowY: window.scrollY, top: box.top - frame.top, bottom: box.bottom, height: window.innerHeight };`,
          ),
        { what: 'the /ai heading' },
      )
      assert.equal(at.scrollTop, 0, 'the work area starts at its top')
      assert.equal(at.windowY, 0)
      assert.ok(at.top >= 0 && at.bottom <= at.height, `the heading is on screen (${JSON.stringify(at)})`)
    } finally {
      await app.session.cmd('POST', '/window/rect', { width: before_.width, height: before_.height }).catch(() => {})
    }
  })
})
