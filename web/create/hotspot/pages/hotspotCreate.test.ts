import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter } from 'vue-router'
import ElementPlus, { ElMessage } from 'element-plus'
import { defineComponent, h } from 'vue'

vi.mock('@/shell/api', async (orig) => ({
  ...(await orig<any>()),
  backendRequest: vi.fn(),
  uploadEphemeral: vi.fn(),
  downloadUrlToFolder: vi.fn(),
}))
vi.mock('@/create/ai/proxyClient', () => ({
  proxyQuote: vi.fn(),
  proxyTts: vi.fn(),
  proxyRetalkSubmit: vi.fn(),
  proxyRetalkWait: vi.fn(),
}))
vi.mock('@/create/voice/voiceLibrary', () => ({
  listVoices: vi.fn(() => [{ id: 'v1', name: '我的声音', voiceId: '' }]),
  ensureVoiceId: vi.fn(async () => 'voice-123'),
}))
vi.mock('@/shell/native', async (orig) => ({
  ...(await orig<any>()),
  dialog: { open: vi.fn(async () => '/home/u/clips/主播.mp4') },
}))

import { ApiError, backendRequest, uploadEphemeral } from '@/shell/api'
import { proxyQuote, proxyRetalkSubmit, proxyRetalkWait, proxyTts } from '@/create/ai/proxyClient'
import HotspotRewrite from './HotspotRewrite.vue'
import HotspotBroadcast from './HotspotBroadcast.vue'
import { activeRuns, broadcastOutcome, lengthWarning } from '../broadcast'

const request = vi.mocked(backendRequest)
const Blank = defineComponent({ render: () => h('div', { class: 'blank' }) })
type Handler = (method: string, path: string, body?: any) => unknown
let handler: Handler

async function mountPage(component: any, path: string) {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/hotspot/rewrite', component: HotspotRewrite },
      { path: '/hotspot/broadcast', component: HotspotBroadcast },
      { path: '/:p(.*)*', component: Blank },
    ],
  })
  await router.push(path)
  await router.isReady()
  const wrapper = mount(component, { global: { plugins: [router, ElementPlus] }, attachTo: document.body })
  await flushPromises()
  return { router, wrapper }
}

const messageSpies = (['success', 'warning', 'error', 'info'] as const).map((k) => vi.spyOn(ElMessage, k))
const shown = (): string => messageSpies.flatMap((s) => s.mock.calls.map((c) => String(c[0]))).join('\n')

const sent = (method: string, prefix: string) =>
  request.mock.calls.filter((c) => c[0] === method && String(c[1]).startsWith(prefix)).map((c) => [c[1], c[2]])

beforeEach(() => {
  request.mockReset()
  request.mockImplementation(async (m, p, b) => handler(m, p, b) as any)
  vi.mocked(proxyQuote).mockResolvedValue({ enabled: true, key_configured: true })
  document.body.innerHTML = ''
  sessionStorage.clear()
})
afterEach(() => {
  vi.clearAllMocks()
})

const version = (n: number, extra: Record<string, unknown> = {}) => ({
  id: 100 + n,
  version_no: n,
  content: `正文${n}`,
  model_name: 'qwen-plus',
  selected: false,
  structured_content: { angle: `角度${n}`, outline: ['一', '二'] },
  ...extra,
})

describe('rewrite page', () => {
  it('source title, unknown source, and generate without a source', async () => {
    handler = (_m, p) => {
      if (p === '/api/v1/hotspot/contents/5') return { code: 0, data: { content: { id: 5, title: '露营装备清单' } } }
      if (p === '/api/v1/hotspot/contents/6') throw new ApiError('Not Found', 404)
      return { items: [], total: 0 }
    }
    const a = await mountPage(HotspotRewrite, '/hotspot/rewrite?sourceType=CONTENT&sourceId=5')
    expect(a.wrapper.find('.hs-source').text()).toBe('来源：内容 · 露营装备清单')
    a.wrapper.unmount()
    const b = await mountPage(HotspotRewrite, '/hotspot/rewrite?sourceType=CONTENT&sourceId=6')
    expect(b.wrapper.find('.hs-source').text()).toContain('（来源已不存在）')
    b.wrapper.unmount()
    const c = await mountPage(HotspotRewrite, '/hotspot/rewrite')
    expect(c.wrapper.find('.hs-generate').attributes('disabled')).toBeDefined()
    expect(sent('POST', '/api/v1/hotspot/rewrite/tasks')).toHaveLength(0)
    c.wrapper.unmount()
  })

  it.each([
    [HotspotRewrite, '/hotspot/rewrite', 'TOPIC', '/api/v1/hotspot/topics/8', { topic: { id: 8, topic_name: '' } }, '来源：专题 · （无标题）'],
    [HotspotRewrite, '/hotspot/rewrite', 'CONTENT', '/api/v1/hotspot/contents/8', { content: { id: 8, title: 5 } }, '来源：内容 · （无标题）'],
    [HotspotBroadcast, '/hotspot/broadcast', 'TOPIC', '/api/v1/hotspot/topics/8', { topic: { id: 8 } }, '来源：专题 · （无标题）'],
    // A maintenance page instead of the item: it could not be read, as after a failed request.
    [HotspotBroadcast, '/hotspot/broadcast', 'CONTENT', '/api/v1/hotspot/contents/8', '<html>502</html>', '来源：内容 · （来源已不存在）'],
  ])('%#: a source without a title reads "加载中…" only until it is loaded', async (page, path, type, sourcePath, answer, line) => {
    let release: (v: unknown) => void = () => {}
    handler = (_m, p) => (p === sourcePath ? new Promise((r) => (release = r)) : { items: [], total: 0 })
    const { wrapper } = await mountPage(page, `${path}?sourceType=${type}&sourceId=8`)
    expect(wrapper.find('.hs-source').text()).toContain('加载中…')
    release({ code: 0, data: answer })
    await flushPromises()
    expect(wrapper.find('.hs-source').text()).toBe(line)
    wrapper.unmount()
  })

  it('readiness refusal stops before anything is sent', async () => {
    handler = (_m, p) => (p.endsWith('/topics/3') ? { topic: { topic_name: 'T' } } : p.endsWith('/meta') ? { chat_model: 'qwen-max' } : { items: [], total: 0 })
    vi.mocked(proxyQuote).mockResolvedValue({ enabled: false })
    const { wrapper } = await mountPage(HotspotRewrite, '/hotspot/rewrite?sourceId=3')
    await wrapper.find('.hs-generate').trigger('click')
    await flushPromises()
    expect(vi.mocked(proxyQuote)).toHaveBeenCalledWith({ kind: 'chat', model: 'qwen-max' })
    expect(shown()).toContain('平台 AI 能力暂未开放，请稍后再试或联系客服')
    expect(sent('POST', '/api/v1/hotspot/rewrite/tasks')).toHaveLength(0)
    wrapper.unmount()
  })

  it('generate, regenerate appends and selects the first new tab, save, hand-over', async () => {
    handler = (m, p, b) => {
      if (p.endsWith('/topics/3')) return { topic: { topic_name: '露营' } }
      if (m === 'POST' && p === '/api/v1/hotspot/rewrite/tasks') return { code: 0, data: { task: { id: 9 }, results: [version(1), version(2), version(3)] } }
      if (p === '/api/v1/hotspot/rewrite/tasks/9/regenerate') return { code: 0, data: { results: [version(4), version(5)] } }
      if (m === 'PUT') return { code: 0, data: { id: 104, user_edited_content: b.content, selected: b.selected } }
      return { items: [], total: 0 }
    }
    const { router, wrapper } = await mountPage(HotspotRewrite, '/hotspot/rewrite?sourceType=TOPIC&sourceId=3')
    await wrapper.find('.hs-generate').trigger('click')
    await flushPromises()
    expect(sent('POST', '/api/v1/hotspot/rewrite/tasks')[0][1]).toMatchObject({ source_type: 'TOPIC', source_id: 3, rewrite_mode: 'ORIGINAL_TOPIC', target_format: 'SCRIPT_60S' })
    expect(shown()).toContain('已生成 3 个版本')
    expect(wrapper.findAll('.el-tabs__item').map((t) => t.text())).toEqual(['版本 1', '版本 2', '版本 3'])

    await wrapper.find('.hs-regenerate').trigger('click')
    await flushPromises()
    expect(wrapper.findAll('.el-tabs__item')).toHaveLength(5)
    expect(wrapper.find('.el-tabs__item.is-active').text()).toBe('版本 4')
    expect(shown()).toContain('又生成了 2 个版本，历史版本已保留')
    const editor = wrapper.find('.hs-editor textarea')
    expect((editor.element as HTMLTextAreaElement).value).toBe('正文4')

    // nothing to save until the text changes; after a save, nothing until it changes again
    expect(wrapper.find('.hs-save-edit').attributes('disabled')).toBeDefined()
    await editor.setValue('我改过的正文')
    expect(wrapper.find('.hs-save-edit').attributes('disabled')).toBeUndefined()
    await wrapper.find('.hs-save-edit').trigger('click')
    await flushPromises()
    expect(sent('PUT', '/api/v1/hotspot/rewrite/results/104')[0][1]).toEqual({ content: '我改过的正文', selected: false })
    expect(wrapper.find('.hs-save-edit').attributes('disabled')).toBeDefined()
    expect(wrapper.text()).toContain('已编辑')

    await wrapper.find('.hs-save-final').trigger('click')
    await flushPromises()
    expect(wrapper.find('.el-tabs__item.is-active').text()).toBe('版本 4 ✓')

    await editor.setValue('   ')
    await wrapper.find('.hs-hand-over').trigger('click')
    await flushPromises()
    expect(shown()).toContain('当前版本还没有文案内容')
    expect(sessionStorage.getItem('dh_script_prefill')).toBeNull()
    await editor.setValue('  口播正文  ')
    await wrapper.find('.hs-hand-over').trigger('click')
    await flushPromises()
    expect(sessionStorage.getItem('dh_script_prefill')).toBe('口播正文')
    expect(router.currentRoute.value.path).toBe('/rewrite')
    wrapper.unmount()
  })
})

describe('broadcast rules', () => {
  it.each([
    [100, 20, true],
    [100, 23, false],
    [100, null, false],
    [0, 1, false],
  ])('%i characters with a %s s video warns: %s', (n, d, warns) => {
    const text = lengthWarning('字'.repeat(n), d as number | null)
    expect(text !== '').toBe(warns)
    if (warns) expect(text).toBe('出镜视频 20 秒，而这段稿子念完约需 25 秒——短于配音时长时成片可能被截断，建议换一段更长的出镜素材，或把稿子改短。')
  })

  it.each([
    [{ status: 'SUCCESS', stage: 'done' }, 'show'],
    [{ status: 'FAILED', stage: 'retalking', task_ref: 't' }, 'show'],
    [{ status: 'RUNNING', stage: 'retalking', task_ref: 't' }, 'resume'],
    [{ stage: 'retalking' }, 'stale'],
    [{ stage: 'voicing' }, 'stale'],
    [{}, 'stale'],
  ])('history record %j -> %s', (rec, outcome) => expect(broadcastOutcome(rec)).toBe(outcome))

  it('a record whose run is going on in this window is only shown', () => {
    activeRuns.add(77)
    expect(broadcastOutcome({ id: 77, stage: 'voicing' })).toBe('show')
    activeRuns.delete(77)
  })
})

describe('broadcast page', () => {
  async function ready(path = '/hotspot/broadcast') {
    const page = await mountPage(HotspotBroadcast, path)
    const w = page.wrapper
    await w.find('.hs-script textarea').setValue('今天的热点是露营')
    await w.find('.hs-voice').trigger('click')
    await w.find('.hs-picker').trigger('click')
    await flushPromises()
    return page
  }

  beforeEach(() => {
    vi.mocked(uploadEphemeral).mockResolvedValue('https://tmp.example/a.mp4')
    vi.mocked(proxyTts).mockResolvedValue({ audio_url: 'https://tmp.example/a.wav' })
    vi.mocked(proxyRetalkSubmit).mockResolvedValue({ task_id: 'rt-1' })
  })

  it('a manual run: record created, then patched step by step to done', async () => {
    vi.mocked(proxyRetalkWait).mockResolvedValue('https://cdn.example/out.mp4')
    handler = (m, p, b) => {
      if (m === 'POST' && p === '/api/v1/hotspot/broadcasts') return { code: 0, data: { id: 5, ...b } }
      if (m === 'PATCH') return { code: 0, data: { id: 5, ...b } }
      return { items: [], total: 0 }
    }
    const { wrapper } = await ready()
    expect(wrapper.text()).toContain('主播.mp4（点击可重选）')
    await wrapper.find('.hs-produce').trigger('click')
    await flushPromises()
    const created = sent('POST', '/api/v1/hotspot/broadcasts')[0][1]
    expect(created).toMatchObject({ source_type: 'MANUAL', source_id: null, script: '今天的热点是露营', voice_name: '我的声音', anchor_name: '主播.mp4', anchor_video_url: 'https://tmp.example/a.mp4' })
    expect(sent('PATCH', '/api/v1/hotspot/broadcasts/5').map((c) => c[1])).toEqual([
      { stage: 'voicing' },
      { audio_url: 'https://tmp.example/a.wav' },
      { stage: 'retalking', task_ref: 'rt-1' },
      { status: 'SUCCESS', stage: 'done', video_url: 'https://cdn.example/out.mp4' },
    ])
    expect(vi.mocked(proxyTts)).toHaveBeenCalledWith({ text: '今天的热点是露营', voice: 'voice-123' })
    expect(wrapper.find('.hs-final').attributes('src')).toBe('https://cdn.example/out.mp4')
    wrapper.unmount()
  })

  it('a lip-sync failure after retalking patches only the status and the text', async () => {
    vi.mocked(proxyRetalkWait).mockRejectedValue(new Error('对口型合成失败：bad face'))
    handler = (m, p, b) => {
      if (m === 'POST' && p === '/api/v1/hotspot/broadcasts') return { id: 6, ...b }
      if (m === 'PATCH') return { id: 6, ...b }
      return { items: [], total: 0 }
    }
    const { wrapper } = await ready()
    await wrapper.find('.hs-produce').trigger('click')
    await flushPromises()
    const patches = sent('PATCH', '/api/v1/hotspot/broadcasts/6').map((c) => c[1])
    expect(patches.at(-1)).toEqual({ status: 'FAILED', error_message: '对口型合成失败：bad face' })
    expect(patches.at(-2)).toEqual({ stage: 'retalking', task_ref: 'rt-1' })
    expect(wrapper.find('.hs-failed').text()).toContain('bad face')
    wrapper.unmount()
  })

  it('opening a cut-off record from the history resumes its lip-sync and records the outcome', async () => {
    vi.mocked(proxyRetalkWait).mockResolvedValue('https://cdn.example/late.mp4')
    handler = (m, _p, b) => (m === 'PATCH' ? { id: 8, status: 'SUCCESS', ...b } : { items: [], total: 0 })
    const { wrapper } = await mountPage(HotspotBroadcast, '/hotspot/broadcast')
    await (wrapper.vm as any).openRecord({ id: 8, stage: 'retalking', task_ref: 'rt-8', status: 'RUNNING', script: '旧稿' })
    await flushPromises()
    expect(vi.mocked(proxyRetalkWait).mock.calls[0][0]).toBe('rt-8')
    expect(sent('PATCH', '/api/v1/hotspot/broadcasts/8')[0][1]).toEqual({ status: 'SUCCESS', stage: 'done', video_url: 'https://cdn.example/late.mp4' })
    expect((wrapper.find('.hs-script textarea').element as HTMLTextAreaElement).value).toBe('旧稿')
    wrapper.unmount()
  })
})

describe('history drawers', () => {
  const AWAY = '无法连接后端（http://127.0.0.1:9）：Could not connect to server'
  const SILENT = '无法连接后端（http://127.0.0.1:9）：服务器无应答：60 秒内没有收到任何回复'
  // page, its route, the history path, its failure title, its empty text, a row of a good answer
  const DRAWERS = [
    [HotspotRewrite, '/hotspot/rewrite', '/api/v1/hotspot/rewrite/tasks', '二创记录加载失败', '还没有二创记录。', { id: 1, source_title: '露营任务' }],
    [HotspotBroadcast, '/hotspot/broadcast', '/api/v1/hotspot/broadcasts', '口播记录加载失败', '还没有口播记录。', { id: 2, source_title: '露营口播' }],
  ] as const

  const drawer = () => document.querySelector('.el-drawer') as HTMLElement
  const panel = () => drawer().querySelector('[data-role="load-failure"]') as HTMLElement | null

  async function openDrawer(wrapper: any): Promise<void> {
    await wrapper.find('.hs-history').trigger('click')
    await flushPromises()
  }

  it.each(DRAWERS)('%#: backend away: a failure panel with the reason, never the empty text; 重试 reads again', async (page, path, listPath, title, emptyText, row) => {
    let answer: () => unknown = () => {
      throw new ApiError(AWAY, 0)
    }
    handler = (_m, p) => (p === listPath ? answer() : {})
    const { wrapper } = await mountPage(page, path)
    await openDrawer(wrapper)
    expect(panel()?.textContent).toContain(title)
    expect(panel()?.querySelector('.el-result__subtitle')?.textContent?.trim()).toBe(AWAY)
    expect(drawer().textContent).not.toContain(emptyText)

    answer = () => ({ code: 0, data: { items: [row], total: 1 } })
    ;(panel()!.querySelector('[data-action="retry"]') as HTMLElement).click()
    await flushPromises()
    expect(panel()).toBeNull()
    expect(drawer().textContent).toContain(row.source_title)
    expect(sent('GET', listPath)).toHaveLength(2)
    wrapper.unmount()
  })

  it.each(DRAWERS)('%#: no answer yet reads "加载中…", then its failure; a well answered empty list is empty', async (page, path, listPath, title, emptyText) => {
    let fail: (e: unknown) => void = () => {}
    handler = (_m, p) => (p === listPath ? new Promise((_r, reject) => (fail = reject)) : {})
    const { wrapper } = await mountPage(page, path)
    await openDrawer(wrapper)
    expect(drawer().textContent).toContain('加载中…')
    expect(drawer().textContent).not.toContain(emptyText)
    fail(new ApiError(SILENT, 0))
    await flushPromises()
    expect(panel()?.textContent).toContain(title)
    expect(drawer().textContent).toContain(SILENT)
    wrapper.unmount()

    document.body.innerHTML = ''
    handler = (_m, p) => (p === listPath ? { code: 0, data: { items: [], total: 0 } } : {})
    const again = await mountPage(page, path)
    await openDrawer(again.wrapper)
    expect(drawer().textContent).toContain(emptyText)
    expect(panel()).toBeNull()
    again.wrapper.unmount()
  })

  it('a failed reload keeps the records read before', async () => {
    let fails = false
    handler = (_m, p) => {
      if (p !== '/api/v1/hotspot/broadcasts') return {}
      if (fails) throw new ApiError(AWAY, 0)
      return { items: [{ id: 3, source_title: '早先的口播' }], total: 1 }
    }
    const { wrapper } = await mountPage(HotspotBroadcast, '/hotspot/broadcast')
    fails = true
    await (wrapper.vm as any).openRecord({ id: 3, stage: 'voicing', status: 'RUNNING' }) // a stale run: marked failed, list read again
    await flushPromises()
    await openDrawer(wrapper)
    expect(drawer().textContent).toContain('早先的口播')
    expect(panel()).toBeNull()
    wrapper.unmount()
  })
})

describe('back links', () => {
  it.each([
    [HotspotRewrite, '/hotspot/rewrite?sourceId=3', '回热点', '/hotspot'],
    [HotspotBroadcast, '/hotspot/broadcast?sourceId=3', '返回', null],
  ])('%#: the back link reads its text and goes where it says (null: back in the history)', async (page, path, text, end) => {
    handler = () => ({ items: [], total: 0 })
    const { router, wrapper } = await mountPage(page, path)
    const back = vi.spyOn(router, 'back').mockImplementation(() => undefined)
    const link = wrapper.find('[data-action="back"]')
    expect(link.text()).toBe(text)
    await link.trigger('click')
    if (end === null) expect(back).toHaveBeenCalledTimes(1)
    else {
      await vi.waitFor(() => expect(router.currentRoute.value.path).toBe(end))
      expect(back).not.toHaveBeenCalled()
    }
    wrapper.unmount()
  })
})
