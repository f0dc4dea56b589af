import 'fake-indexeddb/auto'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { config, flushPromises, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import type { Router } from 'vue-router'
import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import { mountAppAt, usePageCases } from '@/test/mount-app'
import { autostart, dialog, native } from '@/test/native-fake'
import { openSettings } from '@/shell/uiBus'
import { getKeyMode, setKeyMode } from '@/create/keys/keyMode'
import { forgetMasterKeyForTests, readKey, saveKey } from '@/create/keys/keyVault'
import { feedbackPlatform, passwordProblem } from './frameLogic'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

const USER = { username: 'maker', password: 'pw-123456' }
let router: Router
let wrapper: VueWrapper

// Real transitions: a dialog reports itself closed only when its leave transition ends.
config.global.stubs = { ...config.global.stubs, transition: false }

useFakeBackend({ users: [USER] })
usePageCases()
beforeEach(() => {
  localStorage.setItem('vt_token', fake.issueToken(USER.username))
  forgetMasterKeyForTests()
})
afterEach(() => {
  vi.restoreAllMocks()
  document.querySelectorAll('.el-overlay, .el-popper').forEach((e) => e.remove())
})

async function openFrame(path = '/home'): Promise<void> {
  setActivePinia(createPinia())
  const app = await mountAppAt(path, createPinia(), '.app-shell')
  router = app.router
  wrapper = app.wrapper
  // The frame's first loads (user, configuration) have been answered and read.
  await vi.waitFor(() => expect(native.inflight).toBe(0))
  await flushPromises()
}

const $ = (css: string) => document.querySelector<HTMLElement>(css)
const shownText = (css: string) => $(css)?.textContent?.trim() ?? null
const messages = () => [...document.querySelectorAll('.el-message')].map((m) => m.textContent?.trim())
const visible = (css: string) => {
  const el = $(css)
  return !!el && el.closest<HTMLElement>('.el-overlay')?.style.display !== 'none'
}

async function click(css: string): Promise<void> {
  const el = $(css)
  if (!el) throw new Error(`no ${css}`)
  el.click()
  await flushPromises()
}

async function typeInto(css: string, value: string): Promise<void> {
  const el = $(css) as HTMLInputElement | null
  if (!el) throw new Error(`no ${css}`)
  el.value = value
  el.dispatchEvent(new Event('input'))
  await flushPromises()
}

async function closeSettings(): Promise<void> {
  await click('.settings-dialog .el-dialog__headerbtn')
  // the dialog reports itself closed once its leave transition ends
  await vi.waitFor(() => expect(wrapper.findComponent({ name: 'SettingsDialog' }).props('modelValue')).toBe(false))
}

/** Waits for the (lazily loaded) settings dialog to show a section. */
async function settingsShown(): Promise<string> {
  await vi.waitFor(() => expect(visible('.settings-dialog .settings')).toBe(true), { timeout: 10000 })
  return activeSection()!
}

async function showSettings(section?: 'general' | 'model' | 'about'): Promise<void> {
  if (section) openSettings(section)
  else window.dispatchEvent(new Event('vt-open-settings'))
  await settingsShown()
  await flushPromises()
}

function activeSection(): string | undefined {
  return $('.settings__nav-item.is-active')?.dataset.section
}

describe('frame', () => {
  it('mounts with the user and configuration, the sidebar of the catalogue and the active entry', async () => {
    fake.setConfig({ brand: '测试品牌' })
    await openFrame('/home')
    await vi.waitFor(() => expect(shownText('.app-shell__user-name')).toBe('maker'))
    expect(shownText('.app-shell__brand .brand-logo__text')).toBe('测试品牌')
    expect(shownText('.app-shell__avatar')).toBe('M')
    expect([...document.querySelectorAll('.app-shell__section-title')].map((e) => e.textContent)).toEqual(['创作', '素材与提取', '发布'])
    const links = [...document.querySelectorAll<HTMLElement>('[data-nav]')]
    expect(links.map((l) => l.dataset.nav)).toEqual(['/home', '/digital-human', '/ai', '/download', '/video-to-text', '/publish'])
    expect(links.filter((l) => l.classList.contains('is-active')).map((l) => l.dataset.nav)).toEqual(['/home'])
    expect($('.app-shell__work .home')).not.toBeNull()
    expect(fake.requestsTo('GET', '/api/config')).toHaveLength(1)
  })

  it('without a user the button reads "未登录" with "?"', async () => {
    fake.override('GET', '/api/me', { status: 500 })
    await openFrame()
    await vi.waitFor(() => expect(fake.requestsTo('GET', '/api/me').length).toBeGreaterThan(0))
    await flushPromises()
    expect(shownText('.app-shell__user .app-shell__user-name')).toBe('未登录')
    expect(shownText('.app-shell__user .app-shell__avatar')).toBe('?')
  })

  it('the key-mode row follows every mode change and opens the model section', async () => {
    await openFrame()
    expect(shownText('.app-shell__mode-label')).toBe('自己的Key · CYOK模式')
    setKeyMode('official')
    await flushPromises()
    expect(shownText('.app-shell__mode-label')).toBe('官方Key · 代理模式')
    expect($('.app-shell__mode')?.getAttribute('title')).toBe('点击切换 Key 模式')
    await click('.app-shell__mode')
    expect(await settingsShown()).toBe('model')
  })

  it('vt-open-settings: no detail opens general, {section: model} the key panel; a second one while open changes nothing', async () => {
    await openFrame()
    window.dispatchEvent(new Event('vt-open-settings'))
    expect(await settingsShown()).toBe('general')
    await showSettings('model')
    expect(activeSection()).toBe('general')
    await closeSettings()
    await showSettings('model')
    expect(activeSection()).toBe('model')
    expect($('.keys-panel')).not.toBeNull()
  })

  it('the user menu: refresh reloads the user, settings opens general, logout goes to /login', async () => {
    await openFrame()
    await click('[data-action="user-menu"]')
    fake.clearLog()
    await click('[data-menu-item="refresh"]')
    await vi.waitFor(() => expect(fake.requestsTo('GET', '/api/me')).toHaveLength(1))
    await click('[data-menu-item="settings"]')
    expect(await settingsShown()).toBe('general')
    await closeSettings()
    await click('[data-menu-item="logout"]')
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/login'))
    expect(localStorage.getItem('vt_token')).toBeNull()
  })
})

describe('settings, general and about', () => {
  it('outside the shell: start at login is disabled with its warning, the version stays 1.0.5', async () => {
    vi.spyOn(autostart, 'isEnabled').mockRejectedValue(new Error('not running inside the desktop app'))
    native.version = new Error('no shell')
    await openFrame()
    await showSettings()
    expect($('[data-field="autostart"]')?.classList.contains('is-disabled')).toBe(true)
    expect(shownText('[data-warn="autostart"]')).toBe('当前环境不支持（仅在打包后的桌面客户端可用）。')
    await click('[data-section="about"]')
    expect(shownText('[data-field="version"]')).toBe('qovra工具平台 v1.0.5')
  })

  it('start at login toggles; a failure puts the switch back', async () => {
    const enable = vi.spyOn(autostart, 'enable')
    await openFrame()
    await showSettings()
    await click('[data-field="autostart"]')
    expect(enable).toHaveBeenCalledTimes(1)
    expect(messages()).toContain('已开启开机自动启动')
    vi.spyOn(autostart, 'disable').mockRejectedValue(new Error('写入失败'))
    await click('[data-field="autostart"]')
    expect(messages()).toContain('设置失败：写入失败')
    expect($('[data-field="autostart"]')?.classList.contains('is-checked')).toBe(true)
  })

  it('the download folder: a chosen folder is stored and can be restored; cancel does nothing; a failure is shown', async () => {
    const open = vi.spyOn(dialog, 'open')
    await openFrame()
    await showSettings()
    expect(shownText('[data-field="download-dir"]')).toBe('/home/u/Downloads')
    expect($('[data-action="restore-dir"]')).toBeNull()

    open.mockResolvedValueOnce(null)
    await click('[data-action="choose-dir"]')
    expect(localStorage.getItem('vt_download_dir')).toBeNull()
    expect(open).toHaveBeenLastCalledWith({ directory: true, multiple: false, title: '选择下载目录', defaultPath: '/home/u/Downloads' })

    open.mockResolvedValueOnce('/data/视频')
    await click('[data-action="choose-dir"]')
    expect(localStorage.getItem('vt_download_dir')).toBe('/data/视频')
    expect(shownText('[data-field="download-dir"]')).toBe('/data/视频')
    expect(messages()).toContain('已更新下载目录')
    expect($('[data-action="restore-dir"]')).not.toBeNull()

    await click('[data-action="restore-dir"]')
    expect(localStorage.getItem('vt_download_dir')).toBeNull()
    expect(messages()).toContain('已恢复为系统下载文件夹')
    expect($('[data-action="restore-dir"]')).toBeNull()

    open.mockRejectedValueOnce('对话框不可用')
    await click('[data-action="choose-dir"]')
    expect(messages()).toContain('选择失败：对话框不可用')

    native.downloadDir = null
    await closeSettings()
    await showSettings()
    expect(shownText('[data-field="download-dir"]')).toBe('（系统下载文件夹）')
  })

  it('about: the version of the shell, the e-mail copied or a manual-copy warning', async () => {
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error('denied'))
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    await openFrame()
    await showSettings('about')
    expect(shownText('[data-field="version"]')).toBe('qovra工具平台 v1.3.8')
    const email = shownText('[data-field="email"]')!
    await click('[data-action="copy-email"]')
    await click('[data-action="copy-email"]')
    expect(messages()).toEqual(expect.arrayContaining([`邮箱已复制：${email}`, `复制失败，请手动复制：${email}`]))
    expect($('.settings .contact-card--compact')).not.toBeNull()
  })

  it.each([
    [{ old: '', new1: 'abcdef', new2: 'abcdef' }, '请输入原密码'],
    [{ old: 'x', new1: 'abcde', new2: 'abcde' }, '新密码至少 6 位'],
    [{ old: 'x', new1: 'abcdef', new2: 'abcdeg' }, '两次输入的新密码不一致'],
    [{ old: 'x', new1: 'abcdef', new2: 'abcdef' }, ''],
    [{ old: 'x', new1: '密码密码密码', new2: '密码密码密码' }, ''],
  ])('password form %j → %j', (form, problem) => {
    expect(passwordProblem(form)).toBe(problem)
  })

  it('the password dialog opens cleared, checks before sending, sends the change and reports the answer', async () => {
    await openFrame()
    await showSettings()
    await click('[data-action="password"]')
    await typeInto('input[data-field="old-password"]', 'old-pw')
    await typeInto('input[data-field="new-password"]', '12345')
    await typeInto('input[data-field="new-password-2"]', '12345')
    await click('[data-action="password-submit"]')
    expect(messages()).toContain('新密码至少 6 位')
    expect(fake.requestsTo('POST', '/api/me/password')).toHaveLength(0)

    fake.queue('POST', '/api/me/password', [{ status: 400, json: { detail: '原密码错误' } }, { json: { ok: true } }])
    await typeInto('input[data-field="new-password"]', '123456')
    await typeInto('input[data-field="new-password-2"]', '123456')
    await click('[data-action="password-submit"]')
    await vi.waitFor(() => expect(messages()).toContain('原密码错误'))
    ;($('input[data-field="new-password-2"]') as HTMLInputElement).dispatchEvent(new KeyboardEvent('keyup', { key: 'Enter' }))
    await vi.waitFor(() => expect(messages()).toContain('密码已修改，下次登录请使用新密码'))
    const sent = fake.requestsTo('POST', '/api/me/password')
    expect(sent.map((r) => r.json)).toEqual([
      { old_password: 'old-pw', new_password: '123456' },
      { old_password: 'old-pw', new_password: '123456' },
    ])
    expect(sent[0].headers.authorization).toBe(`Bearer ${localStorage.getItem('vt_token')}`)
    await vi.waitFor(() => expect(visible('.password')).toBe(false))

    await click('[data-action="password"]')
    expect(($('input[data-field="old-password"]') as HTMLInputElement).value).toBe('')
  })
})

describe('model keys panel', () => {
  async function openModel(): Promise<void> {
    await openFrame()
    await showSettings('model')
    await vi.waitFor(() => expect($('.keys-panel')).not.toBeNull())
  }

  it('saving with every field empty warns and stores nothing; the provider key is stored, masked and announced', async () => {
    const saved = vi.fn()
    window.addEventListener('vt-keys-saved', saved)
    try {
      await openModel()
      expect(shownText('[data-info="no-key"] .keys-panel__info-title')).toBe('填你有的平台 Key 即可（可多填几个）')
      expect($('input[data-field="key-qwen"]')?.getAttribute('placeholder')).toBe('填 阿里百炼 的 API Key')
      await click('[data-action="save-keys"]')
      expect(messages()).toContain('没有要保存的 Key（已配置的留空即不改）')
      expect(Object.keys(localStorage).filter((k) => k.startsWith('vt_sec_'))).toEqual([])

      await typeInto('input[data-field="key-qwen"]', '  sk-abcdefgh12345  ')
      await click('[data-action="save-keys"]')
      await vi.waitFor(() => expect(messages()).toContain('已本地加密保存（Key 只存在你电脑上，不上传服务器）'))
      expect(await readKey('key_qwen')).toBe('sk-abcdefgh12345')
      await vi.waitFor(() => expect(shownText('[data-provider="qwen"] .keys-panel__configured')).toBe('已配置 sk-a****2345'))
      expect(($('input[data-field="key-qwen"]') as HTMLInputElement).value).toBe('')
      expect($('input[data-field="key-qwen"]')?.getAttribute('placeholder')).toBe('留空则不修改')
      expect($('[data-info="no-key"]')).toBeNull()
      expect(saved).toHaveBeenCalledTimes(1)
    } finally {
      window.removeEventListener('vt-keys-saved', saved)
    }
  })

  it.each([
    { store: 'no secret store', secret: null, notices: 1 },
    { store: 'a secret store', secret: 'c2VjcmV0LWluLXRoZS1zdG9yZQ==', notices: 0 },
  ])('with $store the panel shows the browser-only notice $notices time(s), and a saved key reads back', async ({ secret, notices }) => {
    if (secret) native.commands['plugin:vault|secret'] = () => secret
    await openModel()
    await typeInto('input[data-field="key-qwen"]', 'sk-notice-case-1')
    await click('[data-action="save-keys"]')
    await vi.waitFor(() => expect(shownText('[data-provider="qwen"] .keys-panel__configured')).toBe('已配置 sk-n****se-1'))
    const shown = [...document.querySelectorAll('.keys-panel [data-note="vault-local"]')].map((e) => e.textContent?.trim())
    expect(shown).toEqual(Array(notices).fill('未找到系统密钥环，密钥仅在本机浏览器数据中加密保存'))
    expect(await readKey('key_qwen')).toBe('sk-notice-case-1')
  })

  it('keys sealed under another secret store: the panel says so, offers to enter them again, and a new key replaces only its own', async () => {
    const STORE_A = 'c2VjcmV0LW9mLWtleXJpbmctQQ=='
    const STORE_B = 'c2VjcmV0LW9mLWtleXJpbmctQg=='
    native.commands['plugin:vault|secret'] = () => STORE_A
    await saveKey('key_qwen', 'sk-sealed-under-a-1')
    await saveKey('aliyun_ak', 'LTAI-sealed-under-a')
    await saveKey('aliyun_sk', 'secret-sealed-under-a')
    forgetMasterKeyForTests() // the next start answers with another keyring
    native.commands['plugin:vault|secret'] = () => STORE_B
    await openModel()
    const SEALED =
      '已保存的 Key 无法用本机当前的系统密钥环解开（可能换了密钥环或桌面账户，或密钥环未启动），原来的 Key 仍保留着。' +
      '换回原来的密钥环后重新打开应用即可恢复；也可以在下方重新填写，新填的 Key 会替换原来的。'
    await vi.waitFor(() => expect(shownText('[data-note="vault-sealed"]')).toBe(SEALED))
    expect(shownText('[data-provider="qwen"] .keys-panel__unreadable')).toBe('已保存，但无法解开')
    expect(shownText('[data-provider="aliyun-ak"] .keys-panel__unreadable')).toBe('已保存，但无法解开')
    expect($('.keys-panel__configured')).toBeNull()
    expect($('input[data-field="key-qwen"]')?.getAttribute('placeholder')).toBe('重新填写 阿里百炼 的 API Key（替换无法解开的那个）')
    expect($('input[data-field="ak"]')?.getAttribute('placeholder')).toBe('填阿里云 AccessKeyId')

    await typeInto('input[data-field="key-qwen"]', 'sk-entered-under-b-2')
    await click('[data-action="save-keys"]')
    await vi.waitFor(() => expect(shownText('[data-provider="qwen"] .keys-panel__configured')).toBe('已配置 sk-e****-b-2'))
    // The cloud pair is still sealed for the first keyring: the notice stays for it.
    expect(shownText('[data-provider="aliyun-ak"] .keys-panel__unreadable')).toBe('已保存，但无法解开')
    expect(shownText('[data-note="vault-sealed"]')).toBe(SEALED)

    forgetMasterKeyForTests()
    native.commands['plugin:vault|secret'] = () => STORE_A
    expect(await readKey('aliyun_ak')).toBe('LTAI-sealed-under-a')
    expect(await readKey('aliyun_sk')).toBe('secret-sealed-under-a')
  })

  it('only the access-key secret: stored alone, and the pair shows "已配置" only once both halves are stored', async () => {
    await openModel()
    await typeInto('input[data-field="sk"]', 'secret-value-123')
    await click('[data-action="save-keys"]')
    await vi.waitFor(() => expect(localStorage.getItem('vt_sec_aliyun_sk')).not.toBeNull())
    expect(localStorage.getItem('vt_sec_aliyun_ak')).toBeNull()
    // The panel has read the stored keys back (through Web Crypto) once the secret's field says so.
    await vi.waitFor(() => expect($('input[data-field="sk"]')?.getAttribute('placeholder')).toBe('AccessKeySecret 留空则不修改'))
    await flushPromises()
    expect($('[data-provider="aliyun-ak"] .keys-panel__configured')).toBeNull()
    expect($('input[data-field="ak"]')?.getAttribute('placeholder')).toBe('填阿里云 AccessKeyId')

    await typeInto('input[data-field="ak"]', 'LTAI5tAbcdEfgh')
    await click('[data-action="save-keys"]')
    await vi.waitFor(() => expect(shownText('[data-provider="aliyun-ak"] .keys-panel__configured')).toBe('已配置 LTAI****Efgh'))
    expect(await readKey('aliyun_sk')).toBe('secret-value-123')
  })

  it('a vault failure is shown as the save failure', async () => {
    await openModel()
    vi.spyOn(crypto.subtle, 'encrypt').mockRejectedValue(new Error('OperationError'))
    await typeInto('input[data-field="key-qwen"]', 'sk-xyz')
    await click('[data-action="save-keys"]')
    await vi.waitFor(() => expect(messages()).toContain('OperationError'))
  })

  it('a closed proxy switches an official mode back to own key once, with its warning, and disables the option', async () => {
    setKeyMode('official')
    fake.override('GET', '/api/proxy/status', { json: { enabled: false } })
    await openModel()
    await vi.waitFor(() => expect(getKeyMode()).toBe('cyok'))
    await flushPromises()
    expect(messages().filter((m) => m === '运营暂未开放代理模式，已自动切回「自己的Key（CYOK）」')).toHaveLength(1)
    expect(($('[data-mode="official"]') as HTMLButtonElement).disabled).toBe(true)
    expect(shownText('[data-mode="official"] .keys-panel__closed')).toBe('暂未开放')
    expect(shownText('.app-shell__mode-label')).toBe('自己的Key · CYOK模式')
  })

  it('choosing a mode stores it, tells the frame and shows the official box; a failed status changes nothing', async () => {
    await openModel()
    fake.override('GET', '/api/proxy/status', { status: 502 })
    await click('[data-mode="official"]')
    expect(getKeyMode()).toBe('official')
    expect(messages().some((m) => m?.includes('官方Key · 代理模式'))).toBe(true)
    expect(shownText('[data-info="official"]')).toBe('无需配置任何 Key —— AI 生成全部走平台官方 Key，开箱即用')
    expect($('[data-note="models"]')).not.toBeNull()
    expect(shownText('.app-shell__mode-label')).toBe('官方Key · 代理模式')
    await flushPromises()
    expect(getKeyMode()).toBe('official')
    await click('[data-mode="cyok"]')
    expect(messages()).toContain('已切换为「自己的Key · CYOK模式」：AI 生成直连你自己的阿里云账户')
    expect($('input[data-field="key-qwen"]')).not.toBeNull()
  })

  it('typed keys are dropped when the section is left; the guide opens for the provider', async () => {
    await saveKey('key_qwen', 'short')
    await openModel()
    await vi.waitFor(() => expect(shownText('[data-provider="qwen"] .keys-panel__configured')).toBe('已配置 ****'))
    await typeInto('input[data-field="key-qwen"]', 'typed-not-saved')
    await click('[data-section="general"]')
    await click('[data-section="model"]')
    await vi.waitFor(() => expect($('input[data-field="key-qwen"]')).not.toBeNull())
    expect(($('input[data-field="key-qwen"]') as HTMLInputElement).value).toBe('')
    await click('[data-action="guide"]')
    expect(shownText('.keys-panel__guide-dialog .el-dialog__title')).toBe('如何获取阿里百炼 API Key')
    expect([...document.querySelectorAll('.key-guide__step h4')].map((h) => h.textContent)).toEqual([
      '登录后进入「API Key」页面',
      '创建 API Key',
      '复制密钥，填进本页输入框',
    ])
    expect(shownText('.key-guide__step[data-step="1"] p b')).toBe('API Key')
  })
})

describe('feedback', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', 'windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15', 'mac'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'linux'],
    ['MOZILLA (X11; LINUX)', 'linux'],
    ['curl/8.0', ''],
  ])('platform of %j is %j', (ua, want) => {
    expect(feedbackPlatform(ua)).toBe(want)
  })

  it('4 characters cannot be sent, 5 can; success clears and closes, failure keeps the text', async () => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (X11; Linux x86_64)')
    await openFrame()
    await click('[data-action="user-menu"]')
    await click('[data-menu-item="feedback"]')
    await vi.waitFor(() => expect($('textarea[data-field="feedback-content"]')).not.toBeNull(), { timeout: 10000 })
    await typeInto('textarea[data-field="feedback-content"]', '  1234  ')
    expect(($('[data-action="feedback-submit"]') as HTMLButtonElement).disabled).toBe(true)

    await typeInto('textarea[data-field="feedback-content"]', '  按钮没反应  ')
    await typeInto('input[data-field="feedback-contact"]', ' wx: maker ')
    fake.queue('POST', '/api/feedback', [{ status: 500, json: { detail: '服务繁忙' } }, { json: { ok: true } }])
    await click('[data-action="feedback-submit"]')
    await vi.waitFor(() => expect(messages()).toContain('提交失败：服务繁忙'))
    expect(($('textarea[data-field="feedback-content"]') as HTMLTextAreaElement).value).toBe('  按钮没反应  ')

    await click('[data-action="feedback-submit"]')
    await vi.waitFor(() => expect(messages()).toContain('反馈已提交，感谢你的反馈！'))
    expect(fake.requestsTo('POST', '/api/feedback').at(-1)!.json).toEqual({
      content: '按钮没反应',
      contact: 'wx: maker',
      source: 'desktop',
      platform: 'linux',
      app_version: '1.3.8',
    })
    await vi.waitFor(() => expect(visible('.feedback-dialog__tip')).toBe(false))
    expect(($('textarea[data-field="feedback-content"]') as HTMLTextAreaElement).value).toBe('')
  })
})
