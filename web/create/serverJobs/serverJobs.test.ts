import { afterEach, describe, expect, it, vi } from 'vitest'
import { native, fetch as loopbackFetch } from '@/test/native-fake'
import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import { serverJobsState } from '@/test/fake-backend/routes/serverJobs.mjs'
import {
  MIB,
  followUpscaleJob,
  loadRecentMediaJobs,
  loadUpscalePageOrPrevious,
  minutesOf,
  readMediaLimits,
  readUpscaleLimits,
  toolboxSaveName,
  uploadSource,
  upscaleSaveName,
  upscaleSizeError,
  waitMediaJob,
  watermarkSaveName,
  UPSCALE_API,
  MEDIA_API,
} from './jobFlow'
import { addRegion, dragRect, type Region } from './regions'
import { DEFAULT_BEAUTY, selectTool, toolboxExtra } from './toolbox'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

useFakeBackend({ users: [{ username: 'u', password: 'p' }] })

function login(): void {
  localStorage.setItem('vt_token', fake.issueToken('u'))
}

// put_file as the shell does it: the file's bytes PUT to the address, the answer as UploadResult.
function realisticPut(): void {
  native.commands.put_file = async (args) => {
    const res = await loopbackFetch(String(args.url), { method: 'PUT', body: `bytes of ${args.filePath}` })
    return { status: res.status, ok: res.ok, body: await res.text() }
  }
}

afterEach(() => {
  vi.useRealTimers()
})

// Lets the loopback requests started under fake timers finish (I/O turns, not timer time).
async function settle(): Promise<void> {
  const turn = () => new Promise<void>((r) => setImmediate(r))
  for (let i = 0; i < 5000 && native.inflight > 0; i++) await turn()
  for (let i = 0; i < 10; i++) await turn()
}

describe('upload through a presigned address', () => {
  it('presigns with name and size, PUTs the file, and the job can start', async () => {
    login()
    realisticPut()
    const id = await uploadSource(UPSCALE_API, { path: '/v/clip.mp4', name: 'clip.mp4', size: 1234 })
    expect(fake.requestsTo('POST', `${UPSCALE_API}/presign`)[0].json).toEqual({ filename: 'clip.mp4', size: 1234 })
    expect(native.callsOf('put_file')[0].args).toMatchObject({ filePath: '/v/clip.mp4' })
    const puts = fake.requests.filter((r) => r.method === 'PUT')
    expect(puts[0].bodyText).toBe('bytes of /v/clip.mp4')
    expect(puts[0].headers.authorization).toBeUndefined()
    expect(id).toMatch(/\S/)
  })

  it.each([
    ['refused PUT', { status: 403, ok: false, body: 'SignatureDoesNotMatch' }, '源视频直传失败（HTTP 403）'],
    ['no answer', { status: 0, ok: false, body: '' }, '源视频直传失败（HTTP 0）'],
  ])('%s fails with the status, for the upscale and the watermark endpoints alike', async (_n, answer, message) => {
    login()
    native.commands.put_file = async () => answer
    await expect(uploadSource(UPSCALE_API, { path: '/a.mp4', name: 'a.mp4', size: 1 })).rejects.toThrow(message)
    await expect(uploadSource(MEDIA_API, { path: '/a.mp4', name: 'a.mp4', size: 1 })).rejects.toThrow(message)
  })

  it('a presign answer without a usable address stops before any PUT', async () => {
    login()
    fake.queue('POST', `${UPSCALE_API}/presign`, { json: { id: 7, put_url: 'file:///etc/passwd' } })
    await expect(uploadSource(UPSCALE_API, { path: '/a.mp4', name: 'a.mp4', size: 1 })).rejects.toThrow('上传地址获取失败')
    expect(native.callsOf('put_file')).toHaveLength(0)
  })
})

describe('upscale rules', () => {
  it.each([
    [1024 * MIB, 1024, ''],
    [1024 * MIB + 1, 1024, '文件 1024MB 超过上限（1024MB）'],
    [10 * MIB + 600 * 1024, 10, '文件 11MB 超过上限（10MB）'],
  ])('size %d against %d MiB', (size, max, message) => {
    expect(upscaleSizeError(size, max)).toBe(message)
  })

  it.each([
    [{ id: '5', filename: 'trip.final.mov' }, 'trip.final-1440P.mp4'],
    [{ id: '5', filename: '' }, 'upscale-5-1440P.mp4'],
    [{ id: '9' }, 'upscale-9-1440P.mp4'],
  ])('saved name of %j', (job, name) => {
    expect(upscaleSaveName(job)).toBe(name)
  })

  it('follows a job from the first read at 1.5 s, then every 2.5 s, until it ends; failed reads are ignored', async () => {
    login()
    realisticPut()
    const id = await uploadSource(UPSCALE_API, { path: '/a.mp4', name: 'a.mp4', size: 1 })
    await fetchStart(UPSCALE_API, id, { mode: 'official' })
    serverJobsState(fake.state).readsToFinish = 3
    fake.queue('GET', `${UPSCALE_API}/jobs/${id}`, { status: 502, json: { detail: 'busy' } })
    const seen: string[] = []
    const reads = () => fake.requestsTo('GET', `${UPSCALE_API}/jobs/${id}`).length
    vi.useFakeTimers({ toFake: ['setTimeout', 'Date', 'performance'] })
    const following = followUpscaleJob(id, (j) => seen.push(`${j.status}/${j.stage}`), new AbortController().signal)
    await vi.advanceTimersByTimeAsync(1499)
    expect(reads()).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    await settle()
    expect(reads()).toBe(1) // the 502: ignored
    for (const n of [2, 3, 4]) {
      await vi.advanceTimersByTimeAsync(2499)
      expect(reads()).toBe(n - 1)
      await vi.advanceTimersByTimeAsync(1)
      await settle()
      expect(reads()).toBe(n)
    }
    const job = await following
    expect(job.status).toBe('success')
    expect(job.video_url).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/results\//)
    expect(seen).toEqual(['running/super_resolving', 'running/transferring', 'success/done'])
  }, 20000)

  it('an empty last page after a deletion shows the page before it', async () => {
    login()
    realisticPut()
    for (let i = 0; i < 9; i++) await uploadSource(UPSCALE_API, { path: `/v${i}.mp4`, name: `v${i}.mp4`, size: 1 })
    const second = await loadUpscalePageOrPrevious(2)
    expect(second).toMatchObject({ page: 2, total: 9 })
    expect(second.rows.map((r) => r.filename)).toEqual(['v0.mp4'])
    expect(fake.requestsTo('GET', `${UPSCALE_API}/jobs`).at(-1)!.query).toEqual({ limit: '8', offset: '8' })

    const { json } = await import('@/shell/api').then((m) => ({ json: m.backend }))
    await json.del(`${UPSCALE_API}/jobs/${second.rows[0].id}`)
    const after = await loadUpscalePageOrPrevious(2)
    expect(after.page).toBe(1)
    expect(after.rows).toHaveLength(8)
  })
})

describe('hostile answers', () => {
  it('job lists keep their object entries with an id, wrong-typed fields absent; limits fall back to their defaults', async () => {
    login()
    fake.hostile()
    const upscale = await loadUpscalePageOrPrevious(1)
    expect(upscale.rows.map((r) => r.id)).toEqual(['u1', 'u2'])
    expect(upscale.rows[0]).toEqual({ id: 'u1' })
    expect(upscale.rows[1]).toMatchObject({ status: 'success', video_url: 'https://cdn.example.com/u2.mp4' })
    expect(upscale.total).toBe(2)
    expect(upscaleSaveName(upscale.rows[0])).toBe('upscale-u1-1440P.mp4')
    const recent = await loadRecentMediaJobs()
    expect(recent.map((r) => r.id)).toEqual(['m1', 'm2'])
    expect(recent[0]).toEqual({ id: 'm1' })
    expect(toolboxSaveName(recent[0], undefined)).toBe('media-.mp4')

    const { backend } = await import('@/shell/api')
    // an HTML page with status 200 and a quota whose figures are objects
    expect(readUpscaleLimits(await backend.get(`${UPSCALE_API}/quota`))).toEqual({ enabled: true, reason: '', max_mb: 1024, max_seconds: 300 })
    const media = readMediaLimits(await backend.get(`${MEDIA_API}/quota`))
    expect(media).toMatchObject({ enabled: true, reason: '', max_mb: 500, max_minutes: 30 })
    expect(media.toolbox.map((t) => [t.key, t.label, t.desc])).toEqual([
      ['cover', 'cover', ''],
      ['h2v', '横转竖', '横屏转竖屏'],
    ])
  })
})

async function fetchStart(api: string, id: string, body: unknown): Promise<void> {
  const { startServerJob } = await import('./jobFlow')
  await startServerJob(api, id, body)
}

describe('watermark and toolbox rules', () => {
  const box = { width: 400, height: 225 }

  it('regions: under 8 px ignored, fractions with four decimals, a fifth refused', () => {
    expect(addRegion([], { left: 10, top: 10, width: 7, height: 50 }, box)).toEqual({ kind: 'ignored' })
    expect(addRegion([], { left: 10, top: 10, width: 50, height: 7.9 }, box)).toEqual({ kind: 'ignored' })
    const first = addRegion([], { left: 33, top: 200, width: 100, height: 8 }, box)
    expect(first).toEqual({ kind: 'added', regions: [[0.0825, 0.8889, 0.25, 0.0356]] })
    const four: Region[] = Array.from({ length: 4 }, () => [0, 0, 0.1, 0.1])
    expect(addRegion(four, { left: 0, top: 0, width: 40, height: 40 }, box)).toEqual({ kind: 'full', message: '最多框选 4 个区域' })
  })

  it('a drag keeps the pointer inside the box and works in any direction', () => {
    expect(dragRect({ x: 300, y: 100 }, { x: 900, y: -50 }, box)).toEqual({ left: 300, top: 0, width: 100, height: 100 })
    expect(dragRect({ x: 50, y: 50 }, { x: 10, y: 90 }, box)).toEqual({ left: 10, top: 50, width: 40, height: 40 })
  })

  it.each([
    [60, 1],
    [61, 2],
    [0.4, 1],
    [1800, 30],
    [1801, 31],
  ])('%d seconds count as %d minutes', (seconds, minutes) => {
    expect(minutesOf(seconds)).toBe(minutes)
  })

  it('limits: defaults when absent, the tool list kept', () => {
    const limits = readMediaLimits({ toolbox: [{ key: 'denoise', label: '降噪', cat: 'audio', out: 'audio' }, { label: 'no key' }] })
    expect(limits).toMatchObject({ enabled: true, max_mb: 500, max_minutes: 30 })
    expect(limits.toolbox.map((t) => t.key)).toEqual(['denoise'])
  })

  it('toolbox: h2v stays selected when listed, else the first tool', () => {
    const tools = readMediaLimits({ toolbox: [{ key: 'cover' }, { key: 'h2v' }] }).toolbox
    expect(selectTool(tools, 'h2v')).toBe('h2v')
    expect(selectTool(tools.slice(0, 1), 'h2v')).toBe('cover')
  })

  it.each([
    ['cover', { cover: 'gif' }, { Model: 'gif' }],
    ['cover', { cover: 'static' }, { Model: '' }],
    ['beauty', {}, { beauty_params: { whitening: 50, smoothing: 50, slimming: 0 } }],
    ['matting', { bgimage: 'https://x/bg.png' }, { bgimage: 'https://x/bg.png' }],
    ['matting', {}, {}],
    ['h2v', {}, {}],
  ] as const)('extra of %s %j', (key, opts, extra) => {
    expect(toolboxExtra(key, { cover: 'static', beauty: { ...DEFAULT_BEAUTY }, bgimage: '', ...opts })).toEqual(extra)
  })

  it.each([
    [{ id: '1', filename: '一段很长很长很长很长很长的旅行视频素材.mp4' }, '一段很长很长很长很长很长的旅行视频素材-已去水印.mp4'],
    [{ id: '1', filename: 'abcdefghijklmnopqrstuvwxyz.mov' }, 'abcdefghijklmnopqrst-已去水印.mp4'],
    [{ id: '1' }, 'video-已去水印.mp4'],
  ])('watermark name of %j', (job, name) => {
    expect(watermarkSaveName(job)).toBe(name)
  })

  it.each([
    ['video', 'clip-横转竖.mp4'],
    ['audio', 'clip-横转竖.wav'],
    ['image', 'clip-横转竖.jpg'],
    ['text', 'clip-横转竖.srt'],
    ['other', 'clip-横转竖.mp4'],
  ])('toolbox name for out %s', (out, name) => {
    expect(toolboxSaveName({ id: '1', filename: 'clip.mp4', mode_label: '横转竖' }, out)).toBe(name)
    expect(toolboxSaveName({ id: '1' }, 'video')).toBe('media-.mp4')
  })

  it('a media job polled every 5 s ends with its state; after 35 minutes with the longer-than-expected text', async () => {
    login()
    realisticPut()
    const id = await uploadSource(MEDIA_API, { path: '/a.mp4', name: 'a.mp4', size: 1 })
    await fetchStart(MEDIA_API, id, { mode: 'text', regions: [], note: 'a.mp4', time_range: [] })
    serverJobsState(fake.state).readsToFinish = 1
    serverJobsState(fake.state).failWith = '水印区域无法识别'
    vi.useFakeTimers({ toFake: ['setTimeout', 'Date', 'performance'] })
    const ending = waitMediaJob(id, new AbortController().signal)
    await vi.advanceTimersByTimeAsync(5000)
    await settle()
    expect(await ending).toMatchObject({ status: 'failed', error: '水印区域无法识别' })

    fake.override('GET', `${MEDIA_API}/jobs/${id}`, { json: { id, status: 'running' } })
    const waiting = waitMediaJob(id, new AbortController().signal)
    const outcome = waiting.then(() => 'done', (e: Error) => e.message)
    for (let i = 0; i < 425; i++) {
      await vi.advanceTimersByTimeAsync(5000)
      await settle()
    }
    expect(await outcome).toBe('处理时间较长，请稍后在下方「最近任务」里查看')
  }, 60000)
})
