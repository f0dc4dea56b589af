import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import ElementPlus, { ElMessage, ElMessageBox } from 'element-plus'
import { native } from '@/test/native-fake'
import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import { publishRelease } from '@/test/fake-backend/routes/update.mjs'
import { useUpdateStore } from '@/shell/update/store'
import { autoInstallerName, DIGEST_MISMATCH, manualInstallerName } from '@/shell/update/check'
import { forgetBuildPlatform, userAgentPlatform } from '@/shell/update/platform'
import { runManualCheck } from '@/shell/update/manualCheck'
import UpdateTip from '@/shell/update/UpdateTip.vue'
import ForcedUpdateDialog from '@/shell/update/ForcedUpdateDialog.vue'
import ManualUpdateCheck from '@/shell/update/ManualUpdateCheck.vue'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

useFakeBackend()

const APP_DATA = '/home/u/.local/share/com.qovra.vantle'
const UPDATES = `${APP_DATA}/updates`
type Bytes = Uint8Array<ArrayBuffer>
const PACKAGE: Bytes = new Uint8Array(new TextEncoder().encode('installer bytes'))

let files: Map<string, Bytes>
let packageSha = ''
let wrappers: VueWrapper[] = []

async function sha256Hex(bytes: Bytes): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', bytes)
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('')
}

/** A download that ends when the test says so. */
function gate() {
  let open!: () => void
  const opened = new Promise<void>((r) => (open = r))
  return { open, opened }
}

function release(latest: Record<string, unknown>, extra: Record<string, unknown> = {}) {
  publishRelease(fake.state, { platform: 'linux-x86_64', versionCode: 139, latest, ...extra })
}

const LATEST = () => ({
  version: '1.4.0',
  download_url: 'https://dl.example.test/qv-1.4.0.exe',
  file_name: 'qv-1.4.0.exe',
  release_notes: { zh: '修复若干问题', en: 'Fixes' },
})

beforeEach(async () => {
  setActivePinia(createPinia())
  forgetBuildPlatform()
  files = new Map()
  packageSha = await sha256Hex(PACKAGE)
  native.commands.app_platform = () => 'linux-x86_64'
  native.commands.download_file = (args) => {
    files.set(String(args.dest), PACKAGE)
    return PACKAGE.length
  }
  native.commands.stat_file = (args) => {
    if (!files.has(String(args.path))) throw '读取文件信息失败：No such file or directory (os error 2)'
    return files.get(String(args.path))!.length
  }
  native.commands.delete_media = (args) => {
    files.delete(String(args.path))
    return null
  }
  native.commands.run_installer = () => null
  // The installer is read back through the asset protocol for its digest.
  vi.stubGlobal('fetch', async (url: string) => {
    const path = decodeURIComponent(String(url).replace('asset://localhost/', ''))
    const bytes = files.get(path)
    return bytes ? new Response(bytes) : new Response('', { status: 404 })
  })
  document.querySelectorAll('.el-message, .el-overlay').forEach((m) => m.remove())
})

afterEach(() => {
  for (const w of wrappers) w.unmount()
  wrappers = []
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

function mountIt(component: unknown): VueWrapper {
  const w = mount(component as never, { global: { plugins: [ElementPlus] }, attachTo: document.body })
  wrappers.push(w)
  return w
}

async function settle(store = useUpdateStore()): Promise<void> {
  await vi.waitFor(() => expect(store.downloading).toBe(false))
  await flushPromises()
}

describe('check answers on both roads', () => {
  const cases: Array<[string, unknown, boolean, string]> = [
    ['an empty answer', null, false, 'success:已是最新版本'],
    ['has_update false', { has_update: false, latest: LATEST() }, false, 'success:已是最新版本'],
    ['no latest', { has_update: true }, false, 'success:已是最新版本'],
    ['a latest without download_url', { has_update: true, latest: { version: '1.4.0' } }, false, 'warning:发现新版本，但下载地址暂未配置'],
    ['a downloadable update', { has_update: true, force_update: false, latest: LATEST() }, true, 'confirm'],
  ]

  it.each(cases)('%s', async (_name, answer, offered, manual) => {
    fake.override('GET', '/api/app/version/check', { json: answer })
    const store = useUpdateStore()
    await store.check()
    await settle(store)
    expect(store.hasUpdate).toBe(offered)
    expect(native.callsOf('download_file')).toHaveLength(offered ? 1 : 0)

    native.calls.length = 0
    const success = vi.spyOn(ElMessage, 'success')
    const warning = vi.spyOn(ElMessage, 'warning')
    const confirm = vi.spyOn(ElMessageBox, 'confirm').mockRejectedValue('cancel')
    const status = await runManualCheck()
    const [kind, text] = manual.split(':')
    if (kind === 'success') {
      expect(success).toHaveBeenCalledWith(text)
      expect(status).toBe('已是最新版本')
    } else if (kind === 'warning') {
      expect(warning).toHaveBeenCalledWith(text)
      expect(status).toBe('')
    } else {
      expect(confirm).toHaveBeenCalledWith('修复若干问题', '发现新版本 v1.4.0', expect.objectContaining({
        confirmButtonText: '下载更新',
        cancelButtonText: '稍后',
      }))
    }
    // The manual road never downloads without a confirmation and never touches the store.
    expect(native.callsOf('download_file')).toHaveLength(0)
    expect(store.hasUpdate).toBe(offered)
  })

  it('sends platform, version code and channel in that order; the platform is asked of the shell once', async () => {
    const store = useUpdateStore()
    await store.check()
    await store.check()
    const searches = fake.requestsTo('GET', '/api/app/version/check').map((r) => r.search)
    expect(searches).toEqual([
      '?platform=linux-x86_64&version_code=138&channel=production',
      '?platform=linux-x86_64&version_code=138&channel=production',
    ])
    expect(native.callsOf('app_platform')).toHaveLength(1)
  })

  it('a failing check request changes nothing and shows nothing; the manual road shows it', async () => {
    release(LATEST())
    const store = useUpdateStore()
    await store.check()
    await settle(store)
    expect(store.hasUpdate).toBe(true)
    fake.override('GET', '/api/app/version/check', { status: 500, json: { detail: '服务维护中' } })
    const error = vi.spyOn(ElMessage, 'error')
    await store.check()
    expect(store.hasUpdate).toBe(true)
    expect(store.downloaded).toBe(`${UPDATES}/qv-1.4.0.exe`)
    expect(error).not.toHaveBeenCalled()
    await runManualCheck()
    expect(error).toHaveBeenCalledWith('检查更新失败：服务维护中')
  })

  it('notes and version label: zh, else en, else the default; no version gives an empty label', async () => {
    const store = useUpdateStore()
    for (const [latest, notes, label] of [
      [{ version: '2.0', download_url: 'https://x/y', release_notes: { zh: '中文', en: 'en' } }, '中文', 'v2.0'],
      [{ version: '2.0', download_url: 'https://x/y', release_notes: { en: 'english' } }, 'english', 'v2.0'],
      [{ download_url: 'https://x/y' }, '有新版本可用', ''],
    ] as const) {
      store.latest = { ...latest }
      expect([store.notes, store.versionLabel]).toEqual([notes, label])
    }
  })
})

describe('platform value', () => {
  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15', 'mac-M'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'linux-x86_64'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', 'windows'],
    ['something else', 'windows'],
    ['', 'windows'],
  ])('%j → %s', (ua, want) => {
    expect(userAgentPlatform(ua)).toBe(want)
  })

  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 'mac-M'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'linux-x86_64'],
  ])('without app_platform the automatic check sends the user-agent value (%s)', async (ua, want) => {
    delete native.commands.app_platform
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(ua)
    await useUpdateStore().check()
    expect(fake.requestsTo('GET', '/api/app/version/check')[0].query.platform).toBe(want)
  })

  it('the manual check never asks the shell', async () => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)')
    await runManualCheck()
    expect(native.callsOf('app_platform')).toHaveLength(0)
    expect(fake.requestsTo('GET', '/api/app/version/check')[0].query.platform).toBe('mac-M')
  })
})

describe('installer names and places', () => {
  it.each([
    [{ file_name: 'Qv Setup 1.4.exe', version: '1.4' }, 'Qv Setup 1.4.exe', 'Qv Setup 1.4.exe'],
    [{ version: '1.4' }, 'qovra-vantle-1.4-setup.exe', 'Vantle-1.4-setup'],
    [{}, 'qovra-vantle-latest-setup.exe', 'Vantle-latest-setup'],
    [{ file_name: '', version: '' }, 'qovra-vantle-latest-setup.exe', 'Vantle-latest-setup'],
    [{ file_name: '../../x' }, 'x', 'x'],
    [{ file_name: '/etc/cron.d/evil' }, 'evil', 'evil'],
    [{ file_name: 'C:\\Windows\\evil.exe' }, 'evil.exe', 'evil.exe'],
    [{ file_name: '..' }, 'file', 'file'],
    [{ file_name: 'a\u0000b?.exe' }, 'a_b_.exe', 'a_b_.exe'],
  ])('%j → %s (automatic) / %s (manual)', (latest, auto, manual) => {
    expect(autoInstallerName(latest)).toBe(auto)
    expect(manualInstallerName(latest)).toBe(manual)
  })

  it('the automatic road saves inside "updates" even for a name that climbs or is absolute', async () => {
    for (const name of ['../../x', '/etc/passwd']) {
      setActivePinia(createPinia())
      fake.reset()
      release({ ...LATEST(), file_name: name })
      const store = useUpdateStore()
      await store.check()
      await settle(store)
      expect(store.downloaded).toBe(`${UPDATES}/${name === '../../x' ? 'x' : 'passwd'}`)
    }
    const dests = native.callsOf('download_file').map((c) => c.args)
    expect(dests).toEqual([
      { url: LATEST().download_url, token: '', dest: `${UPDATES}/x` },
      { url: LATEST().download_url, token: '', dest: `${UPDATES}/passwd` },
    ])
  })

  it('the manual road picks a free name in the download folder and never replaces an earlier file', async () => {
    const { version: _v, ...noVersion } = LATEST()
    release({ ...noVersion, file_name: '../../qv.exe' }, { force: true })
    files.set('/home/u/Downloads/qv.exe', new Uint8Array([1]))
    const confirm = vi.spyOn(ElMessageBox, 'confirm').mockResolvedValue('confirm' as never)
    const success = vi.spyOn(ElMessage, 'success')
    await runManualCheck()
    expect(confirm).toHaveBeenCalledWith('修复若干问题', '发现新版本 latest', expect.objectContaining({ cancelButtonText: '退出' }))
    expect(native.callsOf('download_file').map((c) => c.args)).toEqual([
      { url: LATEST().download_url, token: '', dest: '/home/u/Downloads/qv-1.exe' },
    ])
    expect(files.get('/home/u/Downloads/qv.exe')).toEqual(new Uint8Array([1]))
    expect(success).toHaveBeenCalledWith('安装包已下载到：/home/u/Downloads/qv-1.exe，请手动运行安装')
    expect(native.callsOf('run_installer')).toHaveLength(0)
  })

  it('the manual road without any folder asks with the save dialog; cancelling ends quietly', async () => {
    native.downloadDir = null
    release(LATEST())
    vi.spyOn(ElMessageBox, 'confirm').mockResolvedValue('confirm' as never)
    const error = vi.spyOn(ElMessage, 'error')
    const success = vi.spyOn(ElMessage, 'success')
    await runManualCheck()
    expect(native.saveDialog).toEqual([{ defaultPath: 'qv-1.4.0.exe' }])
    expect(native.callsOf('download_file')).toHaveLength(0)
    expect(error).not.toHaveBeenCalled()
    expect(success).not.toHaveBeenCalled()
  })

  it('the manual check button is busy while checking and shows the status text', async () => {
    fake.override('GET', '/api/app/version/check', { json: { has_update: false }, delayMs: 100 })
    const w = mount(ManualUpdateCheck, { props: { status: '已是最新版本' }, global: { plugins: [ElementPlus] } })
    wrappers.push(w)
    await w.find('button').trigger('click')
    expect(w.find('button').classes()).toContain('is-loading')
    await vi.waitFor(() => expect(w.emitted('update:status')).toEqual([[''], ['已是最新版本']]))
    await vi.waitFor(() => expect(w.find('button').classes()).not.toContain('is-loading'))
  })
})

describe('downloaded code is checked before it runs', () => {
  it('an http download address is refused without downloading', async () => {
    release({ ...LATEST(), download_url: 'http://dl.example.test/qv.exe' })
    const store = useUpdateStore()
    await store.check()
    await settle(store)
    expect(native.callsOf('download_file')).toHaveLength(0)
    expect(store.error).toBe('安装包地址不是 https 地址，已拒绝下载：http://dl.example.test/qv.exe')
    await expect(store.install()).rejects.toThrow('安装包地址不是 https 地址')
    expect(native.callsOf('run_installer')).toHaveLength(0)

    vi.spyOn(ElMessageBox, 'confirm').mockResolvedValue('confirm' as never)
    const error = vi.spyOn(ElMessage, 'error')
    await runManualCheck()
    expect(error).toHaveBeenCalledWith('检查更新失败：安装包地址不是 https 地址，已拒绝下载：http://dl.example.test/qv.exe')
    expect(native.callsOf('download_file')).toHaveLength(0)
  })

  it.each([
    ['matching (upper case, spaces)', () => ` ${packageSha.toUpperCase()} `, true],
    ['not matching', () => '0'.repeat(64), false],
  ])('a sha256 %s', async (_name, sha, ok) => {
    release({ ...LATEST(), sha256: sha() })
    const store = useUpdateStore()
    await store.check()
    await settle(store)
    const dest = `${UPDATES}/qv-1.4.0.exe`
    if (ok) {
      expect(store.downloaded).toBe(dest)
      await store.install()
      expect(native.callsOf('run_installer').map((c) => c.args)).toEqual([{ path: dest }])
      return
    }
    expect(store.downloaded).toBe('')
    expect(store.error).toBe(DIGEST_MISMATCH)
    expect(files.has(dest)).toBe(false)
    expect(native.callsOf('delete_media').map((c) => c.args)).toEqual([{ path: dest }])
    await expect(store.install()).rejects.toThrow(DIGEST_MISMATCH)
    expect(native.callsOf('run_installer')).toHaveLength(0)
  })

  it('a failed (partial) download is never handed to the installer', async () => {
    native.commands.download_file = () => {
      throw '下载失败：连接中断'
    }
    release(LATEST())
    const store = useUpdateStore()
    await store.check()
    await settle(store)
    expect(store.error).toBe('下载失败：连接中断')
    await expect(store.install()).rejects.toThrow('下载失败：连接中断')
    expect(native.callsOf('download_file')).toHaveLength(2) // install tried once more
    expect(native.callsOf('run_installer')).toHaveLength(0)
  })

  it('install without any text of the failure uses the fallback text', async () => {
    native.commands.download_file = () => {
      throw ''
    }
    release(LATEST())
    const store = useUpdateStore()
    store.latest = LATEST()
    await expect(store.install()).rejects.toThrow('安装包下载失败，请重试')
  })
})

describe('one download at a time', () => {
  it('tip clicks and the forced button during a slow download start no second download', async () => {
    const slow = gate()
    native.commands.download_file = async (args) => {
      await slow.opened
      files.set(String(args.dest), PACKAGE)
      return PACKAGE.length
    }
    release(LATEST(), { force: true })
    const store = useUpdateStore()
    const tipStore = store
    await store.check()
    expect(store.downloading).toBe(true)

    const dialog = mountIt(ForcedUpdateDialog)
    await flushPromises()
    const button = () => document.querySelector('.forced-update__button') as HTMLButtonElement
    expect(button().textContent!.trim()).toBe('正在下载…')
    button().click()
    // The tip of a non-forced update: clicks while downloading do nothing.
    tipStore.force = false
    const tip = mountIt(UpdateTip)
    await tip.find('.update-tip').trigger('click')
    await tip.find('.update-tip').trigger('click')
    expect(tip.find('.update-tip__title').text()).toBe('正在下载新版本 v1.4.0')
    expect(tip.find('.update-tip__icon').classes()).toContain('is-spinning')
    const joined = [store.autoDownload(), store.autoDownload()]
    const installing = store.install()
    tipStore.force = true

    slow.open()
    await expect(Promise.all(joined)).resolves.toEqual([`${UPDATES}/qv-1.4.0.exe`, `${UPDATES}/qv-1.4.0.exe`])
    await installing
    expect(native.callsOf('download_file')).toHaveLength(1)
    expect(native.callsOf('run_installer')).toHaveLength(1)
    dialog.unmount()
  })
})

describe('forced update dialog', () => {
  it('cannot be dismissed; the button follows the download and shows a failing hand-off', async () => {
    const slow = gate()
    native.commands.download_file = async (args) => {
      await slow.opened
      files.set(String(args.dest), PACKAGE)
      return PACKAGE.length
    }
    let installerAnswer: () => unknown = () => {
      throw '安装包不存在，请重新下载'
    }
    native.commands.run_installer = () => installerAnswer()
    release(LATEST(), { force: true })
    const store = useUpdateStore()
    mountIt(ForcedUpdateDialog)
    await store.check()
    await flushPromises()

    const dialog = () => document.querySelector('.forced-update') as HTMLElement | null
    const button = () => document.querySelector('.forced-update__button') as HTMLButtonElement
    await vi.waitFor(() => expect(dialog()).not.toBeNull())
    expect(dialog()!.querySelector('.el-dialog__headerbtn')).toBeNull()
    expect(dialog()!.querySelector('.forced-update__title')!.textContent).toBe('发现新版本 v1.4.0')
    expect(dialog()!.querySelector('.forced-update__notes')!.textContent).toBe('修复若干问题')
    expect(button().textContent!.trim()).toBe('正在下载…')
    expect(button().classList).toContain('is-loading')

    // Escape and a click on the overlay leave it up.
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape', bubbles: true }))
    const overlay = dialog()!.closest('.el-overlay') as HTMLElement
    overlay.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    overlay.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }))
    overlay.click()
    await flushPromises()
    expect(getComputedStyle(overlay).display).not.toBe('none')

    slow.open()
    await settle(store)
    await flushPromises()
    expect(button().textContent!.trim()).toBe('立即更新')
    expect(button().classList).not.toContain('is-loading')

    const error = vi.spyOn(ElMessage, 'error')
    button().click()
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith('更新失败：安装包不存在，请重新下载'))
    expect(store.installing).toBe(false)
    expect(store.downloaded).toBe(`${UPDATES}/qv-1.4.0.exe`)

    // A hand-off that holds: "正在启动安装…" while it runs, no confirmation asked.
    const held = gate()
    installerAnswer = () => held.opened.then(() => null)
    const confirm = vi.spyOn(ElMessageBox, 'confirm')
    button().click()
    await vi.waitFor(() => expect(button().textContent!.trim()).toBe('正在启动安装…'))
    expect(confirm).not.toHaveBeenCalled()
    held.open()
    await flushPromises()
    expect(overlay.isConnected).toBe(true)
  })

  it('after a failed download shows the retry line, and the button downloads again', async () => {
    let fail = true
    native.commands.download_file = (args) => {
      if (fail) throw '下载失败：HTTP 503'
      files.set(String(args.dest), PACKAGE)
      return PACKAGE.length
    }
    release(LATEST(), { force: true })
    const store = useUpdateStore()
    mountIt(ForcedUpdateDialog)
    await store.check()
    await settle(store)
    const line = () => document.querySelector('.forced-update__error')?.textContent
    await vi.waitFor(() => expect(line()).toBe(' 下载失败，请检查网络后点「立即更新」重试 '))
    fail = false
    ;(document.querySelector('.forced-update__button') as HTMLButtonElement).click()
    await vi.waitFor(() => expect(native.callsOf('run_installer')).toHaveLength(1))
    expect(native.callsOf('download_file')).toHaveLength(2)
  })
})

describe('sidebar tip', () => {
  it('failed → retry → ready → confirmation → install; "稍后" does nothing', async () => {
    let fail = true
    native.commands.download_file = (args) => {
      if (fail) throw '下载失败：HTTP 503'
      files.set(String(args.dest), PACKAGE)
      return PACKAGE.length
    }
    release(LATEST())
    const store = useUpdateStore()
    const tip = mountIt(UpdateTip)
    expect(tip.find('.update-tip').exists()).toBe(false)
    await store.check()
    await settle(store)
    expect([tip.find('.update-tip__title').text(), tip.find('.update-tip__subtitle').text()]).toEqual([
      '发现新版本 v1.4.0',
      '下载失败 · 点击重试',
    ])

    fail = false
    await tip.find('.update-tip').trigger('click')
    await settle(store)
    expect([tip.find('.update-tip__title').text(), tip.find('.update-tip__subtitle').text()]).toEqual([
      '新版本 v1.4.0 已就绪',
      '已下载 · 点击免流量安装',
    ])
    expect(tip.find('.update-tip').classes()).toContain('is-ready')

    const confirm = vi.spyOn(ElMessageBox, 'confirm').mockRejectedValueOnce('cancel')
    await tip.find('.update-tip').trigger('click')
    await flushPromises()
    expect(confirm).toHaveBeenCalledWith(
      '新版本 v1.4.0 已下载完成，立即安装？安装时软件会退出并自动更新。',
      '安装更新',
      { confirmButtonText: '立即安装', cancelButtonText: '稍后' },
    )
    expect(native.callsOf('run_installer')).toHaveLength(0)

    confirm.mockResolvedValueOnce('confirm' as never)
    await tip.find('.update-tip').trigger('click')
    await vi.waitFor(() => expect(native.callsOf('run_installer').map((c) => c.args)).toEqual([{ path: `${UPDATES}/qv-1.4.0.exe` }]))
  })

  it('a forced update shows no tip', async () => {
    release(LATEST(), { force: true })
    const tip = mountIt(UpdateTip)
    await useUpdateStore().check()
    await flushPromises()
    expect(tip.find('.update-tip').exists()).toBe(false)
  })
})
