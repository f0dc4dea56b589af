// @vitest-environment-options {"settings": {"disableIframePageLoading": true}}
// The companion pages and their gate against the fake companion service of the native tests
// (tests/dlsidecar/fake_sidecar.py in its "http" mode), started once for the file on loopback.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import ElementPlus, { ElMessage } from 'element-plus'
import { spawn, type ChildProcess } from 'node:child_process'
import http from 'node:http'
import net from 'node:net'
import path from 'node:path'
import { native } from '@/test/native-fake'
import {
  companionInstalled,
  companionLoginStates,
  companionRequest,
  companionStatus,
  downloadCompanion,
  ensureCompanion,
  pushCompanionDownloadDir,
} from '@/companion/dlGate'
import { currentView, frameAddress, itemLocked, megabytes, progressPercent } from '@/companion/embed'
import { companionGroupOf } from '@/shell/navCatalog'
import DlEmbed from '@/companion/DlEmbed.vue'
import DlHub from '@/companion/DlHub.vue'

const flags = vi.hoisted(() => ({ shell: true, folder: null as string | null, asked: [] as unknown[] }))
vi.mock('@/shell/native', async () => {
  const fakeNative = await import('@/test/native-fake')
  const dialog = {
    ...fakeNative.dialog,
    async open(options: unknown) {
      flags.asked.push(options)
      return flags.folder
    },
  }
  return { ...fakeNative, dialog, isNativeShell: () => flags.shell }
})

const realSetTimeout = globalThis.setTimeout

/** Waits on the real clock (vi.waitFor would move fake timers along) until the check holds. */
async function eventually(check: () => Promise<void> | void, timeout = 10000): Promise<void> {
  const end = Date.now() + timeout
  for (;;) {
    try {
      await check()
      return
    } catch (e) {
      if (Date.now() > end) throw e
      await new Promise((r) => realSetTimeout(r, 50))
    }
  }
}

const FAKE_SERVICE = path.resolve(__dirname, '../../tests/dlsidecar/fake_sidecar.py')

let service: ChildProcess
let base = '' // http://127.0.0.1:<port>

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const srv = net.createServer()
    srv.on('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address() as net.AddressInfo
      srv.close(() => resolve(port))
    })
  })
}

/** A call to the fake service's control endpoints (over Node's client, not the page's fetch). */
function control(route: string, body?: unknown): Promise<any> {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? '' : JSON.stringify(body)
    const req = http.request(base + route, { method: body === undefined ? 'GET' : 'POST', headers: { 'content-length': Buffer.byteLength(data) } }, (res) => {
      const chunks: Buffer[] = []
      res.on('data', (c: Buffer) => chunks.push(c))
      res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString() || 'null')))
    })
    req.on('error', reject)
    req.end(data)
  })
}

/** The service's log of calls: [method, path, body]. */
const calls = (): Promise<Array<[string, string, string]>> => control('/__fake/requests')
const callsTo = async (p: string) => (await calls()).filter(([, at]) => at === p)

beforeAll(async () => {
  const port = await freePort()
  base = `http://127.0.0.1:${port}`
  service = spawn('python3', [FAKE_SERVICE], {
    env: { ...process.env, KST_HOST: '127.0.0.1', KST_PORT: String(port), FAKE_SIDECAR_MODE: 'http' },
    stdio: 'ignore',
  })
  await vi.waitFor(() => control('/__fake/requests'), { timeout: 20000, interval: 100 })
})

afterAll(() => {
  service?.kill('SIGKILL')
})

let wrappers: VueWrapper[] = []
let logOffset = 0

beforeEach(async () => {
  flags.shell = true
  flags.folder = null
  flags.asked = []
  localStorage.clear()
  native.reset()
  native.commands.dl_sidecar_installed = () => ({ installed: true, version: '1.0', need_version: '1.0', has_local_source: false })
  native.commands.dl_sidecar_ensure = () => ({ running: true, port: Number(new URL(base).port), url: base + '/', mode: '显式路径' })
  native.commands.dl_sidecar_status = () => ({ running: true, port: Number(new URL(base).port), url: base + '/', mode: '显式路径' })
  native.commands.dl_sidecar_download = () => null
  await control('/__fake/state', {
    logins: Object.fromEntries(
      ['/api/auth/status', '/api/douyin-auth/status', '/api/kuaishou/auth/status', '/api/xhs-auth/status', '/api/bilibili-auth/status'].map(
        (p) => [p, false],
      ),
    ),
    settings: { yuanbao_cookie: '', download_dir: '' },
    fail: { '/api/settings': 0, '/api/xhs-auth/status': 0, '/api/auth/status': 0 },
  })
  document.querySelectorAll('.el-message').forEach((m) => m.remove())
})

afterEach(() => {
  for (const w of wrappers) w.unmount()
  wrappers = []
  vi.useRealTimers()
  vi.restoreAllMocks()
})

/** Calls of the service since the mark. */
async function mark(): Promise<void> {
  logOffset = (await calls()).length
}
async function since(): Promise<Array<[string, string, string]>> {
  return (await calls()).slice(logOffset)
}

describe('gate', () => {
  it('login states in table order; a failing endpoint reads unknown, the others stay; settings read once', async () => {
    await control('/__fake/state', {
      logins: { '/api/douyin-auth/status': true, '/api/bilibili-auth/status': true },
      settings: { yuanbao_cookie: 'c=1' },
      fail: { '/api/xhs-auth/status': 503 },
    })
    await mark()
    const states = await companionLoginStates(base + '//')
    expect(states).toEqual([
      { key: 'wechat', name: '公众号', loginView: 'login', ok: false },
      { key: 'channels', name: '视频号', loginView: 'channels_login', ok: true },
      { key: 'douyin', name: '抖音', loginView: 'dy_login', ok: true },
      { key: 'kuaishou', name: '快手', loginView: 'ks_login', ok: false },
      { key: 'xhs', name: '小红书', loginView: 'xhs_login', ok: false, unknown: true },
      { key: 'bili', name: 'B站', loginView: 'bili_login', ok: true },
    ])
    expect((await since()).filter(([, p]) => p === '/api/settings')).toHaveLength(1)
  })

  it('a failing settings read marks only the settings row unknown', async () => {
    await control('/__fake/state', { fail: { '/api/settings': 500 } })
    const states = await companionLoginStates(base)
    expect(states.filter((s) => s.unknown).map((s) => s.key)).toEqual(['channels'])
  })

  it.each([
    ['inside the shell', true],
    ['in a plain browser', false],
  ])('requests %s: JSON parsed, other answers as text, "HTTP <status>" for a failure', async (_n, shell) => {
    flags.shell = shell
    await expect(companionRequest('GET', base + '/api/settings')).resolves.toEqual({ yuanbao_cookie: '', download_dir: '' })
    await expect(companionRequest('GET', base + '/?embed=1')).resolves.toMatch(/^<!doctype html>/)
    await control('/__fake/state', { fail: { '/api/auth/status': 502 } })
    await expect(companionRequest('GET', base + '/api/auth/status')).rejects.toThrow(/^HTTP 502$/)
    await mark()
    await companionRequest('POST', base + '/api/settings', { download_dir: '/d' })
    expect(await since()).toEqual([['POST', '/api/settings', '{"download_dir":"/d"}']])
    expect(native.fetches.length > 0).toBe(shell)
  })

  it('the download folder is pushed only when set; a failing push is ignored', async () => {
    await mark()
    await pushCompanionDownloadDir(base + '/')
    expect(await since()).toEqual([])
    localStorage.setItem('vt_dl_download_dir', '/media/dl')
    await pushCompanionDownloadDir(base + '/')
    expect(await since()).toEqual([['POST', '/api/settings', '{"download_dir":"/media/dl"}']])
    await control('/__fake/state', { fail: { '/api/settings': 500 } })
    await expect(pushCompanionDownloadDir(base)).resolves.toBeUndefined()
  })

  it('commands inside the shell: the program setting, a failing installed query, progress listening', async () => {
    await ensureCompanion()
    localStorage.setItem('vt_dl_sidecar', '/opt/kst/kst-sidecar')
    await ensureCompanion()
    expect(native.callsOf('dl_sidecar_ensure').map((c) => c.args)).toEqual([
      { explicitPath: null },
      { explicitPath: '/opt/kst/kst-sidecar' },
    ])

    native.commands.dl_sidecar_installed = () => {
      throw 'boom'
    }
    expect(await companionInstalled()).toEqual({ installed: false, version: '', need_version: '', has_local_source: false })

    const seen: unknown[] = []
    native.commands.dl_sidecar_download = () => {
      native.emit('kst-sidecar-progress', { phase: 'download', downloaded: 1, total: 2 })
      native.emit('kst-sidecar-progress', { phase: 'verify', downloaded: 0, total: 0 })
      return null
    }
    await downloadCompanion((p) => {
      seen.push(p)
      throw new Error('a broken callback')
    })
    expect(seen).toHaveLength(2)
    expect(native.listeners.get('kst-sidecar-progress')?.size ?? 0).toBe(0)

    native.commands.dl_sidecar_download = () => {
      throw '下载组件失败：HTTP 404'
    }
    await expect(downloadCompanion(() => undefined)).rejects.toBe('下载组件失败：HTTP 404')
    expect(native.listeners.get('kst-sidecar-progress')?.size ?? 0).toBe(0)
  })

  it.each([
    [null, 'http://127.0.0.1:5200/'],
    ['', 'http://127.0.0.1:5200/'],
    ['  / / ', 'http://127.0.0.1:5200/'],
    [' http://127.0.0.1:7000// ', 'http://127.0.0.1:7000/'],
  ])('preview mode with vt_dl_backend_url %j uses %s', async (setting, url) => {
    flags.shell = false
    if (setting !== null) localStorage.setItem('vt_dl_backend_url', setting)
    expect(await ensureCompanion()).toEqual({ running: true, port: 0, url, mode: '手动后端(预览)' })
    expect(await companionStatus()).toEqual({ running: false, port: 0, url, mode: '手动后端(预览)' })
    expect(await companionInstalled()).toEqual({ installed: true, version: '', need_version: '', has_local_source: true })
    await downloadCompanion(() => undefined)
    expect(native.calls).toEqual([])
  })
})

describe('embedded page rules', () => {
  it.each([
    ['download', 0, 0, 0],
    ['download', 50, 0, 0],
    ['download', 1, 3, 33],
    ['download', 999, 1000, 99],
    ['download', 1000, 1000, 99],
    ['verify', 0, 0, 100],
    ['extract', 0, 0, 100],
    ['done', 1, 1, 100],
    ['other', 5, 10, 50],
  ])('phase %s, %d of %d → %d %%', (phase, downloaded, total, want) => {
    expect(progressPercent(phase, downloaded, total)).toBe(want)
  })

  it('megabytes with one decimal', () => {
    expect([megabytes(0), megabytes(1024 * 1024 * 178.25), megabytes(1536 * 1024)]).toEqual(['0.0', '178.3', '1.5'])
  })

  it.each([
    ['http://127.0.0.1:5301/', 'accounts', 'http://127.0.0.1:5301/?embed=1#accounts'],
    ['http://127.0.0.1:5301', 'dy_login', 'http://127.0.0.1:5301/?embed=1#dy_login'],
    ['http://localhost:5200/', '', 'http://localhost:5200/?embed=1'],
    ['http://[::1]:5200', 'x', 'http://[::1]:5200/?embed=1#x'],
    ['', 'accounts', ''],
    ['http://example.com:5200/', 'accounts', ''],
    ['http://127.0.0.1.evil.test/', 'accounts', ''],
    ['http://user:pw@127.0.0.1:5200/', 'accounts', ''],
    ['file:///etc/passwd', 'accounts', ''],
    ['javascript:alert(1)//127.0.0.1', 'accounts', ''],
  ])('frame address of %j and view %j is %j', (url, view, want) => {
    expect(frameAddress(url, view)).toBe(want)
  })

  it('the view: query value trimmed, default when absent; spaces give no group', () => {
    expect([currentView(undefined), currentView(' dy_login '), currentView('   '), currentView(['ks_user'])]).toEqual([
      'accounts',
      'dy_login',
      '',
      'ks_user',
    ])
    expect(companionGroupOf(currentView('   '))).toBeUndefined()
  })

  it('locking: the shared services are never locked; a login item is never locked', () => {
    const common = companionGroupOf('transcode')
    const douyin = companionGroupOf('dy_dashboard')
    expect(itemLocked(common, 'proxy', {})).toBe(false)
    expect(itemLocked(douyin, 'dy_search', {})).toBe(true)
    expect(itemLocked(douyin, 'dy_login', {})).toBe(false)
    expect(itemLocked(douyin, 'dy_search', { dy_login: true })).toBe(false)
  })
})

function testRouter(): Router {
  const stub = { template: '<div />' }
  return createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/dl', name: 'dlhub', component: DlHub },
      { path: '/dl/embed', name: 'dlembed', component: DlEmbed },
      { path: '/:rest(.*)*', component: stub },
    ],
  })
}

async function mountPage(component: unknown, at: string): Promise<{ w: VueWrapper; router: Router }> {
  const router = testRouter()
  await router.push(at)
  await router.isReady()
  const w = mount({ template: '<RouterView />' }, { global: { plugins: [router, ElementPlus] }, attachTo: document.body })
  wrappers.push(w)
  expect(component).toBeTruthy()
  return { w, router }
}

const stateOf = (w: VueWrapper) => w.find('.dl-embed').attributes('data-state')

describe('embedded page', () => {
  it('not installed: download with progress, then ready behind the login card until the login is done', async () => {
    native.commands.dl_sidecar_installed = () => ({ installed: false, version: '', need_version: '1.0', has_local_source: false })
    let finish!: () => void
    native.commands.dl_sidecar_download = () => new Promise<null>((r) => (finish = () => r(null)))
    const { w } = await mountPage(DlEmbed, '/dl/embed')
    await vi.waitFor(() => expect(stateOf(w)).toBe('need_download'))
    expect(w.find('[data-card="need-download"] h3').text()).toBe('首次使用需下载组件')
    expect(native.callsOf('dl_sidecar_ensure')).toHaveLength(0)

    await w.find('[data-action="download"]').trigger('click')
    await vi.waitFor(() => expect(native.listeners.get('kst-sidecar-progress')?.size).toBe(1))
    const shown = async () => {
      await flushPromises()
      return [
        w.find('.dl-embed__phase').text(),
        w.find('.el-progress').attributes('aria-valuenow'),
        w.find('.dl-embed__bytes').exists() ? w.find('.dl-embed__bytes').text() : null,
      ]
    }
    expect(await shown()).toEqual(['正在下载组件…', '0', '0.0 / 0.0 MB'])
    native.emit('kst-sidecar-progress', { phase: 'download', downloaded: 0, total: 10 * 1024 * 1024 })
    native.emit('kst-sidecar-progress', { phase: 'download', downloaded: 5 * 1024 * 1024, total: 0 })
    expect(await shown()).toEqual(['正在下载组件…', '50', '5.0 / 10.0 MB'])
    native.emit('kst-sidecar-progress', { phase: 'verify', downloaded: 0, total: 0 })
    expect(await shown()).toEqual(['正在校验…', '100', null])
    native.emit('kst-sidecar-progress', { phase: 'extract' })
    expect(await shown()).toEqual(['正在解压安装…', '100', null])
    native.emit('kst-sidecar-progress', { phase: 'done', downloaded: 1, total: 1 })
    expect(await shown()).toEqual(['安装完成，正在启动…', '100', null])
    expect(w.find('.el-progress').classes()).toContain('is-success')
    finish()

    await vi.waitFor(() => expect(stateOf(w)).toBe('ready'))
    // "accounts" belongs to the official-account group, whose login is not done.
    expect(w.find('[data-card="login"] h3').text()).toBe('请先完成「微信公众号」登录')
    expect(w.find('[data-card="login"] p').text()).toBe('使用「微信公众号」的其他功能前，需先在 「账号池」里完成 账号绑定。')
    expect(w.find('iframe').exists()).toBe(false)
    expect(w.find('[data-view="articles"]').classes()).toContain('is-locked')
    expect(w.find('[data-view="articles"]').attributes('title')).toBe('请先在「账号池」完成登录/绑定后再使用')
    expect(w.find('[data-view="login"]').classes()).not.toContain('is-locked')

    await control('/__fake/state', { logins: { '/api/auth/status': true } })
    await w.find('[data-action="recheck"]').trigger('click')
    await vi.waitFor(() => expect(w.find('iframe').exists()).toBe(true))
    expect(w.find('iframe').attributes('src')).toBe(`${base}/?embed=1#accounts`)
    expect(w.find('iframe').attributes('allow')).toBe('clipboard-read; clipboard-write')
    expect(w.find('[data-action="reload"]').attributes('disabled')).toBeUndefined()
  })

  it('a local source starts at once; a failing start shows the error card and "重试" starts again', async () => {
    native.commands.dl_sidecar_installed = () => ({ installed: false, version: '', need_version: '', has_local_source: true })
    native.commands.dl_sidecar_ensure = () => {
      throw 'sidecar 启动超时'
    }
    const { w } = await mountPage(DlEmbed, '/dl/embed?view=transcode')
    await vi.waitFor(() => expect(stateOf(w)).toBe('error'))
    expect(w.find('.dl-embed__error').text()).toBe('sidecar 启动超时')
    expect(w.find('[data-action="reload"]').attributes('disabled')).toBeDefined()

    native.commands.dl_sidecar_ensure = () => ({ running: true, port: 1, url: base, mode: '开发 python' })
    await w.find('[data-action="retry"]').trigger('click')
    await vi.waitFor(() => expect(stateOf(w)).toBe('ready'))
    // The shared services need no login: the frame shows at once.
    expect(w.find('iframe').attributes('src')).toBe(`${base}/?embed=1#transcode`)
  })

  it('a download failure reads "组件下载/安装失败：" and the text', async () => {
    native.commands.dl_sidecar_installed = () => ({ installed: false, version: '', need_version: '1.0', has_local_source: false })
    native.commands.dl_sidecar_download = () => {
      throw '校验失败：SHA-256 不一致'
    }
    const { w } = await mountPage(DlEmbed, '/dl/embed')
    await vi.waitFor(() => expect(stateOf(w)).toBe('need_download'))
    await w.find('[data-action="download"]').trigger('click')
    await vi.waitFor(() => expect(stateOf(w)).toBe('error'))
    expect(w.find('.dl-embed__error').text()).toBe('组件下载/安装失败：校验失败：SHA-256 不一致')
  })

  it('polls the login every 4 s while needed, also on focus; stops when logged in and when left', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const { w } = await mountPage(DlEmbed, '/dl/embed?view=dy_search')
    await eventually(() => expect(stateOf(w)).toBe('ready'))
    const douyinAsks = async () => (await callsTo('/api/douyin-auth/status')).length
    // The poll's next pause starts once the page has the answer to its last look, which may be well
    // after the service saw the ask: only then may the clock move on.
    const pollWaiting = () => eventually(() => expect(vi.getTimerCount()).toBeGreaterThan(0))
    const first = await douyinAsks()
    await vi.advanceTimersByTimeAsync(4000)
    await eventually(async () => expect(await douyinAsks()).toBe(first + 1))
    await pollWaiting()
    await vi.advanceTimersByTimeAsync(4000)
    await eventually(async () => expect(await douyinAsks()).toBe(first + 2))
    await pollWaiting()

    window.dispatchEvent(new Event('focus'))
    await eventually(async () => expect(await douyinAsks()).toBe(first + 3))

    await control('/__fake/state', { logins: { '/api/douyin-auth/status': true } })
    await vi.advanceTimersByTimeAsync(4000)
    await eventually(() => expect(w.find('iframe').exists()).toBe(true))
    const settled = await douyinAsks()
    await vi.advanceTimersByTimeAsync(12000)
    await flushPromises()
    expect(await douyinAsks()).toBe(settled)

    // Logged out again: polling resumes; leaving the page ends it and the focus listener.
    await control('/__fake/state', { logins: { '/api/douyin-auth/status': false } })
    window.dispatchEvent(new Event('focus'))
    await eventually(() => expect(w.find('[data-card="login"]').exists()).toBe(true))
    w.unmount()
    wrappers = []
    const left = await douyinAsks()
    window.dispatchEvent(new Event('focus'))
    await vi.advanceTimersByTimeAsync(12000)
    await flushPromises()
    expect(await douyinAsks()).toBe(left)
  })

  it('a locked item is checked again, then warned about; a free one opens; a view change reloads', async () => {
    const warning = vi.spyOn(ElMessage, 'warning')
    const { w, router } = await mountPage(DlEmbed, '/dl/embed?view=ks_login')
    await vi.waitFor(() => expect(stateOf(w)).toBe('ready'))
    expect(w.find('iframe').attributes('src')).toBe(`${base}/?embed=1#ks_login`)
    const push = vi.spyOn(router, 'push')

    await mark()
    await w.find('[data-view="ks_user"]').trigger('click')
    await vi.waitFor(() => expect(warning).toHaveBeenCalledWith('请先在「扫码登录」完成登录 / 绑定后再使用该功能'))
    expect((await since()).some(([, p]) => p === '/api/kuaishou/auth/status')).toBe(true)
    expect(push).not.toHaveBeenCalled()

    await w.find('[data-view="ks_login"]').trigger('click') // the current view: nothing
    expect(push).not.toHaveBeenCalled()

    await control('/__fake/state', { logins: { '/api/kuaishou/auth/status': true } })
    await w.find('[data-view="ks_user"]').trigger('click')
    await vi.waitFor(() => expect(push).toHaveBeenCalledWith({ path: '/dl/embed', query: { view: 'ks_user' } }))
    await vi.waitFor(() => expect(w.find('iframe').attributes('src')).toBe(`${base}/?embed=1#ks_user`))
    expect(w.find('[data-view="ks_user"]').classes()).toContain('is-active')
  })

  it('preview mode frames the preview address; an address off this machine is refused', async () => {
    flags.shell = false
    localStorage.setItem('vt_dl_backend_url', base + '/')
    let page = await mountPage(DlEmbed, '/dl/embed?view=%20%20')
    await vi.waitFor(() => expect(stateOf(page.w)).toBe('ready'))
    expect(page.w.find('.dl-embed__title').text()).toBe('Kestro')
    expect(page.w.find('.dl-embed__switcher').text()).toBe('选择平台')
    expect(page.w.find('iframe').attributes('src')).toBe(`${base}/?embed=1`)
    expect(native.calls).toEqual([])

    localStorage.setItem('vt_dl_backend_url', 'http://example.com:5200')
    page = await mountPage(DlEmbed, '/dl/embed')
    await vi.waitFor(() => expect(stateOf(page.w)).toBe('error'))
    expect(page.w.find('.dl-embed__error').text()).toBe(
      '只能嵌入本机后端（127.0.0.1 / localhost），已拒绝：http://example.com:5200/',
    )
  })
})

describe('hub page', () => {
  it('login chips with one failing endpoint, the tool catalogue, and opening the embedded page', async () => {
    await control('/__fake/state', { logins: { '/api/douyin-auth/status': true }, fail: { '/api/xhs-auth/status': 500 } })
    const { w, router } = await mountPage(DlHub, '/dl')
    await vi.waitFor(() => expect(w.findAll('.dl-hub__chip')).toHaveLength(6))
    const chips = w.findAll('.dl-hub__chip').map((c) => [c.attributes('data-login'), c.find('.dl-hub__state').text(), c.classes().filter((k) => k === 'ok' || k === 'unknown')])
    expect(chips).toEqual([
      ['wechat', '未登录', []],
      ['channels', '未登录', []],
      ['douyin', '已登录', ['ok']],
      ['kuaishou', '未登录', []],
      ['xhs', '未知', ['unknown']],
      ['bili', '未登录', []],
    ])
    expect(w.findAll('.dl-hub__card')).toHaveLength(15)
    const push = vi.spyOn(router, 'push')
    await w.find('[data-login="douyin"]').trigger('click')
    await w.find('.dl-hub__card[data-view="ks_user"]').trigger('click')
    await w.find('[data-action="workbench"]').trigger('click')
    expect(push.mock.calls.map((c) => c[0])).toEqual([
      { path: '/dl/embed', query: { view: 'dy_login' } },
      { path: '/dl/embed', query: { view: 'ks_user' } },
      '/dl/embed',
    ])
  })

  it('a start failure empties the list and shows the hint; "重试" asks again', async () => {
    native.commands.dl_sidecar_ensure = () => {
      throw '未找到 sidecar'
    }
    const { w } = await mountPage(DlHub, '/dl')
    await vi.waitFor(() => expect(w.find('.dl-hub__hint').text()).toBe('读取登录状态失败：未找到 sidecar'))
    native.commands.dl_sidecar_ensure = () => ({ running: true, port: 1, url: base + '/', mode: '显式路径' })
    await w.find('[data-action="retry"]').trigger('click')
    await vi.waitFor(() => expect(w.findAll('.dl-hub__chip')).toHaveLength(6))
  })

  it('choosing and restoring the download folder pushes it to the running service', async () => {
    flags.folder = '/media/kst'
    const success = vi.spyOn(ElMessage, 'success')
    const { w } = await mountPage(DlHub, '/dl')
    await vi.waitFor(() => expect(w.findAll('.dl-hub__chip')).toHaveLength(6))
    expect(w.find('.dl-hub__folder-path').text()).toBe('未设置 · 使用后端默认目录（应用数据目录下的 data/…）')
    expect(w.find('[data-action="reset-dir"]').attributes('disabled')).toBeDefined()
    await mark()
    await w.find('[data-action="choose-dir"]').trigger('click')
    await vi.waitFor(() => expect(success).toHaveBeenCalledWith('下载目录已设置'))
    expect(flags.asked).toEqual([{ directory: true, multiple: false, title: '选择下载目录' }])
    expect(localStorage.getItem('vt_dl_download_dir')).toBe('/media/kst')
    expect(w.find('.dl-hub__folder-path').text()).toBe('/media/kst')

    await w.find('[data-action="reset-dir"]').trigger('click')
    await vi.waitFor(() => expect(success).toHaveBeenCalledWith('已恢复为后端默认目录'))
    expect(localStorage.getItem('vt_dl_download_dir')).toBeNull()
    expect((await since()).filter(([m]) => m === 'POST')).toEqual([
      ['POST', '/api/settings', '{"download_dir":"/media/kst"}'],
      ['POST', '/api/settings', '{"download_dir":""}'],
    ])
  })

  it('preview mode: "选择目录" only shows its notice', async () => {
    flags.shell = false
    localStorage.setItem('vt_dl_backend_url', base)
    const info = vi.spyOn(ElMessage, 'info')
    const { w } = await mountPage(DlHub, '/dl')
    await vi.waitFor(() => expect(w.findAll('.dl-hub__chip')).toHaveLength(6))
    await w.find('[data-action="choose-dir"]').trigger('click')
    expect(info).toHaveBeenCalledWith('网页预览模式无法选择目录，请在桌面端使用')
    expect(native.calls).toEqual([])
    expect(flags.asked).toEqual([])
  })
})
