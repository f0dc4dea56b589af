// The pages of the running program in a 1440 px window against a backend whose lists hold 50,000
// entries and whose first entries carry a 100,000-character word (installHostileSizes in
// web/test/fake-backend/hostile.mjs). Per page: its heading and first entry are shown, no more
// entries than a page, nothing reaches past the window's right edge (the named actions included);
// across pages: every page heading starts at one x, and the narrow pages share one width and place.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, waitFor } from '../e2e/harness.mjs'
import { installHostileSizes } from '../../web/test/fake-backend/hostile.mjs'
import { click, openAt, routeIs, shown } from './page.mjs'
import { startAppWithBackend, stopAppAndBackend } from './session.mjs'

const USER = { username: 'sizes-user', password: 'pw-sizes' }
const WIDTH = 1440

// route, its heading (a text, or the start of an outside title), the first entry's text, the
// entries (selector and most shown), the actions that must stay inside the window, and what to click
// first to show the list (when it is folded away) once it shows the given text: the page has read its
// answer and its layout no longer moves under the click
const PAGES = [
  ['/home', /^(早上好|中午好|下午好|晚上好|夜深了|凌晨好).*，sizes-user$/, '平台1', ['.home__tool', 100], ['.home__btn']],
  ['/download', '一键下载', '平台1', ['.dl-page__tool', 100], ['.dl-page__tool', '.dl-page__parse']],
  ['/workbench', '爆款工作台', '素材1', ['[data-item]', 12], ['[data-action="import"]', '[data-action="create"]', '.wb__h2']],
  ['/hotspot', '热点工作台', '专题1', ['.hs-card', 12], ['.hs-my-rewrites', '.hs-import', '.hs-card .el-button']],
  ['/hotspot/topic/1', /^专题1 W+$/, '内容1', ['.hs-content-table tbody tr', 20], ['.hs-refresh-summary', '.hs-broadcast', '.hs-rewrite']],
  ['/hotspot/content/11', /^内容1 W+$/, '#话题1', ['.hs-chips .el-tag', 100], ['.hs-broadcast', '.hs-rewrite', '.hs-back']],
  ['/upscale', '视频超清', '文件1', ['[data-job]', 8], []],
  ['/video-watermark', '视频去水印', '文件1', ['.sj-row', 8], []],
  ['/media-tools', '视频工具箱', '文件1', ['.sj-row', 8], []],
  ['/ad-studio', '广告成片工坊', '模板1', ['.ads__tile', 100], ['[data-action="produce"]']],
  ['/digital-human', '数字人合成', '系统音色1', ['.dh__voice', 200], ['[data-chip="voice"]', '[data-action="voice-library"]'], ['[data-chip="voice"]', '系统音色1']],
  // the voice list's own text (no voice is saved here), which the heading does not hold
  ['/voice-library', '音色库', '还没有音色', ['h1', 1], []],
  ['/publish', '一键发布', '懒得自己写', ['h1', 1], ['[data-action="toggle-ai"]']],
  // the voice chip once it names the first system voice read from the backend
  ['/rewrite', '数字人合成 · 自带 Key', '声音：系统音色1', ['h1', 1], []],
]
const NARROW = ['/voice-library', '/publish', '/digital-human', '/download', '/rewrite']
// Their heading is the title of the entry shown, inside its card.
const DETAIL = ['/hotspot/topic/1', '/hotspot/content/11']

describe('pages in a 1440 px window against 50,000-entry lists and 100,000-character words', () => {
  let app
  let fake
  let before_
  const seen = new Map()

  before(async () => {
    ;({ app, fake } = await startAppWithBackend(USER))
    installHostileSizes(fake)
    before_ = await app.session.cmd('GET', '/window/rect')
    await app.session.cmd('POST', '/window/rect', { width: WIDTH, height: 900 })
    await openAt(app, '/home', { vt_api_base: fake.url, vt_token: fake.issueToken(USER.username), vt_key_mode: 'official' })
    await shown(app, '.home__greeting')
    assert.equal(await app.execute('return innerWidth'), WIDTH)
  }, START_BOUND)

  after(async () => {
    if (app && before_) await app.session.cmd('POST', '/window/rect', { width: before_.width, height: before_.height }).catch(() => {})
    await stopAppAndBackend({ app, fake })
  })

  for (const [path, heading, first, [entry, most], actions, unfold] of PAGES) {
    test(path, TEST_BOUND, async () => {
      await app.execute('location.hash = arguments[0]', ['#' + path])
      await routeIs(app, path)
      if (unfold) {
        const [css, when] = unfold
        await waitFor(
          () => app.execute('const e = document.querySelector(arguments[0]); return !!e && e.textContent.includes(arguments[1])', [css, when]),
          { timeout: 60000, what: `${css} showing "${when}"` },
        )
        await click(app, css)
      }
      const page = await waitFor(
        () =>
          app.execute(
            `const [first, entry, actions, heading] = arguments;
             const work = document.querySelector('.app-shell__work');
             const h1 = work && work.querySelector('h1');
             const one = work && work.querySelector(entry);
             // the page left before may still be on screen for a moment: wait for this one's heading
             if (!h1 || !h1.getClientRects().length || !new RegExp(heading).test(h1.textContent.trim())) return null;
             if (!one || !work.innerText.includes(first)) return null;
             if (actions.some((css) => !work.querySelector(css))) return null;
             const page = work.firstElementChild.getBoundingClientRect();
             const rights = actions.flatMap((css) => [...work.querySelectorAll(css)].map((e) => [css, e.getBoundingClientRect().left, e.getBoundingClientRect().right]));
             return {
               heading: h1.textContent.trim(),
               headingLeft: h1.getBoundingClientRect().left,
               entries: work.querySelectorAll(entry).length,
               docWidth: document.documentElement.scrollWidth,
               workOverflow: work.scrollWidth - work.clientWidth,
               rights,
               page: [page.left, page.width],
               workLeft: work.getBoundingClientRect().left,
               // the innermost elements reaching past the window's right edge, for the failure text
               past: [...work.querySelectorAll('*')]
                 .filter((e) => e.getBoundingClientRect().right > innerWidth && !e.firstElementChild)
                 .slice(0, 3)
                 .map((e) => e.tagName.toLowerCase() + '.' + String(e.className.baseVal ?? e.className).trim().replace(/\s+/g, '.')),
             };`,
            [first, entry, actions, heading instanceof RegExp ? heading.source : `^${heading.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`],
          ),
        // Only a hang ends this wait: the pages read answers of up to 23 MB, which on two busy cores
        // takes many times the second it takes on an idle machine (bench/page_bench.sh has the figures).
        { timeout: 60000, what: `${path} showing its heading, "${first}" and its actions` },
      ).catch(async (e) => {
        // what the page shows instead, for the failure text
        const state = await app
          .execute(
            `const work = document.querySelector('.app-shell__work');
             const [entry, actions] = arguments;
             return { route: location.hash, h1: work?.querySelector('h1')?.textContent.trim().slice(0, 40),
                      entries: work ? work.querySelectorAll(entry).length : -1,
                      missing: actions.filter((css) => !work?.querySelector(css)),
                      toasts: [...document.querySelectorAll('.el-message')].map((m) => m.textContent.trim().slice(0, 80)),
                      text: work ? work.innerText.slice(0, 300) : '' }`,
            [entry, actions],
          )
          .catch((err) => String(err))
        throw new Error(`${e.message}; the page: ${JSON.stringify(state)}`)
      })
      if (heading instanceof RegExp) assert.match(page.heading, heading)
      else assert.equal(page.heading, heading)
      assert.ok(page.entries <= most, `${path}: ${page.entries} entries shown (at most ${most})`)
      assert.ok(page.docWidth <= WIDTH, `${path}: the document is ${page.docWidth} px wide in a ${WIDTH} px window (${page.past.join(', ')})`)
      assert.ok(page.workOverflow <= 0, `${path}: the work area scrolls ${page.workOverflow} px sideways (${page.past.join(', ')})`)
      for (const [css, left, right] of page.rights) {
        assert.ok(left >= 0 && right <= WIDTH, `${path}: ${css} spans ${left}–${right} px in a ${WIDTH} px window`)
      }
      seen.set(path, page)
    })
  }

  test('one left edge for page headings, one width and place for narrow pages', TEST_BOUND, () => {
    const lefts = [...seen].filter(([path]) => !DETAIL.includes(path)).map(([path, p]) => [path, Math.round(p.headingLeft)])
    assert.equal(lefts.length, PAGES.length - DETAIL.length, 'every page was seen')
    assert.deepEqual(new Set(lefts.map(([, x]) => x)).size, 1, `heading left edges: ${JSON.stringify(lefts)}`)
    const narrow = NARROW.map((path) => seen.get(path))
    for (const [i, p] of narrow.entries()) assert.equal(p.page[0], p.workLeft, `${NARROW[i]} starts at the work area's left edge`)
    const widths = new Set(narrow.map((p) => Math.round(p.page[1])))
    assert.equal(widths.size, 1, `narrow page widths: ${[...widths]}`)
    assert.ok([...widths][0] < seen.get('/workbench').page[1], 'narrow pages are narrower than the wide ones')
  })
})
