import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '@/shell/api'

// The backend wrapper as a script: each GET answers the next scripted value (or throws it).
const wire = vi.hoisted(() => ({
  calls: [] as Array<{ method: string; path: string; body?: any }>,
  gets: [] as unknown[],
  posts: new Map<string, unknown>(),
}))

vi.mock('@/shell/api', async (importOriginal) => {
  const real = await importOriginal<typeof import('@/shell/api')>()
  const answer = (value: unknown) => (value instanceof Error ? Promise.reject(value) : Promise.resolve(value))
  return {
    ...real,
    backend: {
      get: (path: string) => {
        wire.calls.push({ method: 'GET', path })
        return answer(wire.gets.length > 1 ? wire.gets.shift() : wire.gets[0])
      },
      post: (path: string, body: unknown) => {
        wire.calls.push({ method: 'POST', path, body })
        return answer(wire.posts.get(path) ?? {})
      },
    },
  }
})

import {
  proxyExtendVideo,
  proxyNote,
  proxyProductCopy,
  proxyProductImage,
  proxyRetalkWait,
  proxyTextToImage,
  proxyTextToVideo,
  proxyTts,
  proxyVoiceEnroll,
  proxyWaitJob,
} from './proxyClient'

beforeEach(() => {
  wire.calls.length = 0
  wire.gets = []
  wire.posts.clear()
  vi.useFakeTimers()
})
afterEach(() => vi.useRealTimers())

/** Runs a promise to its end under fake timers; answers how long it took in fake time. */
async function settle<T>(p: Promise<T>): Promise<{ value?: T; error?: Error; ms: number }> {
  const start = Date.now()
  let out: { value?: T; error?: Error } | undefined
  p.then(
    (value) => (out = { value }),
    (error) => (out = { error }),
  )
  while (!out) await vi.advanceTimersByTimeAsync(1000)
  return { ...out, ms: Date.now() - start }
}

const gets = () => wire.calls.filter((c) => c.method === 'GET').length

describe('generation job wait', () => {
  it.each([
    ['404 ends at once', [new ApiError('任务不存在', 404)], '任务不存在', 1],
    ['400 ends at once', [new ApiError('bad', 400)], 'bad', 1],
    ['401 ends at once', [new ApiError('登录已失效，请重新登录', 401)], '登录已失效，请重新登录', 1],
    ['499 ends at once', [new ApiError('closed', 499)], 'closed', 1],
    ['500 keeps polling', [new ApiError('oops', 500), { task_status: 'SUCCEEDED' }], null, 2],
    ['502 keeps polling', [new ApiError('gw', 502), { task_status: 'succeeded', video_url: 'https://v/1.mp4' }], null, 2],
    ['408 keeps polling', [new ApiError('slow', 408), { task_status: 'SUCCEEDED' }], null, 2],
    ['429 keeps polling', [new ApiError('busy', 429), { task_status: 'SUCCEEDED' }], null, 2],
    ['no answer keeps polling', [new ApiError('无法连接后端', 0), { task_status: 'SUCCEEDED' }], null, 2],
    ['FAILED with message', [{ task_status: 'running' }, { task_status: 'failed', message: '内容违规' }], '生成失败：内容违规', 2],
    ['CANCELED without message', [{ task_status: 'CANCELED' }], '生成失败：CANCELED', 1],
    ['UNKNOWN', [{ task_status: 'unknown' }], '生成失败：UNKNOWN', 1],
  ])('%s', async (_, answers, error, polls) => {
    wire.gets = answers as unknown[]
    const progress: string[] = []
    const r = await settle(proxyWaitJob('job/1', { onProgress: (t) => progress.push(t) }))
    expect(r.error?.message ?? null).toBe(error)
    expect(gets()).toBe(polls)
    expect(r.ms).toBe(polls * 4000)
    expect(wire.calls[0].path).toBe('/api/proxy/gen/tasks/job%2F1')
    expect(progress).toEqual(['云端生成中（官方Key代理）…'])
  })

  it('gives up after 12 minutes of running answers, a job done on the last look still counts', async () => {
    wire.gets = [{ task_status: 'RUNNING' }]
    const r = await settle(proxyWaitJob('j'))
    expect(r.error?.message).toBe('生成超时（>12 分钟）')
    expect(r.ms).toBeGreaterThan(12 * 60_000)
    expect(r.ms).toBeLessThanOrEqual(12 * 60_000 + 4000)

    wire.calls.length = 0
    wire.gets = [...Array(180).fill({ task_status: 'RUNNING' }), { task_status: 'SUCCEEDED' }]
    const last = await settle(proxyWaitJob('j'))
    expect(last.error).toBeUndefined()
    expect(gets()).toBe(181)
  })
})

describe('generation operations', () => {
  it('text to video: submission shape, note, job id report and the video picked from image_urls', async () => {
    wire.posts.set('/api/proxy/gen/submit', { task_id: 'pjob-7' })
    wire.gets = [{ task_status: 'SUCCEEDED', image_urls: ['javascript:alert(1)', 'https://cdn/v.mp4'] }]
    const tasks: string[] = []
    const progress: string[] = []
    const prompt = '  ' + '海'.repeat(59) + '😀😀 '
    const r = await settle(
      proxyTextToVideo({
        model: 'wanx2.1-t2v-plus',
        prompt,
        negativePrompt: '  ',
        size: '720*1280',
        duration: 5,
        onTask: (id) => tasks.push(id),
        onProgress: (t) => progress.push(t),
      }),
    )
    expect(r.value).toBe('https://cdn/v.mp4')
    expect(tasks).toEqual(['pjob-7'])
    expect(progress).toEqual(['提交生成任务（官方Key代理）…', '云端生成中（官方Key代理）…'])
    expect(wire.calls[0].body).toEqual({
      kind: 't2v',
      model: 'wanx2.1-t2v-plus',
      input: { prompt: prompt.trim() },
      parameters: { size: '720*1280', duration: 5 },
      note: '海'.repeat(59) + '😀',
    })
  })

  it.each([
    [7, 4],
    [0, 1],
    ['x', 1],
    [3, 3],
  ])('text to image with n %j sends %j', async (n, sent) => {
    wire.posts.set('/api/proxy/gen/submit', { task_id: 't' })
    wire.gets = [{ task_status: 'SUCCEEDED', image_urls: ['https://cdn/1.png'] }]
    await settle(proxyTextToImage({ model: 'm', prompt: 'p', n }))
    expect(wire.calls[0].body.parameters.n).toBe(sent)
  })

  it.each([
    ['images without links', () => proxyTextToImage({ model: 'm', prompt: 'p' }), { image_urls: ['file:///etc/passwd'] }, '任务完成但未取到图片直链'],
    ['video without links', () => proxyExtendVideo({ model: 'm', videoUrl: 'https://v' }), {}, '任务完成但未取到视频直链'],
  ])('%s fails with its text', async (_, run, done, text) => {
    wire.posts.set('/api/proxy/gen/submit', { task_id: 't' })
    wire.gets = [{ task_status: 'SUCCEEDED', ...done }]
    expect((await settle(run() as Promise<unknown>)).error?.message).toBe(text)
  })

  it('product image: fixed model, no prompt when blank, parameters built from the page values', async () => {
    wire.posts.set('/api/proxy/gen/submit', { task_id: 't' })
    wire.gets = [{ task_status: 'SUCCEEDED', image_urls: ['https://cdn/1.png'] }]
    await settle(proxyProductImage({ func: 'expand', baseImageUrl: 'https://b', prompt: ' ', params: { top_scale: 3 } }))
    expect(wire.calls[0].body).toEqual({
      kind: 'imgproc',
      model: 'wanx2.1-imageedit',
      input: { function: 'expand', base_image_url: 'https://b' },
      parameters: { n: 1, top_scale: 2 },
      note: '',
    })
  })
})

describe('other proxy calls', () => {
  it('voice enrolment and speech fill their defaults', async () => {
    await proxyVoiceEnroll({ sampleUrl: 'https://s/a.wav' })
    await proxyTts({ text: '你好', voice: 'v1' })
    expect(wire.calls.map((c) => c.body)).toEqual([
      { sample_url: 'https://s/a.wav', target_model: 'cosyvoice-v3.5-flash', prefix: 'qovra' },
      { text: '你好', voice: 'v1', model: 'cosyvoice-v3.5-flash', format: 'wav', sample_rate: 24000 },
    ])
  })

  it('product copy: style lookup, extra requirement and note; absent content reads as empty', async () => {
    expect(await proxyProductCopy({ imageUrl: 'https://i', style: 'nope', extra: ' 突出环保 ' })).toBe('')
    const body = wire.calls[0].body
    expect(wire.calls[0].path).toBe('/api/proxy/vl-prompt')
    expect(body.system.endsWith('\n额外要求：突出环保')).toBe(true)
    expect(body.user.startsWith('请为这张产品图写一段电商详情页')).toBe(true)
    expect(body.note).toBe('产品文案 · 产品描述')
    expect(body.model).toBe('qwen-vl-max')
  })

  it.each([
    ['success', [{ task_status: 'success', video_url: 'https://v/o.mp4' }], 'https://v/o.mp4', null],
    ['error', [{ task_status: 'error', message: '人脸未检测到' }], undefined, '对口型合成失败：人脸未检测到'],
    ['failed', [{ task_status: 'FAILED' }], undefined, '对口型合成失败：FAILED'],
    ['canceled', [{ task_status: 'running' }, { task_status: 'canceled' }], undefined, '对口型合成失败：CANCELED'],
    ['unknown', [{ task_status: 'UNKNOWN', message: '任务不存在' }], undefined, '对口型合成失败：任务不存在'],
    ['done without link', [{ task_status: 'SUCCEEDED', video_url: 'data:video/mp4,x' }], undefined, '合成完成但未返回成片地址'],
    ['404', [new ApiError('任务不存在', 404)], undefined, '任务不存在'],
  ])('lip-sync task reporting %s', async (_, answers, value, error) => {
    wire.gets = answers as unknown[]
    const progress: string[] = []
    const r = await settle(proxyRetalkWait('r1', { onProgress: (t) => progress.push(t) }))
    expect(r.value).toBe(value)
    expect(r.error?.message ?? null).toBe(error)
    expect(progress[0].startsWith('对口型合成中')).toBe(true)
    expect(wire.calls[0].path).toBe('/api/proxy/retalk/task/r1')
  })

  it('lip-sync gives up after 20 minutes', async () => {
    wire.gets = [{ task_status: 'RUNNING' }]
    const r = await settle(proxyRetalkWait('r1'))
    expect(r.error?.message).toBe('对口型合成超时')
    expect(r.ms).toBeGreaterThan(1_200_000)
    expect(r.ms).toBeLessThanOrEqual(1_200_000 + 4000)
  })

  it('the note cuts by characters', () => {
    expect(proxyNote(' '.repeat(3) + '😀'.repeat(70))).toBe('😀'.repeat(60))
  })
})
