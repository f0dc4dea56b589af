// Every page of the running program against a hostile backend (web/test/fake-backend/hostile.mjs):
// lists holding nulls, texts, numbers and objects whose toString is not a function, fields of the
// wrong type, over-long texts and HTML pages answered with status 200. Per page: its heading is
// shown, once the loads it started are answered and read its area shows what the well-formed
// entries hold (it is not blank), and no uncaught error reaches the console meanwhile.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, waitFor } from '../e2e/harness.mjs'
import { nativeCallsSettled, openAt, routeIs, shown, trackNativeCalls } from './page.mjs'
import { startAppWithBackend, stopAppAndBackend } from './session.mjs'

const USER = { username: 'tour-user', password: 'pw-tour' }

// route, the page's heading, a text its area shows once its loads are read (the two generation
// pages read only the proxy status, whose hostile answer names no model: their form text)
const PAGES = [
  ['/home', /^(早上好|中午好|下午好|晚上好|夜深了|凌晨好).*，tour-user$/, '长长长长'],
  ['/ai', 'AI 创作', '文生视频'],
  ['/text-to-video', '文生视频', '竖屏短视频'],
  ['/image-to-video', '图生视频', '首帧'],
  ['/text-to-image', 'AI 图像生成', '封面'],
  ['/video-extend', 'AI 视频延长', '续帧'],
  ['/image-editor', 'AI 图片编辑器', '扩图'],
  ['/product-image', '产品图处理', '卖点'],
  ['/title-topics', '标题话题助手', '话题标签'],
  ['/video-to-text', '批量视频转文本', '提取'],
  ['/video-to-prompt', '视频反推提示词', '提示词'],
  ['/digital-human', '数字人合成', '开始合成'],
  ['/voice-library', '音色库', '音色'],
  ['/publish', '一键发布', '发布'],
  ['/rewrite', '数字人合成 · 自带 Key', '合成'],
  ['/upscale', '视频超清', '任务 #u1'],
  ['/video-watermark', '视频去水印', '最近任务'],
  ['/media-tools', '视频工具箱', '横转竖'],
  ['/download', '一键下载', '长长长长'],
  ['/auto-produce', '一键成片', '成片'],
  ['/ad-studio', '广告成片工坊', '家居家纺'],
  ['/workbench', '爆款工作台', '通勤好物分享'],
  ['/hotspot', '热点工作台', '城市露营新玩法'],
  ['/hotspot/topic/1', '（无标题）', '平台分布对比'],
  ['/hotspot/content/11', '（无标题）', '口播文本（ASR）'],
  ['/hotspot/rewrite?sourceType=TOPIC&sourceId=1', '热点二创工作台', '来源：专题 · （无标题）'],
  ['/hotspot/broadcast?sourceType=CONTENT&sourceId=11', '热点口播', '来源：内容 · （无标题）'],
]

/** Records, from now until the next reload, every error that reaches the console or is left uncaught. */
function recordErrors(app) {
  return app.execute(`
    const seen = (window.__qvErrors = []);
    const text = (v) => { try { return v && v.stack ? String(v.stack) : String(v) } catch { return Object.prototype.toString.call(v) } };
    const original = console.error.bind(console);
    console.error = (...args) => { seen.push(args.map(text).join(' ')); original(...args) };
    window.addEventListener('error', (e) => seen.push('uncaught: ' + text(e.error ?? e.message)));
    window.addEventListener('unhandledrejection', (e) => seen.push('unhandled rejection: ' + text(e.reason)));`)
}

const errors = (app) => app.execute('return window.__qvErrors.splice(0)')

describe('every page under a hostile backend', () => {
  let app
  let fake

  // One start of the program and its first page; each page then has a bound of its own.
  before(async () => {
    ;({ app, fake } = await startAppWithBackend(USER))
    fake.hostile()
    // The official key mode: the pages that depend on the backend load from it.
    await openAt(app, '/home', { vt_api_base: fake.url, vt_token: fake.issueToken(USER.username), vt_key_mode: 'official' })
    await shown(app, '.home__greeting')
    await recordErrors(app)
    await trackNativeCalls(app)
  }, START_BOUND)

  after(() => stopAppAndBackend({ app, fake }))

  for (const [path, heading, sample] of PAGES) {
    test(path, TEST_BOUND, async () => {
      await app.execute('location.hash = arguments[0]', ['#' + path])
      await routeIs(app, path)
      // The route's own page has rendered (the previous page's heading may still be shown a moment
      // after the address changed), then what it loads has been answered and read: errors of a
      // load show up before this page's check, not on the next page.
      const headingOk = (h) => (heading instanceof RegExp ? heading.test(h) : h === heading)
      let shownHeading = null
      try {
        await waitFor(
          async () => {
            shownHeading = await app.execute(
              `const h1 = document.querySelector('.app-shell__work h1');
               return h1 && h1.getClientRects().length ? h1.textContent.trim() : null;`,
            )
            return shownHeading !== null && headingOk(shownHeading)
          },
          { timeout: 30000, what: `${path} showing its heading` },
        )
      } catch (e) {
        throw new Error(`${e.message} (the heading shown is ${JSON.stringify(shownHeading)})`)
      }
      await nativeCallsSettled(app, `the loads of ${path}`)
      const seen = await waitFor(
        () =>
          app.execute(
            `const area = document.querySelector('.app-shell__work');
             const h1 = area && area.querySelector('h1');
             if (!h1 || !h1.getClientRects().length || !area.innerText.includes(arguments[0])) return null;
             return { heading: h1.textContent.trim(), text: area.innerText, height: area.scrollHeight };`,
            [sample],
          ),
        { timeout: 30000, what: `${path} showing "${sample}"` },
      )
      if (heading instanceof RegExp) assert.match(seen.heading, heading)
      else assert.equal(seen.heading, heading)
      assert.ok(seen.text.replace(seen.heading, '').trim().length > 20, `${path}: the page area holds more than its heading`)
      assert.ok(seen.height > 200, `${path}: the page area is not collapsed (${seen.height}px)`)
      assert.doesNotMatch(seen.text, /\[object Object\]|toString/)
      // Loads the rendered answers started (a detail fetched for the entry shown) are read too.
      await nativeCallsSettled(app, `the loads of ${path}`)
      assert.deepEqual(await errors(app), [], `${path}: errors reached the console`)
    })
  }
})
