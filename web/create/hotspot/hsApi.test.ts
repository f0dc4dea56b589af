import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'

vi.mock('@/shell/api', () => ({ backendRequest: vi.fn() }))
import { backendRequest } from '@/shell/api'
import { fmtChange, fmtCount, fmtScore, fmtTime, hsApi, routeId, stageInfo, unwrapEnvelope } from './hsApi'
import { chartGeometry, NOT_ENOUGH_NOTE } from './trendChart'
import HsTrendChart from './HsTrendChart.vue'

const request = vi.mocked(backendRequest)

describe('envelope', () => {
  it.each([
    [{ code: 0, data: { a: 1 } }, { a: 1 }],
    [{ code: 500, data: null }, null],
    [{ data: { a: 1 } }, { data: { a: 1 } }],
    [{ items: [], total: 0 }, { items: [], total: 0 }],
    [[1, 2], [1, 2]],
    ['text', 'text'],
  ])('%j unwraps to %j', (answer, expected) => {
    expect(unwrapEnvelope(answer)).toEqual(expected)
  })
})

describe('formats', () => {
  it.each([
    [9999, '9999'],
    [12345, '1.2万'],
    [123456789, '1.2亿'],
    [-15000, '-1.5万'],
    [12.6, '13'],
    [undefined, '—'],
    [null, '—'],
    [Number.NaN, '—'],
    [Infinity, '—'],
  ])('count %s -> %s', (v, text) => expect(fmtCount(v)).toBe(text))

  it.each([
    [15000, '+1.5万'],
    [-3, '-3'],
    [0, '0'],
    [undefined, '—'],
  ])('change %s -> %s', (v, text) => expect(fmtChange(v)).toBe(text))

  it('score and time', () => {
    expect(fmtScore(87.25)).toBe('87.3')
    expect(fmtScore(undefined)).toBe('—')
    expect(fmtTime('2026-12-17T09:30:12.123Z')).toBe('2026-12-17 09:30')
    expect(fmtTime(undefined)).toBe('—')
  })

  it('stage table and unknown values', () => {
    expect(stageInfo('EXPLODING')).toEqual({ style: 'danger', label: '爆发' })
    expect(stageInfo('PEAK')).toEqual({ style: 'primary', label: '高峰' })
    expect(stageInfo('WHATEVER')).toEqual({ style: 'info', label: 'WHATEVER' })
    expect(stageInfo('')).toEqual({ style: 'info', label: '未知' })
    expect(stageInfo('toString')).toEqual({ style: 'info', label: 'toString' })
  })
})

describe('route ids', () => {
  it.each([
    ['5', 5],
    [['7'], 7],
    ['0', null],
    ['-1', null],
    ['1.5', null],
    ['5abc', null],
    ['../x', null],
    ['', null],
    [undefined, null],
    ['99999999999999999999', null],
  ])('%j -> %s', (v, id) => expect(routeId(v)).toBe(id))
})

describe('hsApi requests', () => {
  beforeEach(() => {
    request.mockReset()
    request.mockResolvedValue({ code: 0, data: { items: [], total: 0 } })
  })

  it('list defaults go into the query in order', async () => {
    await expect(hsApi.listTopics()).resolves.toEqual({ items: [], total: 0 })
    expect(request).toHaveBeenLastCalledWith(
      'GET',
      '/api/v1/hotspot/topics',
      undefined,
      { platform: 'ALL', trendStage: '', timeRange: '24H', keyword: '', page: 1, pageSize: 12 },
      // the page's list, in its envelope or bare, cut to four pages
      { keepFirst: [{ path: ['data', 'items'], max: 48 }, { path: ['items'], max: 48 }] },
    )
    await hsApi.listContents({ keyword: '猫' })
    const q = request.mock.lastCall![3] as Record<string, unknown>
    expect(Object.keys(q)).toEqual(['platform', 'trendStage', 'timeRange', 'keyword', 'sort', 'page', 'pageSize'])
    expect(q).toMatchObject({ keyword: '猫', sort: 'HOT_SCORE', pageSize: 20 })
    await hsApi.topicContents(3)
    expect(request.mock.lastCall![3]).toEqual({ platform: '', sort: 'HOT_SCORE', page: 1, pageSize: 20 })
    await hsApi.listRewriteTasks()
    expect(request.mock.lastCall![3]).toEqual({ page: 1, pageSize: 30 })
  })

  it('bodies and their defaults', async () => {
    await hsApi.importContent('https://v.example/1')
    expect(request).toHaveBeenLastCalledWith('POST', '/api/v1/hotspot/contents/import', { url: 'https://v.example/1', extract_text: false }, undefined)
    await hsApi.extractTexts(4)
    expect(request.mock.lastCall![2]).toEqual({ extract_asr: true, extract_ocr: false, force: false })
    await hsApi.extractTexts(4, { extract_ocr: true })
    expect(request.mock.lastCall![2]).toEqual({ extract_asr: true, extract_ocr: true, force: false })
    await hsApi.refreshTopicSummary(9)
    expect(request.mock.lastCall!.slice(0, 3)).toEqual(['POST', '/api/v1/hotspot/topics/9/refresh-summary', {}])
    await hsApi.analyzeContent(2, true)
    expect(request.mock.lastCall![1]).toBe('/api/v1/hotspot/contents/2/analyze?force=true')
    await hsApi.saveResult(11, '正文')
    expect(request.mock.lastCall!.slice(0, 3)).toEqual(['PUT', '/api/v1/hotspot/rewrite/results/11', { content: '正文', selected: false }])
    await hsApi.updateBroadcast(3, { stage: 'voicing' })
    expect(request.mock.lastCall!.slice(0, 3)).toEqual(['PATCH', '/api/v1/hotspot/broadcasts/3', { stage: 'voicing' }])
  })

  it('ids are encoded into a single path segment', async () => {
    request.mockResolvedValueOnce({ code: 0, data: { content: { id: 1 } } })
    await hsApi.content('1/../../admin?x=1')
    expect(request.mock.lastCall![1]).toBe('/api/v1/hotspot/contents/1%2F..%2F..%2Fadmin%3Fx%3D1')
  })
})

describe('answers that are not the list or record asked for', () => {
  // What a failed service sends with status 200; in the envelope or bare.
  const WRONG: Array<[string, unknown]> = [
    ['a maintenance page', '<html>系统维护中</html>'],
    ['null', null],
    ['a text', '系统维护中'],
    ['a number', 42],
    ['{data: null}', { data: null }],
    ['an envelope holding null', { code: 0, data: null }],
    ['an envelope holding a text', { code: 503, data: '系统维护中' }],
  ]
  const LISTS: Array<[string, () => Promise<unknown>, string]> = [
    ['topics', () => hsApi.listTopics(), '专题列表'],
    ['contents', () => hsApi.listContents(), '内容列表'],
    ['topic contents', () => hsApi.topicContents(3), '专题内容列表'],
    ['rewrite tasks', () => hsApi.listRewriteTasks(), '二创记录'],
    ['broadcasts', () => hsApi.listBroadcasts(), '口播记录'],
    ['topic detail', () => hsApi.topic(3), '专题详情'],
    ['content detail', () => hsApi.content(3), '内容详情'],
  ]
  it.each(LISTS)('%s: each wrong answer fails naming what could not be read', async (_name, load, what) => {
    for (const [shape, answer] of WRONG) {
      request.mockReset()
      request.mockResolvedValue(answer)
      await expect(load(), shape).rejects.toThrow(`服务器返回的${what}无法读取`)
    }
  })

  it('an empty list in the envelope or bare is an empty page', async () => {
    request.mockReset()
    request.mockResolvedValueOnce({ code: 0, data: { items: [], total: 0 } }).mockResolvedValueOnce({ items: [] })
    await expect(hsApi.listTopics()).resolves.toEqual({ items: [], total: 0 })
    await expect(hsApi.listBroadcasts()).resolves.toEqual({ items: [], total: 0 })
  })
})

describe('trend chart geometry', () => {
  const pts = (...vs: Array<number | undefined>) => vs.map((value, i) => ({ label: `L${i}`, value }))

  it('fewer than two valid points: only the note', () => {
    expect(chartGeometry(pts(5)).enough).toBe(false)
    expect(chartGeometry(pts(undefined, 5, undefined)).enough).toBe(false)
    const w = mount(HsTrendChart, { props: { points: pts(5) } })
    expect(w.text()).toBe(NOT_ENOUGH_NOTE.trim())
    expect(w.find('svg').exists()).toBe(false)
  })

  it('two equal values draw a flat line in the middle', () => {
    const g = chartGeometry(pts(3, 3), 160)
    // h = 126; the middle of the drawing is 12 + 63 = 75
    expect(g.runs).toEqual(['8.0,75.0 712.0,75.0'])
    expect(g.change).toEqual({ dir: 'flat', text: '0' })
  })

  it('positions follow the padded range', () => {
    const g = chartGeometry(pts(0, 10), 160)
    // range 0..10 widened by 1.2 each side: 0 -> y = 12 + 126 - 1.2/12.4*126
    expect(g.dots[0].y).toBeCloseTo(12 + 126 - (1.2 / 12.4) * 126, 6)
    expect(g.dots[1].y).toBeCloseTo(12 + 126 - (11.2 / 12.4) * 126, 6)
    expect(g.current).toBe('10')
    expect(g.change).toEqual({ dir: 'up', text: '10' })
  })

  it('a gap splits the line into runs while the area stays closed over all points', () => {
    const g = chartGeometry(pts(1, 2, undefined, 4, 5))
    expect(g.runs).toHaveLength(2)
    expect(g.dots).toHaveLength(4)
    expect(g.area.startsWith('M8.0,138.0 L8.0')).toBe(true)
    expect(g.area.endsWith('L712.0,138.0 Z')).toBe(true)
  })

  it.each([
    [3, ['L0', 'L1', 'L2'], ['start', 'middle', 'end']],
    [2, ['L0', 'L1'], ['start', 'end']],
    [5, ['L0', 'L2', 'L4'], ['start', 'middle', 'end']],
  ])('%i points label indexes %j', (n, labels, anchors) => {
    const g = chartGeometry(pts(...Array.from({ length: n }, (_, i) => i)))
    expect(g.labels.map((l) => l.text)).toEqual(labels)
    expect(g.labels.map((l) => l.anchor)).toEqual(anchors)
  })

  it('the component draws the heading with unit and a falling change', () => {
    const w = mount(HsTrendChart, { props: { points: pts(10, 4), unit: ' 分' } })
    expect(w.find('.hs-chart-current').text()).toBe('4 分')
    expect(w.find('.hs-chart-change').text()).toBe('↓ 6 区间变化')
    expect(w.findAll('polyline')).toHaveLength(1)
    expect(w.findAll('circle')).toHaveLength(2)
    const ids = w.findAll('linearGradient').map((g) => g.attributes('id'))
    const other = mount(HsTrendChart, { props: { points: pts(1, 2) } })
    expect(other.findAll('linearGradient').map((g) => g.attributes('id'))).not.toEqual(ids)
  })
})

afterEach(() => vi.clearAllMocks())
