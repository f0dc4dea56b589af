// The application frame and its settings dialog in the running program (WebKitGTK under Xvfb),
// against the fake backend and the fake AI provider on loopback. A provider key typed into the
// settings dialog must survive a full quit and a new start of the program with the same data
// folder, and reach the provider as the bearer of a job.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, makeHome, startApp, startingTestBound, waitFor } from '../e2e/harness.mjs'
import { click, messageShown, openAt, routeIs, shown, text, type } from './page.mjs'
import { startAppWithFakes, stopAppAndBackend } from './session.mjs'

const USER = { username: 'framer', password: 'pw-frame-1' }
const OWN_KEY = 'sk-frame-7c41d9e2a8'
const MASKED = `已配置 ${OWN_KEY.slice(0, 4)}****${OWN_KEY.slice(-4)}`
const PROMPT_FIELD = 'textarea[data-field="prompt"], [data-field="prompt"] textarea'

describe('application frame and settings in the app', () => {
  const home = makeHome('qv-frame-')
  let app
  let backend
  let provider

  before(async () => {
    ;({ app, fake: backend, provider } = await startAppWithFakes(USER, { home }))
  }, START_BOUND)

  after(async () => {
    await stopAppAndBackend({ app, fake: backend, provider }, { keepHome: true })
    home.cleanup()
  })

  function loggedIn(extra = {}) {
    return { vt_api_base: backend.url, vt_token: backend.issueToken(USER.username), ...extra }
  }

  // Closes a dialog by its close button and waits until its overlay has gone (it takes clicks until then).
  async function closeDialog(css) {
    await click(app, `${css} .el-dialog__headerbtn`)
    await waitFor(
      async () => !(await app.execute('const d = document.querySelector(arguments[0]); return !!d && d.offsetParent !== null', [css])),
      { what: `${css} closed` },
    )
  }

  const sidebarMode = () => text(app, '.app-shell__mode-label')
  const barMode = () => text(app, '.key-mode-bar__label')

  test('the frame hosts the pages: sidebar from the catalogue, the active entry, the user', TEST_BOUND, async () => {
    await openAt(app, '/home', loggedIn())
    await shown(app, '.app-shell__work .home__greeting')
    await waitFor(async () => (await text(app, '.app-shell__user .app-shell__user-name')) === USER.username, {
      what: 'the user name in the sidebar',
    })
    assert.equal(await text(app, '.app-shell__user .app-shell__avatar'), 'F')
    const nav = await app.execute(
      `return [...document.querySelectorAll('[data-nav]')].map((a) => [a.dataset.nav, a.textContent.trim(), a.classList.contains('is-active')])`,
    )
    assert.deepEqual(nav, [
      ['/home', '首页', true],
      ['/digital-human', '数字人合成', false],
      ['/ai', 'AI 创作', false],
      ['/download', '一键下载', false],
      ['/video-to-text', '视频转文本', false],
      ['/publish', '一键发布', false],
    ])
    // A tool page of the catalogue highlights "AI 创作" and renders inside the work area.
    await click(app, '[data-nav="/ai"]')
    await routeIs(app, '/ai')
    await app.execute('location.hash = "#/text-to-video"')
    await shown(app, '.app-shell__work [data-gen-form]')
    assert.deepEqual(
      await app.execute(`return [...document.querySelectorAll('[data-nav].is-active')].map((a) => a.dataset.nav)`),
      ['/ai'],
    )
  })

  test('a key saved in the settings dialog; switching the mode there updates the sidebar and the mode bar without a reload', TEST_BOUND, async () => {
    await openAt(app, '/text-to-video', loggedIn({ vt_key_mode: 'cyok' }))
    await shown(app, '[data-gen-form]')
    await app.execute('window.__qvSamePage = true')
    assert.equal(await sidebarMode(), '自己的Key · CYOK模式')
    assert.equal(await text(app, '.key-mode-bar__key'), '未配置百炼 Key')

    // The sidebar's key-mode row opens the model section.
    await click(app, '.app-shell__mode')
    await shown(app, '.settings-dialog [data-pane="model"] .keys-panel')
    await type(app, 'input[data-field="key-qwen"]', `  ${OWN_KEY}  `)
    await click(app, '[data-action="save-keys"]')
    await messageShown(app, '已本地加密保存（Key 只存在你电脑上，不上传服务器）')
    await waitFor(async () => (await text(app, '[data-provider="qwen"] .keys-panel__configured')) === MASKED, {
      what: 'the masked key tag',
    })
    // The page's bar learns of the saved key at once.
    await waitFor(async () => (await text(app, '.key-mode-bar__key')) === '已配置百炼 Key', { what: 'the bar key state' })

    await click(app, '[data-mode="official"]')
    await waitFor(async () => (await sidebarMode()) === '官方Key · 代理模式', { what: 'the sidebar row in official mode' })
    await waitFor(async () => (await barMode()) === '官方Key · 代理模式', { what: 'the mode bar in official mode' })
    await shown(app, '[data-info="official"]')
    await click(app, '[data-mode="cyok"]')
    await waitFor(async () => (await sidebarMode()) === '自己的Key · CYOK模式', { what: 'the sidebar row back in own-key mode' })
    await waitFor(async () => (await barMode()) === '自己的Key · CYOK模式', { what: 'the mode bar back in own-key mode' })
    assert.equal(await app.execute('return window.__qvSamePage === true && localStorage.getItem("vt_key_mode")'), 'cyok')

    // Stored encrypted: the local-storage entry holds no trace of the key.
    const entry = await app.execute('return localStorage.getItem("vt_sec_key_qwen")')
    assert.ok(entry && !entry.includes(OWN_KEY) && !entry.includes(OWN_KEY.slice(3)), entry)
    assert.deepEqual(Object.keys(JSON.parse(entry)).sort(), ['ct', 'iv'])
    await closeDialog('.settings-dialog')
  })

  test('feedback from the account menu names the platform "linux"; the menu logs out to /login', TEST_BOUND, async () => {
    await openAt(app, '/home', loggedIn())
    await shown(app, '.app-shell__work .home__greeting')
    await click(app, '[data-action="user-menu"]')
    await click(app, '[data-menu-item="feedback"]')
    await type(app, 'textarea[data-field="feedback-content"]', '  导出按钮偶尔没反应  ')
    backend.queue('POST', '/api/feedback', { json: { ok: true } })
    await click(app, '[data-action="feedback-submit"]')
    await messageShown(app, '反馈已提交，感谢你的反馈！')
    await waitFor(
      async () => !(await app.execute('const d = document.querySelector(".feedback-dialog"); return !!d && d.offsetParent !== null')),
      { what: 'the feedback dialog closed' },
    )
    const version = (await app.invoke('plugin:app|version')).value
    assert.deepEqual(backend.requestsTo('POST', '/api/feedback').at(-1).json, {
      content: '导出按钮偶尔没反应',
      contact: '',
      source: 'desktop',
      platform: 'linux',
      app_version: version,
    })

    // Replaced, not pushed: the history holds no more entries than before, so a step back cannot
    // return to the logged-in page. (The page was entered by a reload and nothing stepped back
    // since: no forward entries that a push would drop.)
    const entries = await app.execute('return history.length')
    await click(app, '[data-action="user-menu"]')
    await click(app, '[data-menu-item="logout"]')
    await routeIs(app, '/login')
    // The router has finished with it: the address and the route agree.
    await waitFor(
      () =>
        app.execute(
          `const router = document.getElementById('app').__vue_app__.config.globalProperties.$router;
           return router.currentRoute.value.fullPath === '/login' && location.hash === '#/login'`,
        ),
      { what: 'the router at /login' },
    )
    assert.equal(await app.execute('return localStorage.getItem("vt_token")'), null)
    assert.equal(await app.execute('return history.length'), entries)
  })

  // A start of its own, then a job at the provider.
  test('after a full quit and a new start with the same data folder the key reads back and reaches the provider', startingTestBound(), async () => {
    await app.stop({ keepHome: true })
    app = undefined
    app = await startApp({ home })

    // Logged out before the quit: the new start lands on /login (let that navigation finish first).
    await routeIs(app, '/login')
    await openAt(app, '/text-to-video', loggedIn({ vt_key_mode: 'cyok' }))
    await shown(app, '[data-gen-form]')
    await click(app, '.app-shell__mode')
    await waitFor(async () => (await text(app, '[data-provider="qwen"] .keys-panel__configured')) === MASKED, {
      what: 'the key read back after the restart (masked tag)',
    })
    await closeDialog('.settings-dialog')

    provider.clearLog()
    await type(app, PROMPT_FIELD, 'a paper boat on a rainy street')
    await click(app, '[data-action="generate"]')
    await waitFor(() => provider.requests.some((r) => r.path.startsWith('/api/v1/tasks/')), {
      timeout: 30000,
      what: 'the job state polled at the provider',
    })
    const submits = provider.requestsTo('POST', '/api/v1/services/aigc/video-generation/video-synthesis')
    assert.equal(submits.length, 1)
    assert.equal(submits[0].headers.authorization, `Bearer ${OWN_KEY}`)
    for (const r of provider.requests) assert.equal(r.headers.authorization, `Bearer ${OWN_KEY}`, r.path)
  })
})
