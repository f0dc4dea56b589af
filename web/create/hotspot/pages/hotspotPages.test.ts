import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import ElementPlus, { ElMessage } from 'element-plus'
import { defineComponent, h } from 'vue'

vi.mock('@/shell/api', async (orig) => ({ ...(await orig<any>()), backendRequest: vi.fn(), openExternal: vi.fn() }))
import { ApiError, backendRequest } from '@/shell/api'
import Hotspot from './Hotspot.vue'
import HotspotTopic from './HotspotTopic.vue'
import HotspotContent from './HotspotContent.vue'
import { CLAMPED_TEXT_CAP } from '@/create/common/textCut'

const request = vi.mocked(backendRequest)
const Blank = defineComponent({ render: () => h('div') })

type Handler = (method: string, path: string, body?: any, query?: any) => unknown
let handler: Handler

function env(path: string) {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/hotspot', component: Hotspot },
      { path: '/hotspot/topic/:id', component: HotspotTopic },
      { path: '/hotspot/content/:id', component: HotspotContent },
      { path: '/hotspot/rewrite', component: Blank },
      { path: '/hotspot/broadcast', component: Blank },
    ],
  })
  return router
}

async function mountAt(path: string): Promise<{ router: Router; wrapper: ReturnType<typeof mount> }> {
  const router = env(path)
  await router.push(path)
  await router.isReady()
  const App = defineComponent({ render: () => h('div', [h((router.currentRoute.value.matched[0].components as any).default)]) })
  const wrapper = mount(App, { global: { plugins: [router, ElementPlus] }, attachTo: document.body })
  await flushPromises()
  return { router, wrapper }
}

// Every message the pages showed, whatever kind (they vanish from the page after a while).
const messageSpies = (['success', 'warning', 'error', 'info'] as const).map((k) => vi.spyOn(ElMessage, k))
function shownMessages(): string[] {
  return messageSpies.flatMap((s) => s.mock.calls.map((c) => (typeof c[0] === 'string' ? c[0] : String((c[0] as any)?.message))))
}

function calls(path: string) {
  return request.mock.calls.filter((c) => c[1] === path)
}

beforeEach(() => {
  messageSpies.forEach((s) => s.mockClear())
  request.mockReset()
  request.mockImplementation(async (m, p, b, q) => handler(m, p, b, q) as any)
  document.body.innerHTML = ''
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' })
})
afterEach(() => vi.useRealTimers())

describe('list page', () => {
  it('loads topics on mount, the contents tab once, and not the topics again', async () => {
    handler = (_m, p) => {
      if (p.endsWith('/meta')) return { code: 0, data: { enabled: true, platforms: [{ value: 'DOUYIN', label: '抖音' }] } }
      if (p.endsWith('/topics')) return { code: 0, data: { items: [{ id: 1, topic_name: '猫咪', hot_score: 91.26, growth_1h: 15000, platforms: [{ platform: 'DOUYIN', label: '抖音', count: 3 }] }], total: 1 } }
      if (p.endsWith('/contents')) return { items: [{ id: 9, title: '', platform_label: '抖音', like_count: 12345 }], total: 1 }
      return {}
    }
    const { wrapper } = await mountAt('/hotspot')
    expect(wrapper.text()).toContain('猫咪')
    expect(wrapper.text()).toContain('91.3')
    expect(wrapper.text()).toContain('+1.5万')
    expect(wrapper.text()).toContain('专题摘要生成中…')
    expect(calls('/api/v1/hotspot/topics')).toHaveLength(1)
    expect(calls('/api/v1/hotspot/topics')[0][3]).toMatchObject({ pageSize: 12, platform: 'ALL', timeRange: '24H' })

    const tabs = wrapper.findAll('.el-tabs__item')
    await tabs[1].trigger('click')
    await flushPromises()
    expect(calls('/api/v1/hotspot/contents')).toHaveLength(1)
    expect(wrapper.text()).toContain('（无标题）')
    expect(wrapper.text()).toContain('1.2万')
    await tabs[0].trigger('click')
    await flushPromises()
    expect(calls('/api/v1/hotspot/topics')).toHaveLength(1)
    wrapper.unmount()
  })

  it('503 shows the switched-off box without a message; other failures show their text', async () => {
    handler = (_m, p) => {
      if (p.endsWith('/meta')) return { enabled: true }
      throw new ApiError('服务不可用', 503)
    }
    const { wrapper } = await mountAt('/hotspot')
    expect(wrapper.find('.hs-disabled').text()).toContain('热点工作台尚未开启')
    expect(shownMessages()).toEqual([])
    wrapper.unmount()
  })

  it('another failure keeps the heading and shows the failure panel; 重试 loads the list', async () => {
    let fail = true
    handler = (_m, p) => {
      if (p.endsWith('/meta')) return {}
      if (fail) throw new ApiError('请求失败（HTTP 502）', 502)
      return { items: [{ id: 1, topic_name: '猫咪' }], total: 1 }
    }
    const { wrapper } = await mountAt('/hotspot')
    expect(wrapper.find('h1').text()).toBe('热点工作台')
    expect(wrapper.find('[data-role="load-failure"]').text()).toContain('请求失败（HTTP 502）')
    expect(shownMessages()).toContain('请求失败（HTTP 502）')
    fail = false
    await wrapper.find('[data-role="load-failure"] [data-action="retry"]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-role="load-failure"]').exists()).toBe(false)
    expect(wrapper.text()).toContain('猫咪')
    wrapper.unmount()
  })

  it('a slower earlier load never overwrites a later one', async () => {
    const resolvers: Array<(v: unknown) => void> = []
    handler = (_m, p, _b, q) => {
      if (p.endsWith('/meta')) return {}
      if (q?.keyword === 'old' || resolvers.length === 0) return new Promise((r) => resolvers.push(r))
      return { items: [{ id: 2, topic_name: '新的' }], total: 1 }
    }
    const { wrapper } = await mountAt('/hotspot')
    // the mount load is pending; a keyword reload answers at once
    const vm = wrapper.findComponent(Hotspot).vm as any
    vm.reload()
    await flushPromises()
    expect(wrapper.text()).toContain('新的')
    resolvers[0]({ items: [{ id: 1, topic_name: '旧的' }], total: 1 })
    await flushPromises()
    expect(wrapper.text()).toContain('新的')
    expect(wrapper.text()).not.toContain('旧的')
    wrapper.unmount()
  })

  it('the 5-minute refresh skips a hidden page', async () => {
    vi.useFakeTimers()
    handler = (_m, p) => (p.endsWith('/meta') ? {} : { items: [], total: 0 })
    const { wrapper } = await mountAt('/hotspot')
    expect(calls('/api/v1/hotspot/topics')).toHaveLength(1)
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' })
    await vi.advanceTimersByTimeAsync(300_000)
    expect(calls('/api/v1/hotspot/topics')).toHaveLength(1)
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' })
    await vi.advanceTimersByTimeAsync(300_000)
    expect(calls('/api/v1/hotspot/topics')).toHaveLength(2)
    wrapper.unmount()
    await vi.advanceTimersByTimeAsync(600_000)
    expect(calls('/api/v1/hotspot/topics')).toHaveLength(2)
  })

  it.each([
    [true, '已导入，正在持续跟踪该内容的热度'],
    [false, '该内容已在库中，已更新最新数据'],
  ])('import created=%s says so and opens the item', async (created, text) => {
    handler = (_m, p, b) => {
      if (p.endsWith('/contents/import')) return { code: 0, data: { created, content: { id: 42 } } }
      if (p.endsWith('/meta')) return {}
      return { items: [], total: 0 }
    }
    const { router, wrapper } = await mountAt('/hotspot')
    await wrapper.find('.hs-import').trigger('click')
    await flushPromises()
    const submit = document.querySelector('.hs-import-submit') as HTMLButtonElement
    submit.click()
    await flushPromises()
    expect(shownMessages()).toContain('请粘贴内容链接')
    const area = document.querySelector('.hs-import-url textarea') as HTMLTextAreaElement
    area.value = '  https://v.example/abc  '
    area.dispatchEvent(new Event('input'))
    await flushPromises()
    submit.click()
    await flushPromises()
    expect(calls('/api/v1/hotspot/contents/import')[0][2]).toEqual({ url: 'https://v.example/abc', extract_text: false })
    expect(shownMessages()).toContain(text)
    expect(router.currentRoute.value.fullPath).toBe('/hotspot/content/42')
    wrapper.unmount()
  })
})

describe('detail pages', () => {
  it('a route id that is not an integer shows the failure panel and sends nothing', async () => {
    handler = () => ({})
    const a = await mountAt('/hotspot/topic/abc')
    expect(a.wrapper.text()).toContain('专题加载失败')
    expect(a.wrapper.find('[data-role="load-failure"] [data-action="retry"]').exists()).toBe(false)
    a.wrapper.unmount()
    const b = await mountAt('/hotspot/content/1.5')
    expect(b.wrapper.text()).toContain('内容加载失败')
    expect(request).not.toHaveBeenCalled()
    b.wrapper.unmount()
  })

  it('topic page: failure panel with retry, then the topic with its distribution', async () => {
    let fail = true
    handler = (_m, p) => {
      if (p === '/api/v1/hotspot/topics/7') {
        if (fail) throw new ApiError('专题不存在', 404)
        return {
          code: 0,
          data: {
            topic: { id: 7, topic_name: '露营', platform_count: 2, content_count: 5 },
            trend: [{ bucket: '2026-12-17T08:00:00', hot_score: 10, content_count: 2 }, { bucket: '2026-12-17T09:00:00', hot_score: 20, content_count: 5 }],
            platform_distribution: [{ platform: 'DOUYIN', label: '抖音', count: 4 }, { platform: 'KS', label: '快手', count: 1 }],
            top_contents: [{ platform: 'DOUYIN', hot_score: 80 }, { platform: 'DOUYIN', hot_score: 92.04 }],
          },
        }
      }
      return { items: [], total: 0 }
    }
    const { router, wrapper } = await mountAt('/hotspot/topic/7')
    expect(wrapper.text()).toContain('专题加载失败')
    expect(wrapper.text()).toContain('专题不存在')
    // The back link and the panel's own button both lead to the topic list, in the same words.
    expect(wrapper.find('[data-action="back"]').text()).toBe('返回专题列表')
    expect(wrapper.find('[data-role="load-failure"]').text()).toContain('返回专题列表')
    fail = false
    await wrapper.find('[data-role="load-failure"] [data-action="retry"]').trigger('click')
    await flushPromises()
    expect(wrapper.text()).toContain('露营')
    expect(wrapper.text()).toContain('2 个平台')
    expect(wrapper.text()).toContain('最高 92.0 分')
    expect(wrapper.text()).toContain('最高 — 分')
    const bars = wrapper.findAll('.hs-bar div').map((d) => d.attributes('style'))
    expect(bars).toEqual(['width: 100%;', 'width: 25%;'])
    expect(wrapper.text()).toContain('09:00')
    expect(wrapper.text()).toContain('5 条')
    await wrapper.find('[data-action="back"]').trigger('click')
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/hotspot'))
    wrapper.unmount()
  })

  it('content page: hidden metric box, and the 8 s refresh only while an extraction runs', async () => {
    vi.useFakeTimers()
    let status = 'RUNNING'
    handler = (_m, p) => {
      if (p === '/api/v1/hotspot/contents/3') {
        return { content: { id: 3, title: 'T', canonical_url: 'https://x.example/3' }, texts: [{ text_type: 'ASR', status, clean_text: status === 'SUCCESS' ? '转写文本' : '' }] }
      }
      if (p === '/api/v1/hotspot/contents/3/metrics') {
        return { metrics: [{ bucket: '2026-12-17T08:00', like_count: 1, view_count: null }, { bucket: '2026-12-17T09:00', like_count: 4, view_count: null }], scores: [] }
      }
      return {}
    }
    const { wrapper } = await mountAt('/hotspot/content/3')
    expect(wrapper.text()).toContain('提取中')
    expect(wrapper.text()).toContain('处理中，稍候自动刷新…')
    expect(wrapper.find('.hs-metric-hidden').exists()).toBe(false)
    const vm = wrapper.findComponent(HotspotContent).vm as any
    ;(vm.$ as any).setupState.metricKey = 'view_count'
    await flushPromises()
    expect(wrapper.find('.hs-metric-hidden').text()).toContain('该平台未公开这项指标')

    status = 'SUCCESS'
    await vi.advanceTimersByTimeAsync(8000)
    expect(calls('/api/v1/hotspot/contents/3')).toHaveLength(2)
    expect(wrapper.text()).toContain('转写文本')
    await vi.advanceTimersByTimeAsync(24000)
    expect(calls('/api/v1/hotspot/contents/3')).toHaveLength(2)
    wrapper.unmount()
  })
})

describe('hostile answers', () => {
  // The fake backend's hostile answers: nulls, texts, numbers and objects whose toString is not
  // a function in every list, fields of the wrong type, over-long texts and HTML pages.
  let hostile: Record<string, { json?: unknown; html?: string }>
  let vueErrors: string[]
  beforeEach(async () => {
    const { hostileAnswers } = await import('@/test/fake-backend/hostile.mjs')
    hostile = hostileAnswers()
    handler = (m, p) => {
      const a = hostile[`${m} ${p}`]
      return a ? (a.json ?? a.html) : {}
    }
    vueErrors = []
    vi.spyOn(console, 'warn').mockImplementation((...args: unknown[]) => {
      const text = args.map((a) => (typeof a === 'string' ? a : '')).join(' ')
      if (text.includes('Unhandled error')) vueErrors.push(text)
    })
  })
  afterEach(() => vi.mocked(console.warn).mockRestore())

  it.each([
    ['/hotspot', '热点工作台', ['城市露营新玩法', '88.4', '抖音 1']],
    ['/hotspot/topic/1', '（无标题）', ['08:00', '↑ 20 区间变化', '抖音', '露营']],
    ['/hotspot/content/11', '（无标题）', ['口播文本（ASR）', '长长长', '城市露营新玩法', '要点']],
  ])('%s keeps its heading and shows the well-formed entries', async (path, heading, texts) => {
    const { wrapper } = await mountAt(path)
    await flushPromises()
    expect(wrapper.find('h1').text()).toBe(heading)
    for (const t of texts) expect(wrapper.text()).toContain(t)
    expect(wrapper.text()).not.toContain('[object Object]')
    expect(wrapper.text()).not.toContain('toString')
    expect(vueErrors).toEqual([])
    wrapper.unmount()
  })

  it('the stage filter reads "全部阶段" while it is chosen; the meta keeps only options with a value', async () => {
    const { wrapper } = await mountAt('/hotspot')
    const box = wrapper.find('.hs-f-stage')
    expect(box.find('.el-select__placeholder').text()).toBe('全部阶段')
    expect(box.find('.el-select__placeholder').classes()).not.toContain('is-transparent')
    const vm = wrapper.findComponent(Hotspot).vm as any
    expect((vm.$ as any).setupState.platforms).toEqual([
      { value: 'DOUYIN', label: 'DOUYIN' },
      { value: 'XHS', label: '小红书' },
    ])
    wrapper.unmount()
  })
})

describe('long words', () => {
  // A clamped box lays out all the text it holds, so it is given no more than it can show; its
  // title keeps the whole text.
  const WORD = 'W'.repeat(100000)

  it.each([
    ['/hotspot', ['.hs-card-name', '.hs-card-summary']],
    ['/hotspot/topic/1', ['h1.hs-title', '.hs-summary', '.hs-row-title', '.hs-content-table .qv-clamp[style*="--qv-lines: 1"]']],
    ['/hotspot/content/11', ['h1.hs-title', '.hs-desc']],
  ])('%s cuts the long word in its clamped boxes, not in their titles', async (path, boxes) => {
    const topic = { id: 1, topic_name: WORD, topic_summary: WORD }
    const content = { id: 11, title: WORD, author_name: WORD, description: WORD }
    handler = (_m, p) => {
      if (p.endsWith('/meta')) return { code: 0, data: { enabled: true } }
      if (p.endsWith('/topics')) return { code: 0, data: { items: [topic], total: 1 } }
      if (p.endsWith('/topics/1')) return { code: 0, data: { topic } }
      if (p.endsWith('/topics/1/contents')) return { code: 0, data: { items: [content], total: 1 } }
      if (p.endsWith('/contents/11')) return { code: 0, data: { content } }
      return {}
    }
    const { wrapper } = await mountAt(path)
    await flushPromises()
    for (const css of boxes) {
      const box = wrapper.find(css)
      expect(box.exists(), css).toBe(true)
      expect(box.text().replace(/^@/, ''), css).toBe(WORD.slice(0, CLAMPED_TEXT_CAP))
      expect(box.attributes('title'), css).toBe(WORD)
    }
    wrapper.unmount()
  })
})
