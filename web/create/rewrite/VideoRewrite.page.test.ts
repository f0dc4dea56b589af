import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'

vi.mock('@/shell/native', () => import('@/test/native-fake'))
// The pipeline itself is covered elsewhere; here each run ends when the test says so.
const runs = vi.hoisted(() => ({ pending: [] as Array<{ resolve: (url: string) => void; reject: (e: unknown) => void }>, inputs: [] as unknown[] }))
vi.mock('./synthesis', async (importOriginal) => {
  const real = await importOriginal<typeof import('./synthesis')>()
  return {
    ...real,
    runSynthesis: (input: unknown) => {
      runs.inputs.push(input)
      return new Promise<string>((resolve, reject) => runs.pending.push({ resolve, reject }))
    },
  }
})
// A chosen clip probes as a portrait 720×1280 video.
vi.mock('@/create/dh/dhClient', async (importOriginal) => {
  const real = await importOriginal<typeof import('@/create/dh/dhClient')>()
  return { ...real, probeMediaMeta: async () => ({ width: 720, height: 1280, duration: 4 }) }
})

import { dialog, native } from '@/test/native-fake'
import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import { jobFor, resetJobs } from '@/create/common/jobRegistry'
import { PENDING_TTL_MS } from '@/create/history/genHistory'
import { AI_FACE_PAGE } from './synthesis'
import VideoRewrite from './VideoRewrite.vue'
import { knownKeyState, saveKey } from '@/create/keys/keyVault'
import { UNREADABLE_TEXT } from '@/create/keys/readiness'
import { KEYRING_A, KEYRING_B, startWithKeyring, useFreshVault } from '@/test/vault-fake'

const USER = { username: 'rw-user', password: 'pw' }
useFakeBackend({ users: [USER] })
useFreshVault()

// Generous waits: the first mount pulls in the component library, slow under a loaded machine.
const until = <T>(check: () => T) => vi.waitFor(check, { timeout: 10000 })

const OUTPUT_DIR = '/home/u/Downloads/合成后'
let wrapper: VueWrapper | undefined
let router: Router
let downloads: Array<{ url: string; dest: string }>
let downloadAnswer: () => Promise<void>

beforeEach(() => {
  resetJobs()
  sessionStorage.clear()
  runs.pending.length = 0
  runs.inputs.length = 0
  downloads = []
  downloadAnswer = async () => undefined
  localStorage.setItem('vt_token', fake.issueToken(USER.username))
  localStorage.setItem('vt_key_mode', 'official')
  native.commands.list_videos = () => []
  native.commands.download_file = async (args) => {
    downloads.push({ url: String(args.url), dest: String(args.dest) })
    await downloadAnswer()
  }
  document.querySelectorAll('.el-message').forEach((m) => m.remove())
})

afterEach(async () => {
  wrapper?.unmount()
  wrapper = undefined
  for (const r of runs.pending.splice(0)) r.reject(new Error('test over'))
  resetJobs()
  vi.restoreAllMocks()
  await vi.waitFor(() => expect(native.inflight).toBe(0))
  document.body.innerHTML = ''
})

async function open(): Promise<VueWrapper> {
  router = createRouter({
    history: createMemoryHistory(),
    routes: ['/rewrite', '/publish', '/digital-human'].map((path) => ({ path, component: { template: '<div />' } })),
  })
  await router.push('/rewrite')
  wrapper = mount(VideoRewrite, { global: { plugins: [ElementPlus, router] }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

function close(): void {
  wrapper?.unmount()
  wrapper = undefined
}

const messages = () => [...document.querySelectorAll('.el-message')].map((m) => m.textContent?.trim() ?? '')
const scriptBox = (w: VueWrapper) => w.find('.rw-script textarea').element as HTMLTextAreaElement

/** Opens the page, writes a script, picks a clip and starts a run (the first system voice speaks). */
async function startRun(): Promise<VueWrapper> {
  const w = await open()
  await until(() => expect(w.find('.rw-chip-voice').text()).not.toContain('未选择'))
  await w.find('.rw-script textarea').setValue('大家好，今天聊聊收纳')
  await w.find('.rw-chip-face').trigger('click')
  vi.spyOn(dialog, 'open').mockResolvedValue('/home/u/Downloads/video/我的出镜.mp4')
  await w.find('.rw-choose-clip').trigger('click')
  await until(() => expect(w.find('.rw-clip-info').text()).toContain('720×1280'))
  await until(() => expect(w.find('.rw-start').attributes('disabled')).toBeUndefined())
  await w.find('.rw-start').trigger('click')
  await until(() => expect(runs.pending).toHaveLength(1))
  return w
}

describe('a run that outlives the page', () => {
  test('ends while the page is closed: saved once into 合成后, shown on the next visit, 去发布 reuses the file', async () => {
    await startRun()
    expect(runs.inputs[0]).toMatchObject({ official: true, faceMode: 'upload', clipPath: '/home/u/Downloads/video/我的出镜.mp4' })
    close()

    runs.pending[0]!.resolve('https://cdn.example.com/out/final.mp4')
    await until(() => expect(messages()).toContain('已存到「合成后」，成片库里随时可取。'))
    expect(messages()).toContain('合成完成')
    expect(downloads).toEqual([{ url: 'https://cdn.example.com/out/final.mp4', dest: `${OUTPUT_DIR}/我的出镜-合成.mp4` }])

    const w = await open()
    expect(w.find('.rw-result video').attributes('src')).toBe('https://cdn.example.com/out/final.mp4')
    expect(w.find('.rw-save-status').text()).toBe(`已保存到：${OUTPUT_DIR}/我的出镜-合成.mp4`)
    expect(w.find('.rw-start').text()).toBe('重新合成')
    await w.find('.rw-publish').trigger('click')
    await until(() => expect(router.currentRoute.value.path).toBe('/publish'))
    expect(downloads).toHaveLength(1)
  })

  test('after a success the ready hint names the start button as it reads: 重新合成', async () => {
    const w = await startRun()
    runs.pending[0]!.resolve('https://cdn.example.com/out/final.mp4')
    await until(() => expect(w.find('.rw-start').text()).toBe('重新合成'))
    expect(w.find('.rw-hint').text()).toBe('一切就绪，点「重新合成」出片')
    await until(() => expect(messages()).toContain('已存到「合成后」，成片库里随时可取。'))
  })

  test('a failed automatic save warns on any page; 下载成片 on the next visit retries it', async () => {
    downloadAnswer = async () => {
      throw 'HTTP 503'
    }
    await startRun()
    close()
    runs.pending[0]!.resolve('https://cdn.example.com/out/final.mp4')
    await until(() => expect(messages().some((m) => m.includes('自动保存失败：HTTP 503，可点「下载成片」重试'))).toBe(true))

    downloadAnswer = async () => undefined
    const w = await open()
    expect(w.find('.rw-save-status').text()).toContain('可点「下载成片」重试')
    await w.find('.rw-download').trigger('click')
    await until(() => expect(w.find('.rw-save-status').text()).toBe(`已保存到：${OUTPUT_DIR}/我的出镜-合成.mp4`))
    expect(downloads).toHaveLength(2)
  })

  test('去发布 while the automatic save still runs waits for it instead of downloading again', async () => {
    let finishSave!: () => void
    downloadAnswer = () => new Promise<void>((r) => (finishSave = r))
    const w = await startRun()
    runs.pending[0]!.resolve('https://cdn.example.com/out/final.mp4')
    await until(() => expect(w.find('.rw-save-status').text()).toBe('正在保存到「合成后」…'))
    await w.find('.rw-publish').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/rewrite')
    finishSave()
    await until(() => expect(router.currentRoute.value.path).toBe('/publish'))
    expect(downloads).toHaveLength(1)
  })

  test('a run that fails while the page is closed reports it, and the next visit shows the failure', async () => {
    await startRun()
    close()
    runs.pending[0]!.reject(new Error('合并失败：素材过短'))
    await until(() => expect(messages()).toContain('合并失败：素材过短'))
    const w = await open()
    expect(w.find('.rw-failed').text()).toBe('合并失败：素材过短')
    expect(w.find('.rw-result').exists()).toBe(false)
    expect(downloads).toEqual([])
  })
})

describe('mounting the page', () => {
  test('the script hand-over is read once and removed', async () => {
    sessionStorage.setItem('dh_script_prefill', '改写好的口播文案')
    let w = await open()
    expect(scriptBox(w).value).toBe('改写好的口播文案')
    expect(messages()).toContain('已带入文案，选好声音和形象即可合成')
    expect(sessionStorage.getItem('dh_script_prefill')).toBeNull()
    close()

    w = await open()
    expect(scriptBox(w).value).toBe('')
  })

  const PAGE_TASK = 'vt_gen_task_video-rewrite-aiface'
  const proxyPolls = () => fake.requests.filter((r) => r.path.startsWith('/api/proxy/gen/tasks/'))

  test.each([
    {
      name: 'an entry older than 30 minutes is dropped without a resume',
      entry: { taskId: 'pjob-7', kind: 'video', mode: 'official', at: Date.now() - PENDING_TTL_MS - 60_000 },
      warning: null,
    },
    {
      // The job waits where it was submitted: an own-key job is not handed to the proxy because
      // the page now runs in the official mode, and without the key on this machine it cannot return.
      name: 'an own-key entry opened in the official mode is resumed with the provider, not the proxy',
      entry: { taskId: 'task-own-1', kind: 'video', mode: 'cyok', at: Date.now() - 60_000 },
      warning: '上次的 AI 出镜形象未能取回：本任务由你自己的 Key 发起，但本机未找到该 Key，无法取回',
    },
  ])('$name', async ({ entry, warning }) => {
    localStorage.setItem(PAGE_TASK, JSON.stringify(entry))
    const w = await open()
    if (warning) {
      await until(() => expect(messages()).toContain(warning))
      expect(w.find('.rw-chip-face').text()).toBe('形象：AI 生成形象（待生成）')
    } else {
      // Nothing was resumed: no job of the face page exists, so no late message can come from one.
      expect(jobFor(AI_FACE_PAGE)).toBeUndefined()
      // The mount's own requests have ended.
      await until(() => expect(native.inflight).toBe(0))
      await flushPromises()
      expect(messages()).toEqual([])
      expect(w.find('.rw-chip-face').text()).toBe('形象：未选出镜视频')
    }
    expect(localStorage.getItem(PAGE_TASK)).toBeNull()
    expect(proxyPolls()).toEqual([])
  })
})

describe('the own-key mode with a saved key', () => {
  const NEED_KEY = '请先在「设置 · 模型设置」配置 Key 后再使用'

  test('a key sealed under another keyring offers no rewrite model: the page warns, the drawer says the key does not open; under the first keyring all is back', async () => {
    const opened: unknown[] = []
    const onOpen = (e: Event) => opened.push((e as CustomEvent).detail)
    window.addEventListener('vt-open-settings', onOpen)
    try {
      localStorage.setItem('vt_key_mode', 'cyok')
      startWithKeyring(KEYRING_A)
      await saveKey('key_qwen', 'sk-under-a')
      const entry = localStorage.getItem('vt_sec_key_qwen')

      startWithKeyring(KEYRING_B)
      let w = await open()
      await until(() => expect(messages()).toContain(NEED_KEY))
      expect(opened).toEqual([{ section: 'model' }])
      await w.find('.rw-assist-rewrite').trigger('click')
      await w.find('.rw-script textarea').setValue('大家好，今天聊聊收纳')
      await until(() => expect(w.find('.assist__key-sealed').text()).toBe(UNREADABLE_TEXT + '点此设置'))
      expect(w.find('.assist__rewrite .el-select').exists()).toBe(false)
      expect(w.find('.assist__rewrite-btn').attributes('disabled')).toBeDefined()
      expect(localStorage.getItem('vt_sec_key_qwen')).toBe(entry)
      close()
      document.querySelectorAll('.el-message').forEach((m) => m.remove())

      startWithKeyring(KEYRING_A)
      w = await open()
      await w.find('.rw-assist-rewrite').trigger('click')
      await w.find('.rw-script textarea').setValue('大家好，今天聊聊收纳')
      await until(() => expect(w.find('.assist__rewrite .el-select').exists()).toBe(true))
      expect(w.find('.assist__rewrite-btn').attributes('disabled')).toBeUndefined()
      expect(w.find('.assist__key-sealed').exists()).toBe(false)
      await until(() => expect(native.inflight).toBe(0))
      await flushPromises()
      expect(messages()).not.toContain(NEED_KEY)
      expect(opened).toHaveLength(1)
    } finally {
      window.removeEventListener('vt-open-settings', onOpen)
    }
  })

  test('in the official mode a key sealed under another keyring still offers the proxy rewrite, as a stored key always did', async () => {
    startWithKeyring(KEYRING_A)
    await saveKey('key_qwen', 'sk-under-a')
    startWithKeyring(KEYRING_B)
    const w = await open()
    await w.find('.rw-assist-rewrite').trigger('click')
    await w.find('.rw-script textarea').setValue('大家好，今天聊聊收纳')
    // The page first offers what it guesses from the stored entry alone; the check that tries the
    // key settles when the vault has found it sealed here. Only then does the page show what holds.
    await until(() => expect(knownKeyState('key_qwen')).toBe('unreadable'))
    await until(() => expect(native.inflight).toBe(0))
    await flushPromises()
    expect(w.find('.assist__rewrite .el-select').exists()).toBe(true)
    expect(w.find('.assist__key-sealed').exists()).toBe(false)
    expect(w.find('.assist__rewrite-btn').attributes('disabled')).toBeUndefined()
    await w.find('.assist__rewrite-btn').trigger('click')
    await until(() => expect(scriptBox(w).value).toBe('代理回复：大家好，今天聊聊收纳'))
    expect(fake.requestsTo('POST', '/api/proxy/chat')).toHaveLength(1)
  })

  test('no key at all: the page warns and the drawer asks to set a model up', async () => {
    localStorage.setItem('vt_key_mode', 'cyok')
    startWithKeyring(KEYRING_A)
    const w = await open()
    await until(() => expect(messages()).toContain(NEED_KEY))
    await w.find('.rw-assist-rewrite').trigger('click')
    expect(w.find('.assist__rewrite').text()).toContain('还没设置文案优化模型，点此设置')
    expect(w.find('.assist__key-sealed').exists()).toBe(false)
  })
})
