// The ad studio and one-click production pages in the running program (WebKitGTK under Xvfb),
// against the fake backend on loopback.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, waitFor } from '../e2e/harness.mjs'
import { click, messageShown, nativeCallsSettled, openAt, routeIs, shown, text, trackNativeCalls, type } from './page.mjs'
import { startAppWithBackend, stopAppAndBackend } from './session.mjs'

const USER = { username: 'maker', password: 'pw-9' }

describe('ad studio to one-click production in the app', () => {
  let app
  let fake

  before(async () => ({ app, fake } = await startAppWithBackend(USER)), START_BOUND)

  after(() => stopAppAndBackend({ app, fake }))

  test('a product with a template style: "生成广告成片" opens auto production with the brief, once', TEST_BOUND, async () => {
    await openAt(app, '/ad-studio', { vt_api_base: fake.url, vt_token: fake.issueToken(USER.username) })
    await routeIs(app, '/ad-studio')
    await shown(app, '[data-template="11"]')
    await trackNativeCalls(app)
    await click(app, '[data-template="11"]')
    await waitFor(async () => fake.requestsTo('GET', '/api/ads/templates/11').length === 1, { what: 'the template detail' })
    await type(app, 'textarea[data-field="product"]', '手工加厚棉被，新疆长绒棉')
    // The detail travels through the shell's HTTP client: once no call to the shell is open, the
    // page has read the answer and taken its style.
    await nativeCallsSettled(app, 'the template detail in the page')
    await click(app, '[data-action="produce"]')
    await routeIs(app, '/auto-produce')
    await messageShown(app, '已带入广告工坊的选题与风格要求，点「AI 生成脚本」继续')
    const topic = await app.execute('return document.querySelector(".produce__topic textarea").value')
    assert.equal(
      topic,
      '【产品/店铺】手工加厚棉被，新疆长绒棉\n【行业】家居家纺\n【风格要求】叙事结构：先抛痛点再给解决方案；节奏：快节奏、短句密集；开头钩子：冬夜冻醒的真实一幕；语气人设：贴心闺蜜',
    )
    assert.equal(await text(app, '.produce__title'), '一键成片')
    assert.equal(await app.execute('return sessionStorage.getItem("ads_produce_prefill")'), null)
    // Every ad-studio request carried the token through the backend client.
    for (const r of fake.requests.filter((x) => x.path.startsWith('/api/ads/'))) {
      assert.match(r.headers.authorization ?? '', /^Bearer tok_/, r.path)
    }
    // The shell's ffmpeg is found by the readiness row.
    await waitFor(async () => (await text(app, '.produce__ready')) === 'FFmpeg 就绪', { what: 'the ffmpeg readiness' })
  })

  test('a web project hands its storyboard over; auto production starts at the clips', TEST_BOUND, async () => {
    await openAt(app, '/ad-studio', { vt_api_base: fake.url, vt_token: fake.issueToken(USER.username) })
    await click(app, '[data-action="projects"]')
    await click(app, '[data-project="501"]')
    await routeIs(app, '/auto-produce')
    await messageShown(app, '已带入网页端工程「长绒棉被冬季款」：3 个镜头，可直接生成画面')
    const shots = await app.execute('return document.querySelectorAll("[data-shot]").length')
    assert.equal(shots, 3)
    // The closed 画幅 select shows its whole option, not a cut one.
    const [shown, textWidth, boxWidth] = await app.execute(
      `const label = document.querySelector('[data-field="size"] .el-select__selected-item span');
       const range = document.createRange();
       range.selectNodeContents(label);
       return [label.textContent, range.getBoundingClientRect().width, label.parentElement.getBoundingClientRect().width]`,
    )
    assert.equal(shown, '竖屏 9:16（720×1280）')
    assert.ok(textWidth <= boxWidth, `the size text needs ${textWidth} px in a box of ${boxWidth} px`)
  })
})
