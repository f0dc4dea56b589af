// The lists the creation pages load on opening (digital-human materials and voices, the rewrite
// page's source videos, the ad studio's templates) against a backend that is away: an error
// answer at once, or no answer until the shell gives up. While no answer has come the page does
// not claim an empty list; a failure leaves a panel with its reason and a retry that reads again.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ElementPlus, { ElMessage } from 'element-plus'
import { createMemoryHistory, createRouter } from 'vue-router'

vi.mock('@/shell/native', () => import('@/test/native-fake'))
// Each list read is answered when and how the test says; other reads answer nothing in particular.
const answers = vi.hoisted(() => ({ byPath: new Map<string, () => Promise<unknown>>(), reads: [] as string[] }))
vi.mock('@/shell/api', async (importOriginal) => {
  const real = await importOriginal<typeof import('@/shell/api')>()
  return {
    ...real,
    backend: {
      ...real.backend,
      get: (path: string) => {
        answers.reads.push(path)
        return answers.byPath.get(path)?.() ?? Promise.resolve({})
      },
    },
  }
})

import { ApiError } from '@/shell/api'
import DigitalHuman from './DigitalHuman.vue'
import ScriptAssist from '@/create/rewrite/ScriptAssist.vue'
import AdStudio from '@/create/ads/AdStudio.vue'

const AWAY = '无法连接后端（http://127.0.0.1:9）：Could not connect to server'
const SILENT = '无法连接后端（http://127.0.0.1:9）：服务器无应答：60 秒内没有收到任何回复'

/** An answer the test settles by hand (no answer until then). */
function held() {
  let settle!: { resolve: (v: unknown) => void; reject: (e: unknown) => void }
  const promise = new Promise((resolve, reject) => (settle = { resolve, reject }))
  return { read: () => promise, ...settle }
}

const away = () => Promise.reject(new ApiError(AWAY, 0))

interface Case {
  name: string
  mountPage: () => VueWrapper
  /** The list's path and a good answer holding one entry. */
  path: string
  good: unknown
  /** The failure panel's title, the entry's text once read, the text of an empty list. */
  title: string
  entry: string
  emptyText: string | null
  /** Other reads the page makes before or beside the list. */
  also?: Record<string, unknown>
}

const router = () => {
  const r = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div />' } }] })
  void r.push('/')
  return r
}

const CASES: Case[] = [
  {
    name: 'digital-human materials and voices',
    mountPage: () => mount(DigitalHuman, { global: { plugins: [ElementPlus, router()] }, attachTo: document.body }),
    path: '/api/dh/sources',
    good: { assets: {}, voices: [], preset_voices: [{ voice_id: 'p1', name: '系统女声' }] },
    title: '素材和音色加载失败',
    entry: '系统女声',
    emptyText: null,
  },
  {
    name: 'rewrite source videos',
    mountPage: () =>
      mount(ScriptAssist, { props: { drawer: 'video', script: '' }, global: { plugins: [ElementPlus] }, attachTo: document.body }),
    path: '/api/video-rewrite/assets',
    good: { rows: [{ id: 'a1', filename: '探店.mp4', duration: 12 }] },
    title: '源视频列表加载失败',
    entry: '探店.mp4 · 12s',
    emptyText: null,
  },
  {
    name: 'ad templates',
    mountPage: () => mount(AdStudio, { global: { plugins: [ElementPlus, router()] }, attachTo: document.body }),
    path: '/api/ads/templates',
    good: { templates: [{ id: 11, style_name: '冬季保暖痛点', industry_name: '家居家纺' }] },
    title: '样板加载失败',
    entry: '冬季保暖痛点',
    emptyText: '该行业暂无上架样板',
    also: { '/api/ads/industries': { industries: [{ id: 1, name: '家居家纺' }] } },
  },
]

let wrapper: VueWrapper | undefined
const errorToasts = vi.spyOn(ElMessage, 'error')

beforeEach(() => {
  answers.byPath.clear()
  answers.reads.length = 0
  errorToasts.mockClear()
  localStorage.clear()
  localStorage.setItem('vt_token', 'tk')
  localStorage.setItem('vt_key_mode', 'official')
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
})

function prepare(c: Case, list: () => Promise<unknown>): void {
  for (const [path, value] of Object.entries(c.also ?? {})) answers.byPath.set(path, () => Promise.resolve(value))
  answers.byPath.set(c.path, list)
}

const panel = () => document.querySelector('[data-role="load-failure"]') as HTMLElement | null
const pageText = () => document.body.textContent ?? ''
/** What the list shows of its entries: the options of a select are in its popper, so their labels count too. */
const entryShown = (c: Case) =>
  pageText().includes(c.entry) || [...document.querySelectorAll('.el-select-dropdown__item')].some((o) => o.textContent?.includes(c.entry))

describe.each(CASES)('$name', (c) => {
  it('an error answer: a lasting panel with the reason (not the empty text), and 重试 reads the list again', async () => {
    let list: () => Promise<unknown> = away
    prepare(c, () => list())
    wrapper = c.mountPage()
    await vi.waitFor(() => expect(panel()).not.toBeNull(), { timeout: 10000 })
    expect(panel()!.textContent).toContain(c.title)
    expect(panel()!.querySelector('.el-result__subtitle')?.textContent?.trim()).toBe(AWAY)
    if (c.emptyText) expect(pageText()).not.toContain(c.emptyText)
    // The heading or the drawer's own line stays beside the panel.
    expect(wrapper.text().length).toBeGreaterThan(panel()!.textContent!.length)

    list = () => Promise.resolve(c.good)
    const before = answers.reads.filter((p) => p === c.path).length
    ;(panel()!.querySelector('[data-action="retry"]') as HTMLElement).click()
    await vi.waitFor(() => expect(panel()).toBeNull())
    await flushPromises()
    expect(answers.reads.filter((p) => p === c.path)).toHaveLength(before + 1)
    await vi.waitFor(() => expect(entryShown(c)).toBe(true))
  })

  it('no answer yet: neither the empty text nor a failure; when the shell gives up, the panel', async () => {
    const answer = held()
    prepare(c, answer.read)
    wrapper = c.mountPage()
    await vi.waitFor(() => expect(answers.reads).toContain(c.path), { timeout: 10000 })
    await flushPromises()
    expect(panel()).toBeNull()
    if (c.emptyText) expect(pageText()).not.toContain(c.emptyText)
    answer.reject(new ApiError(SILENT, 0))
    await vi.waitFor(() => expect(panel()?.textContent).toContain(SILENT))
    expect(errorToasts.mock.calls.map((a) => a[0]).filter((t) => t === SILENT).length).toBeLessThanOrEqual(1)
  })
})

describe('ad studio', () => {
  it('a failed reload keeps the tiles under a warning; the reload button is labelled', async () => {
    let list: () => Promise<unknown> = () => Promise.resolve(CASES[2].good)
    prepare(CASES[2], () => list())
    wrapper = CASES[2].mountPage()
    await vi.waitFor(() => expect(wrapper!.findAll('[data-template]')).toHaveLength(1), { timeout: 10000 })
    const reload = wrapper.find('[data-action="reload"]')
    expect(reload.text()).toBe('刷新')
    list = away
    await reload.trigger('click')
    await vi.waitFor(() => expect(wrapper!.find('.el-alert').exists()).toBe(true))
    expect(wrapper.find('.el-alert').text()).toContain(AWAY)
    expect(wrapper.findAll('[data-template]')).toHaveLength(1)
    expect(panel()).toBeNull()
  })

  it('a catalogue that is really empty says so, without a failure', async () => {
    prepare(CASES[2], () => Promise.resolve({ templates: [] }))
    wrapper = CASES[2].mountPage()
    await vi.waitFor(() => expect(wrapper!.text()).toContain('该行业暂无上架样板，可不选样板直接生成（按行业通用节奏）。'), { timeout: 10000 })
    expect(panel()).toBeNull()
  })
})
