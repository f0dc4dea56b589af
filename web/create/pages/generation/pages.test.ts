import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { createMemoryHistory, createRouter } from 'vue-router'
import { defineComponent, h } from 'vue'

vi.mock('@/shell/native', () => import('@/test/native-fake'))
vi.mock('@/create/ai/proxyClient', async (orig) => ({
  ...(await orig<typeof import('@/create/ai/proxyClient')>()),
  proxyChat: vi.fn(),
}))
vi.mock('@/create/ai/aiClient', async (orig) => ({
  ...(await orig<typeof import('@/create/ai/aiClient')>()),
  ensureProxyReady: vi.fn(async () => ({ ok: true })),
  runTextToVideo: vi.fn(),
  runTextToImage: vi.fn(),
  runProductImage: vi.fn(),
}))

vi.mock('@/create/gen/videoToText', async (orig) => ({
  ...(await orig<typeof import('@/create/gen/videoToText')>()),
  extractWork: vi.fn(),
}))
vi.mock('@/create/gen/extraction', async (orig) => {
  const real = await orig<typeof import('@/create/gen/extraction')>()
  return { ...real, runExtraction: vi.fn(real.runExtraction) }
})

import { native, dialog } from '@/test/native-fake'
import { ensureProxyReady, runProductImage, runTextToImage, runTextToVideo } from '@/create/ai/aiClient'
import { setKeyMode } from '@/create/keys/keyMode'
import { resetJobs } from '@/create/common/jobRegistry'
import { resetGenViews } from '@/create/gen/useGenPage'
import { TITLE_SEED_KEY } from '@/create/gen/titleSeed'
import { HISTORY_NOT_SAVED } from '@/create/history/genHistory'
import TextToVideo from './TextToVideo.vue'
import ProductImage from './ProductImage.vue'
import TitleTopics from './TitleTopics.vue'
import TextToImage from './TextToImage.vue'
import VideoToText from './VideoToText.vue'
import { extractWork } from '@/create/gen/videoToText'
import { runExtraction } from '@/create/gen/extraction'
import { CUSTOM_MODEL } from '@/create/catalogue'
import { proxyChat } from '@/create/ai/proxyClient'

const Stub = defineComponent({ setup: (_, { expose }) => (expose({ refresh: () => {} }), () => h('div')) })
let wrapper: VueWrapper | undefined

async function mountPage(component: any): Promise<VueWrapper> {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: Stub }] })
  await router.push('/')
  wrapper = mount(component, {
    global: { plugins: [router, ElementPlus], stubs: { KeyModeBar: Stub } },
    attachTo: document.body,
  })
  await flushPromises()
  return wrapper
}

function messages(): string[] {
  return [...document.querySelectorAll('.el-message')].map((m) => m.textContent?.trim() ?? '')
}

async function setField(w: VueWrapper, field: string, value: string): Promise<void> {
  const el = w.find(`[data-field="${field}"]`)
  const target = ['TEXTAREA', 'INPUT'].includes(el.element.tagName) ? el : el.find('textarea, input')
  await target.setValue(value)
}

beforeEach(() => {
  native.reset()
  localStorage.clear()
  sessionStorage.clear()
  resetJobs()
  resetGenViews()
  vi.mocked(ensureProxyReady).mockClear()
  vi.mocked(runTextToVideo).mockReset()
  vi.mocked(runProductImage).mockReset()
  vi.mocked(runTextToImage).mockReset()
  vi.mocked(proxyChat).mockReset()
  document.querySelectorAll('.el-message').forEach((m) => m.remove())
  native.commands['upload_file'] = (a) => ({ status: 200, ok: true, body: JSON.stringify({ url: `https://tmp.example/${native.callsOf('upload_file').length}/${a.filePath}` }) })
  native.commands['stat_file'] = () => 1000
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
})

describe('text to video: readiness and mode routing', () => {
  it('own-key mode without a key: the not-ready line, a warning and the settings; switching mode updates the line at once', async () => {
    setKeyMode('cyok')
    const opened: unknown[] = []
    const onOpen = (e: Event) => opened.push((e as CustomEvent).detail)
    window.addEventListener('vt-open-settings', onOpen)
    const w = await mountPage(TextToVideo)
    expect(w.find('.not-ready-line').exists()).toBe(true)
    await setField(w, 'prompt', '海边')
    await w.find('[data-action="generate"]').trigger('click')
    await flushPromises()
    expect(messages()).toContain('请先在「设置 · 模型设置」填写你的阿里百炼 API Key，或切换为官方Key代理模式')
    expect(opened).toEqual([{ section: 'model' }])
    expect(runTextToVideo).not.toHaveBeenCalled()
    setKeyMode('official')
    await flushPromises()
    expect(w.find('.not-ready-line').exists()).toBe(false)
    window.removeEventListener('vt-open-settings', onOpen)
  })

  it('own-key mode with a stored key that does not open here: the line says so, the action warns and starts nothing', async () => {
    setKeyMode('cyok')
    // An entry sealed under a key this page does not have (another keyring's).
    localStorage.setItem('vt_sec_key_qwen', JSON.stringify({ iv: 'AAAAAAAAAAAAAAAA', ct: 'AAAAAAAAAAAAAAAAAAAAAAAAAAAA' }))
    const w = await mountPage(TextToVideo)
    await vi.waitFor(() =>
      expect(w.find('.not-ready-line').text()).toContain('已保存的阿里百炼 Key 无法用当前的系统密钥环解开，去「设置 · 模型设置」填写'),
    )
    await setField(w, 'prompt', '海边')
    await w.find('[data-action="generate"]').trigger('click')
    await flushPromises()
    expect(messages()).toContain('请先在「设置 · 模型设置」填写你的阿里百炼 API Key，或切换为官方Key代理模式')
    expect(runTextToVideo).not.toHaveBeenCalled()
    setKeyMode('official')
    await flushPromises()
    expect(w.find('.not-ready-line').exists()).toBe(false)
  })

  it('official mode: the readiness check, the job, the video, one history record and no pending entry left', async () => {
    setKeyMode('official')
    vi.mocked(runTextToVideo).mockImplementation(async (args) => {
      args.onTask?.('task-1')
      expect(localStorage.getItem('vt_gen_task_text-to-video')).toContain('task-1')
      args.onProgress?.('云端生成中…')
      return 'https://cdn.example/v.mp4'
    })
    const w = await mountPage(TextToVideo)
    await setField(w, 'prompt', '  夕阳下的海边  ')
    await w.find('[data-action="generate"]').trigger('click')
    await flushPromises()
    expect(ensureProxyReady).toHaveBeenCalledWith({ kind: 't2v', model: 'wanx2.1-t2v-plus', parameters: { duration: 5 } })
    expect(vi.mocked(runTextToVideo).mock.calls[0][0]).toMatchObject({ model: 'wanx2.1-t2v-plus', prompt: '  夕阳下的海边  ', size: '720*1280', duration: 5 })
    expect(w.find('[data-result-video]').attributes('src')).toBe('https://cdn.example/v.mp4')
    const history = JSON.parse(localStorage.getItem('vt_gen_history') ?? '[]')
    expect(history).toHaveLength(1)
    expect(history[0]).toMatchObject({ page: 'text-to-video', kind: 'video', summary: '夕阳下的海边', url: 'https://cdn.example/v.mp4' })
    expect(localStorage.getItem('vt_gen_task_text-to-video')).toBeNull()
    expect(messages()).toContain('生成完成！')
  })

  it('a result link that is not http/https is shown as a failure, not as a video', async () => {
    setKeyMode('official')
    vi.mocked(runTextToVideo).mockResolvedValue('javascript:alert(1)')
    const w = await mountPage(TextToVideo)
    await setField(w, 'prompt', 'x')
    await w.find('[data-action="generate"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-result-video]').exists()).toBe(false)
    expect(w.find('[data-error]').text()).toBe('任务完成但未取到视频直链')
    expect(localStorage.getItem('vt_gen_history')).toBeNull()
  })

  it('the custom model option with an empty field stops before any check', async () => {
    setKeyMode('official')
    const w = await mountPage(TextToVideo)
    await setField(w, 'prompt', 'x')
    ;(w.vm as any).$.setupState.model = '__custom__'
    await flushPromises()
    await w.find('[data-action="generate"]').trigger('click')
    await flushPromises()
    expect(messages()).toContain('请选择或填写视频模型')
    expect(ensureProxyReady).not.toHaveBeenCalled()
  })
})

describe('leaving and coming back while a job runs', () => {
  it('attaches to the running job: one job, no resumption, one history record', async () => {
    setKeyMode('official')
    let finish!: (url: string) => void
    vi.mocked(runTextToVideo).mockImplementation(async (args) => {
      args.onTask?.('task-9')
      return new Promise<string>((r) => (finish = r))
    })
    const first = await mountPage(TextToVideo)
    await setField(first, 'prompt', '雨夜街头')
    await first.find('[data-action="generate"]').trigger('click')
    await flushPromises()
    first.unmount()
    wrapper = undefined

    const second = await mountPage(TextToVideo)
    expect(second.find('[data-busy]').exists()).toBe(true)
    // The pending entry of the running job is not resumed a second time.
    expect(localStorage.getItem('vt_gen_task_text-to-video')).toContain('task-9')
    finish('https://cdn.example/rain.mp4')
    await flushPromises()
    expect(runTextToVideo).toHaveBeenCalledTimes(1)
    expect(second.find('[data-result-video]').attributes('src')).toBe('https://cdn.example/rain.mp4')
    expect(JSON.parse(localStorage.getItem('vt_gen_history') ?? '[]')).toHaveLength(1)
    expect(localStorage.getItem('vt_gen_task_text-to-video')).toBeNull()
  })
})

describe('product image', () => {
  it('a function change resets its parameters; a blank instruction goes out blank; a re-pick uploads again', async () => {
    setKeyMode('official')
    vi.spyOn(dialog, 'open').mockResolvedValue('/pics/shoe.png')
    vi.mocked(runProductImage).mockResolvedValue(['https://cdn.example/1.png'])
    const w = await mountPage(ProductImage)
    const state = (w.vm as any).$.setupState
    await w.find('[data-file-pick]').trigger('click')
    await flushPromises()
    expect(w.find('.file-pick__name').text()).toBe('shoe.png（点击可重选）')

    state.values.strength = 0.9
    await w.find('[data-func="expand"]').trigger('click')
    expect({ ...state.values }).toEqual({ top_scale: 1, bottom_scale: 1, left_scale: 1, right_scale: 1 })
    await w.find('[data-func="description_edit"]').trigger('click')
    expect({ ...state.values }).toEqual({ strength: 0.5 })
    await w.find('[data-func="expand"]').trigger('click')

    await w.find('[data-action="generate"]').trigger('click')
    await flushPromises()
    expect(vi.mocked(runProductImage).mock.calls[0][0]).toMatchObject({
      func: 'expand',
      prompt: '',
      params: { top_scale: 1, bottom_scale: 1, left_scale: 1, right_scale: 1 },
    })
    expect(native.callsOf('upload_file')).toHaveLength(1)

    // The same file kept: its link is reused.
    await w.find('[data-action="generate"]').trigger('click')
    await flushPromises()
    expect(native.callsOf('upload_file')).toHaveLength(1)

    // The same path picked again: uploaded again.
    await w.find('[data-file-pick]').trigger('click')
    await flushPromises()
    await w.find('[data-action="generate"]').trigger('click')
    await flushPromises()
    expect(native.callsOf('upload_file')).toHaveLength(2)
    const calls = vi.mocked(runProductImage).mock.calls
    expect(calls[2][0].baseImageUrl).not.toBe(calls[0][0].baseImageUrl)
  })

  it('a function that needs a mask stops without one, in the stated order', async () => {
    setKeyMode('official')
    const w = await mountPage(ProductImage)
    await w.find('[data-func="description_edit_with_mask"]').trigger('click')
    await (w.vm as any).$.setupState.process()
    expect(messages()).toContain('请先选择产品图')
    vi.spyOn(dialog, 'open').mockResolvedValue('/pics/shoe.png')
    await w.find('[data-file-pick]').trigger('click')
    await flushPromises()
    await w.find('[data-action="generate"]').trigger('click')
    await flushPromises()
    expect(messages()).toContain('该功能需要上传蒙版图')
    expect(runProductImage).not.toHaveBeenCalled()
  })
})

describe('titles and topics', () => {
  it('takes the handed-over transcript once and removes the key', async () => {
    sessionStorage.setItem(TITLE_SEED_KEY, '今天教你煎牛排')
    const w = await mountPage(TitleTopics)
    expect((w.find('textarea[data-field="text"]').element as HTMLTextAreaElement).value).toBe('今天教你煎牛排')
    expect(sessionStorage.getItem(TITLE_SEED_KEY)).toBeNull()
    expect(messages()).toContain('已带入提取的文案，点「生成标题 & 话题」即可')
  })
})

describe('text to image: the form', () => {
  it('the custom model field, the size and the count reach the call; the batch switch changes the prompt field', async () => {
    setKeyMode('official')
    vi.mocked(runTextToImage).mockResolvedValue(['https://cdn.example/1.png', 'https://cdn.example/2.png'])
    const w = await mountPage(TextToImage)
    expect(w.find('[data-field="custom-model"]').exists()).toBe(false)
    const vm = w.findComponent({ name: 'ModelPick' })
    vm.vm.$emit('update:model', CUSTOM_MODEL)
    await flushPromises()
    await setField(w, 'custom-model', '  my-t2i  ')
    const selects = w.findAllComponents({ name: 'SelectRow' })
    selects.find((s) => s.props('field') === 'n')!.vm.$emit('update:modelValue', 2)
    await setField(w, 'prompt', '咖啡海报')
    const prompt = () => w.find('textarea[data-field="prompt"]').element as HTMLTextAreaElement
    expect(prompt().placeholder).toMatch(/^例：极简风格美食海报/)
    await w.find('[data-field="batch"]').trigger('click')
    expect(prompt().placeholder).toBe('每行一条提示词，将按顺序逐条生成')
    await w.find('[data-field="batch"]').trigger('click')
    await w.find('[data-action="generate"]').trigger('click')
    await flushPromises()
    expect(vi.mocked(runTextToImage).mock.calls[0][0]).toMatchObject({ model: 'my-t2i', prompt: '咖啡海报', n: 2 })
    expect(w.findAll('[data-result-image]').map((i) => i.attributes('src'))).toEqual(['https://cdn.example/1.png', 'https://cdn.example/2.png'])
    expect(messages()).toContain('生成完成，共 2 张')
  })
})

describe('titles and topics: key mode', () => {
  it.each([
    ['official mode refused: its reason, no call', 'official', '今日额度已用完'],
    ['own-key mode without a key: the missing-key warning, no call', 'cyok', '请先在「设置 · 模型设置」填写你的阿里百炼 API Key，或切换为官方Key代理模式'],
  ])('%s', async (_name, mode, shown) => {
    setKeyMode(mode)
    if (mode === 'official') vi.mocked(ensureProxyReady).mockResolvedValueOnce({ ok: false, reason: '今日额度已用完' } as any)
    const w = await mountPage(TitleTopics)
    await setField(w, 'text', '煎牛排')
    await w.find('[data-action="generate"]').trigger('click')
    await flushPromises()
    expect(messages()).toContain(shown)
    expect(proxyChat).not.toHaveBeenCalled()
    expect(w.find('[data-gen-result]').exists()).toBe(false)
  })

  it('official mode: the answer in the result card, copied on request', async () => {
    setKeyMode('official')
    vi.mocked(proxyChat).mockResolvedValue('标题一\n#话题')
    const written: string[] = []
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t: string) => void written.push(t) } })
    const w = await mountPage(TitleTopics)
    await setField(w, 'text', '煎牛排')
    await w.find('[data-action="generate"]').trigger('click')
    await flushPromises()
    expect((w.find('textarea[data-field="answer"]').element as HTMLTextAreaElement).value).toBe('标题一\n#话题')
    await w.find('[data-action="copy-all"]').trigger('click')
    await flushPromises()
    expect(written).toEqual(['标题一\n#话题'])
    expect(messages()).toContain('已复制')
  })
})

describe('text to video: a batch and its stop', () => {
  it('stop lets the running line finish and starts no further line', async () => {
    setKeyMode('official')
    let finish!: (url: string) => void
    vi.mocked(runTextToVideo).mockImplementation(() => new Promise<string>((res) => (finish = res)))
    const w = await mountPage(TextToVideo)
    await w.find('[data-field="batch"]').trigger('click')
    await setField(w, 'prompt', '海边\n雨夜\n雪山')
    await w.find('[data-action="generate"]').trigger('click')
    await flushPromises()
    const stop = () => w.find('[data-gen-result] [data-action="stop"]')
    expect(stop().text()).toBe('停止队列')
    await stop().trigger('click')
    expect(stop().text()).toBe('本条完成后停止…')
    expect(stop().attributes('disabled')).toBeDefined()
    finish('https://cdn.example/1.mp4')
    await flushPromises()
    expect(vi.mocked(runTextToVideo).mock.calls.map((c) => c[0].prompt)).toEqual(['海边'])
    expect(w.find('[data-result-video]').attributes('src')).toBe('https://cdn.example/1.mp4')
    expect(stop().exists()).toBe(false)
  })
})

describe('text to video: a storage that cannot take the history', () => {
  it('a batch still shows its results and says once that they were not recorded', async () => {
    setKeyMode('official')
    vi.mocked(runTextToVideo).mockImplementation(async (args) => `https://cdn.example/${encodeURIComponent(args.prompt)}.mp4`)
    const realSet = localStorage.setItem.bind(localStorage)
    const full = vi.spyOn(localStorage, 'setItem').mockImplementation((key: string, value: string) => {
      if (key === 'vt_gen_history') throw new DOMException('The quota has been exceeded.', 'QuotaExceededError')
      realSet(key, value)
    })
    try {
      const w = await mountPage(TextToVideo)
      await w.find('[data-field="batch"]').trigger('click')
      await setField(w, 'prompt', '海边\n雨夜')
      await w.find('[data-action="generate"]').trigger('click')
      await flushPromises()
      expect(runTextToVideo).toHaveBeenCalledTimes(2)
      expect(w.find('[data-result-video]').exists()).toBe(true)
      expect(messages().filter((m) => m === HISTORY_NOT_SAVED)).toHaveLength(1)
      expect(messages().some((m) => m.startsWith('批量完成：成功 2 条'))).toBe(true)
    } finally {
      full.mockRestore()
    }
  })
})

describe('video to text: leaving the page mid-run', () => {
  it('the run goes on to its end without any notice once the page is left; on the page it closes with its notice', async () => {
    setKeyMode('official')
    const finish: Array<(text: string) => void> = []
    const work = vi.fn(() => new Promise<string>((r) => finish.push(r)))
    vi.mocked(extractWork).mockReturnValue(work)
    const run = async (leave: boolean) => {
      const w = await mountPage(VideoToText)
      await setField(w, 'links', 'https://v.douyin.com/a/')
      await w.find('[data-action="extract"]').trigger('click')
      await flushPromises()
      expect(work).toHaveBeenCalledTimes(finish.length)
      if (leave) {
        w.unmount()
        wrapper = undefined
      }
      finish.at(-1)!('口播文案')
      // the run's end: its result has come back
      await vi.mocked(runExtraction).mock.results.at(-1)!.value
      await flushPromises()
    }
    await run(false)
    expect(messages()).toEqual(['提取完成：1 条'])
    wrapper?.unmount()
    wrapper = undefined
    document.querySelectorAll('.el-message').forEach((m) => m.remove())

    await run(true)
    expect(work).toHaveBeenCalledTimes(2)
    expect(await vi.mocked(runExtraction).mock.results.at(-1)!.value).toEqual({ succeeded: 1, failed: 0 })
    expect(messages()).toEqual([])
  })
})
