import 'fake-indexeddb/auto'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { native } from '@/test/native-fake'
import { saveKey, forgetMasterKeyForTests } from '@/create/keys/keyVault'
import { setKeyMode } from '@/create/keys/keyMode'
import {
  HISTORY_KEY,
  addGenRecord,
  clearPendingTask,
  forgetFollowedPendingForTests,
  formatGenTime,
  isExpired,
  listGenRecords,
  loadPendingTask,
  removeGenRecord,
  resumeGenTask,
  savePendingTask,
  type GenRecord,
} from './genHistory'
import { saveBaseName } from './saveName'
import GenHistory from './GenHistory.vue'

vi.mock('@/shell/native', () => import('@/test/native-fake'))
const proxy = vi.hoisted(() => ({ resume: vi.fn() }))
const provider = vi.hoisted(() => ({ wait: vi.fn() }))
vi.mock('@/create/ai/proxyClient', () => ({ proxyResumeJob: proxy.resume }))
vi.mock('@/create/ai/aiClient', async (importOriginal) => ({
  ...(await importOriginal<typeof import('@/create/ai/aiClient')>()),
  waitProviderJob: provider.wait,
}))

const HOUR = 3_600_000

/** The characters held by the storage (keys and values), as a browser counts its quota. */
function storageSize(except = ''): number {
  let n = 0
  for (let i = 0; i < localStorage.length; i++) {
    const k = localStorage.key(i)!
    if (k !== except) n += k.length + (localStorage.getItem(k) ?? '').length
  }
  return n
}

/**
 * A storage that holds at most `limit` characters: a write beyond fails as a full storage does.
 * (Spied on the storage object itself: the test DOM binds its methods at their first use, so a spy
 * on the prototype would not be seen.)
 */
function fakeQuota(limit: number) {
  const realSet = localStorage.setItem.bind(localStorage)
  return vi.spyOn(localStorage, 'setItem').mockImplementation((key: string, value: string) => {
    if (storageSize(key) + key.length + String(value).length > limit) {
      throw new DOMException('The quota has been exceeded.', 'QuotaExceededError')
    }
    realSet(key, value)
  })
}

beforeEach(() => {
  localStorage.clear()
  native.reset()
  proxy.resume.mockReset()
  provider.wait.mockReset()
  document.querySelectorAll('.el-message').forEach((m) => m.remove())
})
afterEach(() => vi.useRealTimers())

function stored(): GenRecord[] {
  return JSON.parse(localStorage.getItem(HISTORY_KEY) ?? 'null')
}

function fakeRecords(n: number, page = 'text-to-video'): GenRecord[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `r${i}`,
    at: Date.now() - i,
    page,
    kind: 'video' as const,
    summary: `s${i}`,
    url: `https://cdn.test/${i}.mp4`,
  }))
}

describe('history store', () => {
  it('adds newest first with a fresh id and keeps 100: a full list drops its oldest, 130 written by hand become 100', () => {
    localStorage.setItem(HISTORY_KEY, JSON.stringify(fakeRecords(100)))
    const rec = addGenRecord({ page: 'text-to-video', kind: 'video', summary: 'new', url: 'https://cdn.test/n.mp4', params: { a: 1 } })!
    expect(rec.id).toMatch(/^\d+-[0-9a-z]{6}$/)
    expect(Math.abs(rec.at - Date.now())).toBeLessThan(1000)
    let list = stored()
    expect(list).toHaveLength(100)
    expect(list[0]).toEqual(rec)
    expect(list.at(-1)!.id).toBe('r98')

    localStorage.setItem(HISTORY_KEY, JSON.stringify(fakeRecords(130)))
    removeGenRecord('r5')
    list = stored()
    expect(list).toHaveLength(100)
    expect(list.map((r) => r.id)).not.toContain('r5')
  })

  it.each([
    ['{}'],
    ['not json'],
    ['"text"'],
    ['null'],
  ])('history %s reads as empty and is replaced by the next write', (raw) => {
    localStorage.setItem(HISTORY_KEY, raw)
    expect(listGenRecords('text-to-video')).toEqual([])
    addGenRecord({ page: 'text-to-video', kind: 'images', summary: '', urls: [] })
    expect(stored()).toHaveLength(1)
  })

  it('lists one page only and skips foreign items; a full storage is ignored', () => {
    localStorage.setItem(HISTORY_KEY, JSON.stringify([null, 7, ...fakeRecords(2, 'text-to-image'), ...fakeRecords(1)]))
    expect(listGenRecords('text-to-image').map((r) => r.summary)).toEqual(['s0', 's1'])
    const before = localStorage.getItem(HISTORY_KEY)
    const setItem = fakeQuota(0)
    try {
      expect(addGenRecord({ page: 'text-to-image', kind: 'images', summary: 'x', urls: [] })).toBeNull()
      expect(() => savePendingTask('text-to-image', 't1', 'images')).not.toThrow()
      expect(setItem).toHaveBeenCalled()
    } finally {
      setItem.mockRestore()
    }
    expect(localStorage.getItem(HISTORY_KEY)).toBe(before)
    expect(localStorage.getItem('vt_gen_task_text-to-image')).toBeNull()
  })

  it('a full storage: the oldest records give way until the new one fits; other stored data is left alone', () => {
    const others = {
      'vt_gen_task_text-to-image': JSON.stringify({ taskId: 't1', kind: 'images', mode: 'cyok', at: Date.now() }),
      vt_voice_library: JSON.stringify([{ id: 'v_1', name: '我的声音' }]),
      vt_sec_key_qwen: JSON.stringify({ iv: 'AAAA', ct: 'BBBB' }),
    }
    for (const [k, v] of Object.entries(others)) localStorage.setItem(k, v)
    localStorage.setItem(HISTORY_KEY, JSON.stringify(fakeRecords(40)))
    const quota = fakeQuota(storageSize() + 50) // about 100 characters short of one more record
    try {
      const rec = addGenRecord({ page: 'text-to-video', kind: 'video', summary: 'new', url: 'https://cdn.test/n.mp4' })
      expect(rec).not.toBeNull()
      const list = stored()
      expect(list[0].id).toBe(rec!.id)
      expect(list.length).toBeLessThan(41)
      expect(list.slice(1).map((r) => r.id)).toEqual(fakeRecords(40).slice(0, list.length - 1).map((r) => r.id))
      for (const [k, v] of Object.entries(others)) expect(localStorage.getItem(k)).toBe(v)

      // A record that cannot fit even alone is not stored: null, and the history stays as it was.
      const before = localStorage.getItem(HISTORY_KEY)
      expect(addGenRecord({ page: 'text-to-video', kind: 'video', summary: '长'.repeat(20_000) })).toBeNull()
      expect(localStorage.getItem(HISTORY_KEY)).toBe(before)
      for (const [k, v] of Object.entries(others)) expect(localStorage.getItem(k)).toBe(v)
    } finally {
      quota.mockRestore()
    }
  })

  it('reads stored items field by field: foreign items are skipped, bad fields read as absent', () => {
    const now = Date.now()
    const base = { id: 'ok', at: now, page: 'text-to-video', kind: 'video', summary: '猫', url: 'https://cdn.test/v.mp4' }
    localStorage.setItem(HISTORY_KEY, JSON.stringify([
      { ...base, id: 'bad-fields', summary: 7, at: 'yesterday', url: 'javascript:alert(1)', urls: 'x', params: [1] },
      { ...base, id: 'links', kind: 'images', url: 42, urls: ['https://cdn.test/1.png', null, 'data:,x', 3] },
      { ...base, id: 5 },
      { ...base, id: '' },
      { ...base, id: 'no-kind', kind: 'audio' },
      { ...base, id: 'no-page', page: null },
      [base],
      'text',
      base,
    ]))
    expect(listGenRecords('text-to-video')).toEqual([
      { id: 'bad-fields', page: 'text-to-video', kind: 'video', summary: '' },
      { id: 'links', at: now, page: 'text-to-video', kind: 'images', summary: '猫', urls: ['https://cdn.test/1.png'] },
      base,
    ])
    expect(isExpired(listGenRecords('text-to-video')[0])).toBe(true)
    expect(formatGenTime(listGenRecords('text-to-video')[0].at)).toBe('')
  })

  it.each([
    [25 * HOUR, true],
    [23 * HOUR, false],
    [24 * HOUR, false],
  ])('a record %i ms old expired: %s', (age, want) => {
    expect(isExpired({ at: Date.now() - age })).toBe(want)
  })

  it('a record without a time is expired; times are zero-padded local time', () => {
    expect(isExpired({} as GenRecord)).toBe(true)
    expect(isExpired({ at: 'x' } as unknown as GenRecord)).toBe(true)
    expect(formatGenTime(new Date(2026, 0, 5, 7, 3).getTime())).toBe('2026-01-05 07:03')
    expect(formatGenTime(new Date(2026, 11, 25, 23, 59).getTime())).toBe('2026-12-25 23:59')
  })

  it.each([
    ['a/b:c d', 'page', 'a-b-c-d'],
    ['a//: b', 'page', 'a-b'],
    ['', 'text-to-image', 'text-to-imag'],
    ['一二三四五六七八九十😀😀😀', 'p', '一二三四五六七八九十😀😀'],
    ['x*y?z"<w>|v\\u', 'p', 'x-y-z-w-v-'],
  ])('save base of %j (page %s) is %j', (summary, page, want) => {
    expect(saveBaseName(summary, page)).toBe(want)
  })
})

describe('pending tasks', () => {
  it('saves the mode of the moment; reads it back, clears it', () => {
    setKeyMode('official')
    savePendingTask('image-editor', 'task-1', 'images')
    expect(loadPendingTask('image-editor')).toMatchObject({ taskId: 'task-1', kind: 'images', mode: 'official' })
    clearPendingTask('image-editor')
    expect(loadPendingTask('image-editor')).toBeNull()
    expect(localStorage.getItem('vt_gen_task_image-editor')).toBeNull()
  })

  it.each([
    ['31 minutes old', () => ({ taskId: 't', kind: 'video', mode: 'cyok', at: Date.now() - 31 * 60_000 }), null],
    ['without a job id', () => ({ kind: 'video', mode: 'cyok', at: Date.now() }), null],
    ['without a time', () => ({ taskId: 't', kind: 'video', mode: 'cyok' }), null],
    ['with a job id that is not text', () => ({ taskId: { id: 't' }, kind: 'video', mode: 'cyok', at: Date.now() }), null],
    ['parsing to null', () => null, null],
    ['parsing to a text', () => 'x', null],
    ['parsing to a number', () => 5, null],
    ['parsing to a list', () => [], null],
  ])('an entry %s is removed and not resumed', (_name, entry, _want) => {
    localStorage.setItem('vt_gen_task_text-to-video', JSON.stringify(entry()))
    expect(loadPendingTask('text-to-video')).toBeNull()
    expect(localStorage.getItem('vt_gen_task_text-to-video')).toBeNull()
  })

  it('an entry that cannot be parsed reads as none and stays; 29 minutes is still valid', () => {
    localStorage.setItem('vt_gen_task_text-to-video', '{oops')
    expect(loadPendingTask('text-to-video')).toBeNull()
    expect(localStorage.getItem('vt_gen_task_text-to-video')).toBe('{oops')
    localStorage.setItem('vt_gen_task_text-to-video', JSON.stringify({ taskId: 't9', kind: 'video', mode: 'cyok', at: Date.now() - 29 * 60_000 }))
    expect(loadPendingTask('text-to-video')?.taskId).toBe('t9')
  })

  it.each([
    [30 * 60_000, 'tb'],
    [30 * 60_000 + 1, null],
  ])('the 30-minute bound: an entry %i ms old reads as %j', (age, want) => {
    vi.useFakeTimers({ now: 1_800_000_000_000 })
    localStorage.setItem('vt_gen_task_text-to-video', JSON.stringify({ taskId: 'tb', kind: 'video', mode: 'cyok', at: Date.now() - age }))
    expect(loadPendingTask('text-to-video')?.taskId ?? null).toBe(want)
  })
})

describe('pending tasks: the age counts the time the program ran, not the wall clock', () => {
  const PAGE = 'text-to-image'
  const MIN = 60_000
  type Step = ['run', number] | ['wall', number] | ['restart'] | ['load', boolean]
  afterEach(() => {
    forgetFollowedPendingForTests()
    vi.useRealTimers()
  })

  // run: the program runs (timers and the run-time clock move); wall: the wall clock alone jumps
  // (a suspend, or the clock set by hand); restart: the program ends and starts again (what it
  // followed is forgotten); load: the page's start looks for its job and resumes it, or not.
  it.each<[string, Step[]]>([
    ['the computer sleeps 40 minutes while the job runs, then the program is restarted', [['run', 10_000], ['wall', 40 * MIN], ['run', 6000], ['restart'], ['load', true]]],
    ['the program runs 31 minutes with the job, no sleep', [['run', 31 * MIN], ['restart'], ['load', false]]],
    ['the program runs 29 minutes with the job, no sleep', [['run', 29 * MIN], ['restart'], ['load', true]]],
    ['10 minutes of run, then closed for 25 minutes', [['run', 10 * MIN], ['restart'], ['wall', 25 * MIN], ['load', false]]],
    ['10 minutes of run, then closed for 15 minutes', [['run', 10 * MIN], ['restart'], ['wall', 15 * MIN], ['load', true]]],
    ['the wall clock set back an hour, then 31 minutes of run in all', [['run', 10 * MIN], ['wall', -60 * MIN], ['run', 21 * MIN], ['restart'], ['load', false]]],
    ['resumed after 20 minutes closed, then 11 more minutes of run', [['run', 0], ['restart'], ['wall', 20 * MIN], ['load', true], ['run', 11 * MIN], ['restart'], ['load', false]]],
    ['resumed after 20 minutes closed, a sleep of an hour, 5 more minutes of run', [['restart'], ['wall', 20 * MIN], ['load', true], ['run', 2 * MIN], ['wall', 60 * MIN], ['run', 3 * MIN], ['restart'], ['load', true]]],
  ])('%s', async (_name, steps) => {
    vi.useFakeTimers({ now: 1_800_000_000_000 })
    savePendingTask(PAGE, 'job-1', 'images')
    for (const step of steps) {
      if (step[0] === 'run') await vi.advanceTimersByTimeAsync(step[1])
      else if (step[0] === 'wall') vi.setSystemTime(Date.now() + step[1])
      else if (step[0] === 'restart') forgetFollowedPendingForTests()
      else expect(loadPendingTask(PAGE)?.taskId ?? null).toBe(step[1] ? 'job-1' : null)
    }
  })

  it('a job cleared or replaced elsewhere is no longer written; the stored form stays the same', async () => {
    vi.useFakeTimers({ now: 1_800_000_000_000 })
    setKeyMode('official')
    savePendingTask(PAGE, 'job-1', 'images')
    vi.setSystemTime(Date.now() + 40 * MIN)
    await vi.advanceTimersByTimeAsync(6000)
    const stored = JSON.parse(localStorage.getItem('vt_gen_task_' + PAGE) ?? 'null')
    expect(Object.keys(stored).sort()).toEqual(['at', 'kind', 'mode', 'taskId'])
    expect(stored).toMatchObject({ taskId: 'job-1', kind: 'images', mode: 'official' })
    expect(Date.now() - stored.at).toBeLessThanOrEqual(6000)

    // Replaced by another job's entry: that entry is left as it is.
    const other = JSON.stringify({ taskId: 'job-2', kind: 'images', mode: 'official', at: 5 })
    localStorage.setItem('vt_gen_task_' + PAGE, other)
    await vi.advanceTimersByTimeAsync(12_000)
    expect(localStorage.getItem('vt_gen_task_' + PAGE)).toBe(other)
    // Removed: it is not written back.
    savePendingTask(PAGE, 'job-3', 'images')
    localStorage.removeItem('vt_gen_task_' + PAGE)
    await vi.advanceTimersByTimeAsync(12_000)
    expect(localStorage.getItem('vt_gen_task_' + PAGE)).toBeNull()
  })
})

describe('resumeGenTask', () => {
  beforeEach(() => forgetMasterKeyForTests())

  it('an own-key job goes back to the provider even after the switch to the official mode', async () => {
    await saveKey('key_qwen', 'sk-own-1234567')
    setKeyMode('official')
    provider.wait.mockResolvedValue({ task_status: 'SUCCEEDED', results: [{ url: 'https://cdn.test/v.mp4' }] })
    const progress: string[] = []
    const url = await resumeGenTask({ taskId: 'T1', kind: 'video', mode: 'cyok', onProgress: (t) => progress.push(t) })
    expect(url).toBe('https://cdn.test/v.mp4')
    expect(provider.wait).toHaveBeenCalledWith('sk-own-1234567', 'T1', expect.any(Function), undefined)
    expect(proxy.resume).not.toHaveBeenCalled()
  })

  it('an own-key job without a readable key fails with its text and asks nobody', async () => {
    localStorage.setItem('vt_sec_key_qwen', '{"iv":"AAAA","ct":"bad"}')
    await expect(resumeGenTask({ taskId: 'T1', kind: 'video', mode: 'cyok' })).rejects.toThrow(
      '本任务由你自己的 Key 发起，但本机未找到该 Key，无法取回',
    )
    expect(provider.wait).not.toHaveBeenCalled()
  })

  it('an official job is waited for through the proxy with the stored kind', async () => {
    proxy.resume.mockResolvedValue(['https://cdn.test/1.png'])
    const onProgress = () => undefined
    expect(await resumeGenTask({ taskId: 'P1', kind: 'images', mode: 'official', onProgress })).toEqual(['https://cdn.test/1.png'])
    expect(proxy.resume).toHaveBeenCalledWith('P1', 'images', { onProgress, signal: undefined })
  })

  it('a result link of millions of characters counts as no link: the job ends with the missing-link text', async () => {
    await saveKey('key_qwen', 'sk-own-1234567')
    const huge = `https://cdn.test/${'a'.repeat(5_200_000)}`
    provider.wait.mockResolvedValue({ video_url: huge, results: [{ url: huge }] })
    await expect(resumeGenTask({ taskId: 'T', kind: 'video', mode: 'cyok' })).rejects.toThrow('任务完成但未取到视频直链')
    await expect(resumeGenTask({ taskId: 'T', kind: 'images', mode: 'cyok' })).rejects.toThrow('任务完成但未取到图片直链')
  })

  it.each([
    ['video', { video_url: 'https://cdn.test/a.mp4' }, 'https://cdn.test/a.mp4'],
    ['video', { video_url: '', results: [{ video_url: 'https://cdn.test/b.mp4' }] }, 'https://cdn.test/b.mp4'],
    ['video', { video_url: 'javascript:alert(1)' }, Error('任务完成但未取到视频直链')],
    ['video', {}, Error('任务完成但未取到视频直链')],
    ['images', { results: [{ url: 'https://cdn.test/1.png' }, { image_url: 'https://cdn.test/2.png' }, { url: 'file:///x' }] }, ['https://cdn.test/1.png', 'https://cdn.test/2.png']],
    ['images', { results: [] }, Error('任务完成但未取到图片直链')],
  ])('own-key %s result from %j', async (kind, output, want) => {
    await saveKey('key_qwen', 'sk-own-1234567')
    provider.wait.mockResolvedValue(output)
    const got = resumeGenTask({ taskId: 'T', kind: kind as 'video' | 'images', mode: 'cyok' })
    if (want instanceof Error) await expect(got).rejects.toThrow(want.message)
    else await expect(got).resolves.toEqual(want)
  })
})

describe('GenHistory', () => {
  function mountHistory(page = 'text-to-image') {
    return mount(GenHistory, { props: { page }, global: { plugins: [ElementPlus] }, attachTo: document.body })
  }
  const messages = () => [...document.querySelectorAll('.el-message')].map((m) => m.textContent?.trim())

  it('shows nothing without records; rows show summary, time, expiry; delete and reuse act at once', async () => {
    const empty = mountHistory()
    expect(empty.find('.gen-history').exists()).toBe(false)
    empty.unmount()

    const now = Date.now()
    localStorage.setItem(HISTORY_KEY, JSON.stringify([
      { id: 'fresh', at: now - 23 * HOUR, page: 'text-to-image', kind: 'images', summary: '', urls: ['https://cdn.test/1.png'] },
      { id: 'old', at: now - 25 * HOUR, page: 'text-to-image', kind: 'images', summary: '海边日落', urls: ['https://cdn.test/2.png'] },
      { id: 'other', at: now, page: 'text-to-video', kind: 'video', summary: 'x', url: 'https://cdn.test/v.mp4' },
    ]))
    const w = mountHistory()
    expect(w.find('.gen-history__title').text()).toBe('最近生成')
    const rows = w.findAll('.gen-history__row')
    expect(rows.map((r) => r.attributes('data-record'))).toEqual(['fresh', 'old'])
    expect(rows[0].find('.gen-history__summary').text()).toBe('（无描述）')
    expect(rows[0].find('.gen-history__time').text()).toBe(formatGenTime(now - 23 * HOUR))
    expect(rows[0].find('.gen-history__expired').exists()).toBe(false)
    expect(rows[0].find('[data-action="save"]').exists()).toBe(true)
    expect(rows[1].find('.gen-history__expired').text()).toBe('链接已过期')
    expect(rows[1].find('[data-action="save"]').exists()).toBe(false)

    await rows[1].find('[data-action="reuse"]').trigger('click')
    expect((w.emitted('reuse')![0][0] as GenRecord).id).toBe('old')
    await rows[1].find('[data-action="delete"]').trigger('click')
    expect(w.findAll('.gen-history__row')).toHaveLength(1)
    expect(stored().map((r) => r.id)).toEqual(['fresh', 'other'])

    // refresh() picks up records added meanwhile
    addGenRecord({ page: 'text-to-image', kind: 'images', summary: '新', urls: [] })
    ;(w.vm as unknown as { refresh: () => void }).refresh()
    await w.vm.$nextTick()
    expect(w.findAll('.gen-history__row')).toHaveLength(2)
    w.unmount()
  })

  it('saves every link into the output folder under its numbered name, and reports the last path', async () => {
    const downloads: Array<Record<string, unknown>> = []
    native.commands.download_file = (args) => void downloads.push(args)
    localStorage.setItem(HISTORY_KEY, JSON.stringify([
      { id: '1-abcdef', at: Date.now(), page: 'text-to-image', kind: 'images', summary: 'a/b:c d 海边日落很美', urls: ['https://cdn.test/1.png', 'javascript:x', 'https://cdn.test/2.png'] },
    ]))
    const w = mountHistory()
    await w.find('[data-action="save"]').trigger('click')
    await vi.waitFor(() => expect(messages()).toContain('已保存到：/home/u/Downloads/合成后/a-b-c-d-海边日落-1-abcdef-2.png'))
    expect(downloads).toEqual([
      { url: 'https://cdn.test/1.png', token: '', dest: '/home/u/Downloads/合成后/a-b-c-d-海边日落-1-abcdef-1.png' },
      { url: 'https://cdn.test/2.png', token: '', dest: '/home/u/Downloads/合成后/a-b-c-d-海边日落-1-abcdef-2.png' },
    ])
    w.unmount()
  })

  it.each([
    ['a failed download', () => (native.commands.download_file = () => { throw '下载失败：HTTP 403' }), '保存失败：下载失败：HTTP 403'],
    ['a failure without text', () => (native.commands.download_file = () => { throw '' }), '保存失败：链接可能已过期，请点「复用」重新生成'],
  ])('%s is reported', async (_name, arrange, text) => {
    arrange()
    localStorage.setItem(HISTORY_KEY, JSON.stringify([
      { id: 'v1', at: Date.now(), page: 'text-to-video', kind: 'video', summary: '猫', url: 'https://cdn.test/v.mp4' },
    ]))
    const w = mountHistory('text-to-video')
    await w.find('[data-action="save"]').trigger('click')
    await vi.waitFor(() => expect(messages()).toContain(text))
    w.unmount()
  })

  it('a record with fields of the wrong type saves like any other, and the next save still works', async () => {
    native.commands.download_file = () => undefined
    localStorage.setItem(HISTORY_KEY, JSON.stringify([
      { id: 'bad', at: Date.now(), page: 'text-to-video', kind: 'video', summary: 7, url: 'https://cdn.test/a.mp4', params: 'x' },
      { id: 'good', at: Date.now(), page: 'text-to-video', kind: 'video', summary: '猫', url: 'https://cdn.test/b.mp4' },
    ]))
    const w = mountHistory('text-to-video')
    expect(w.find('[data-record="bad"] .gen-history__summary').text()).toBe('（无描述）')
    await w.find('[data-record="bad"] [data-action="save"]').trigger('click')
    await vi.waitFor(() => expect(messages()).toContain('已保存到：/home/u/Downloads/合成后/text-to-vide-bad-1.mp4'))
    await w.find('[data-record="good"] [data-action="save"]').trigger('click')
    await vi.waitFor(() => expect(messages()).toContain('已保存到：/home/u/Downloads/合成后/猫-good-1.mp4'))
    expect(w.find('.is-loading').exists()).toBe(false)
    w.unmount()
  })

  it('a cancelled save dialog (no folder known) stops without a message; a record without links saves nothing', async () => {
    native.downloadDir = null
    native.saveAnswer = null
    native.commands.download_file = () => undefined
    localStorage.setItem(HISTORY_KEY, JSON.stringify([
      { id: 'v1', at: Date.now(), page: 'text-to-video', kind: 'video', summary: '', url: 'https://cdn.test/v.mp4' },
      { id: 'v2', at: Date.now(), page: 'text-to-video', kind: 'video', summary: '', url: 'data:video/mp4,xx' },
    ]))
    const w = mountHistory('text-to-video')
    const [first, second] = w.findAll('[data-action="save"]')
    await first.trigger('click')
    await vi.waitFor(() => expect(native.saveDialog).toHaveLength(1))
    expect(native.saveDialog[0]).toEqual({ defaultPath: 'text-to-vide-v1-1.mp4' })
    await second.trigger('click')
    await flushPromises()
    expect(native.saveDialog).toHaveLength(1)
    expect(native.callsOf('download_file')).toHaveLength(0)
    expect(messages()).toEqual([])
    w.unmount()
  })
})
