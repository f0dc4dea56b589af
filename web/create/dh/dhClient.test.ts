import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'

vi.mock('@/shell/native', () => import('@/test/native-fake'))
vi.mock('@/create/ai/proxyClient', () => ({
  proxySubmitJob: vi.fn(),
  proxyWaitJob: vi.fn(),
  proxyTts: vi.fn(),
  proxyRetalkSubmit: vi.fn(),
  proxyRetalkWait: vi.fn(),
}))

import { native } from '@/test/native-fake'
import { proxyRetalkSubmit, proxyRetalkWait, proxySubmitJob, proxyTts, proxyWaitJob } from '@/create/ai/proxyClient'
import {
  UnsupportedOpError,
  assetUploadQuery,
  dhUploadAsset,
  probeMediaMeta,
  runDhOps,
  runDhPlan,
  normaliseSources,
  type DhOp,
} from './dhClient'

const t2v: DhOp = { op: 't2v', title: '生成出镜形象', model: 'wan-t2v', input: { prompt: 'p' }, parameters: { size: '720*1280' }, produces: 'face' }
const tts: DhOp = { op: 'tts', title: '合成配音', model: 'cosy', input: { text: '你好', voice: 'v1' }, produces: 'speech' }
const retalk: DhOp = { op: 'retalk', title: '对口型', model: 'videoretalk', input: { video_url: '$face', audio_url: '$speech' }, produces: 'result_url' }

beforeEach(() => {
  vi.mocked(proxySubmitJob).mockReset().mockResolvedValue('pjob-1')
  vi.mocked(proxyWaitJob).mockReset().mockImplementation(async (_id, args) => {
    args?.onProgress?.('云端生成中（官方Key代理）…')
    return { task_status: 'SUCCEEDED', video_url: 'https://cdn.example/face.mp4' }
  })
  vi.mocked(proxyTts).mockReset().mockResolvedValue({ audio_url: 'https://cdn.example/speech.wav' })
  vi.mocked(proxyRetalkSubmit).mockReset().mockResolvedValue({ task_id: 'retalk-1' })
  vi.mocked(proxyRetalkWait).mockReset().mockImplementation(async (_id, args) => {
    args?.onProgress?.('对口型合成中…')
    return 'https://cdn.example/final.mp4'
  })
})

describe('runDhOps', () => {
  test('t2v → tts → retalk feeds each product into the next step', async () => {
    const progress: string[] = []
    expect(await runDhOps([t2v, tts, retalk], (t) => progress.push(t))).toBe('https://cdn.example/final.mp4')
    expect(proxySubmitJob).toHaveBeenCalledWith({ kind: 't2v', model: 'wan-t2v', input: { prompt: 'p' }, parameters: { size: '720*1280' }, note: '生成出镜形象' })
    expect(proxyTts).toHaveBeenCalledWith({ text: '你好', voice: 'v1', model: 'cosy' })
    expect(proxyRetalkSubmit).toHaveBeenCalledWith({
      videoUrl: 'https://cdn.example/face.mp4',
      audioUrl: 'https://cdn.example/speech.wav',
      model: 'videoretalk',
      videoExtension: true,
    })
    expect(progress).toEqual(['生成出镜形象…', '生成出镜形象…', '合成配音…', '对口型…', '对口型合成中，请稍候…'])
  })

  test.each([
    [{ video_extension: false }, false],
    [{ video_extension: 'no' }, true],
    [undefined, true],
  ])('retalk with parameters %j sends video extension %s', async (parameters, ext) => {
    await runDhOps([{ ...retalk, input: { video_url: 'https://a/v.mp4', audio_url: 'https://a/a.wav' }, parameters }])
    expect(vi.mocked(proxyRetalkSubmit).mock.calls[0]![0].videoExtension).toBe(ext)
  })

  test('an image-to-video job without a video link takes its first image link; none at all fails', async () => {
    vi.mocked(proxyWaitJob).mockResolvedValueOnce({ task_status: 'SUCCEEDED', image_urls: ['https://cdn.example/1.png'] })
    const i2v = { ...t2v, op: 'i2v', produces: 'result_url' }
    expect(await runDhOps([i2v])).toBe('https://cdn.example/1.png')
    vi.mocked(proxyWaitJob).mockResolvedValueOnce({ task_status: 'SUCCEEDED' })
    await expect(runDhOps([i2v])).rejects.toThrow('生成出镜形象没有产出可用结果')
  })

  test.each([
    {
      what: 'a step kind this version does not know fails at that step, after the earlier ones ran',
      steps: [t2v, { ...tts, op: 'music' }],
      error: '当前版本还不支持「music」这一步，请升级到最新版本后重试',
    },
    {
      what: 'a reference to a slot no earlier step produced',
      steps: [tts, retalk],
      error: '上一步没有产出 $face，无法继续合成',
    },
    {
      what: 'a reference to a slot holding an empty string',
      steps: [t2v, tts, retalk],
      error: '上一步没有产出 $speech，无法继续合成',
      empty: true,
    },
  ])('$what', async ({ steps, error, empty }) => {
    if (empty) vi.mocked(proxyTts).mockResolvedValueOnce({ audio_url: '' })
    await expect(runDhOps(steps)).rejects.toThrow(error)
    expect(proxySubmitJob).toHaveBeenCalledTimes(steps[0] === t2v ? 1 : 0)
    expect(proxyRetalkSubmit).not.toHaveBeenCalled()
  })

  test('the unknown step kind is an UnsupportedOpError; inherited names are no handlers', async () => {
    await expect(runDhOps([{ ...t2v, op: 'constructor' }])).rejects.toBeInstanceOf(UnsupportedOpError)
  })

  test('values that only look like references pass unchanged', async () => {
    await runDhOps([{ ...tts, input: { text: '$9 折扣 $ 起', voice: 'v' } }])
    expect(vi.mocked(proxyTts).mock.calls[0]![0].text).toBe('$9 折扣 $ 起')
  })

  test('a plan that leaves result_url empty answers "" and a run of it fails instead of reporting success', async () => {
    expect(await runDhOps([t2v])).toBe('')
    await expect(runDhPlan([t2v])).rejects.toThrow('合成完成但未返回成片地址')
    vi.mocked(proxyTts).mockResolvedValueOnce({ audio_url: 'javascript:alert(1)' })
    await expect(runDhPlan([{ ...tts, produces: 'result_url' }])).rejects.toThrow('合成完成但未返回成片地址')
  })
})

describe('sources answer', () => {
  const notText = () => JSON.parse('{"toString":1}')
  test.each([
    ['lists that are not lists', { assets: { portrait: 'x', audio: notText() }, voices: 5 }, { portrait: [], audio: [] }, [], []],
    [
      'nulls, ids of the wrong type or 0, and wrong-typed fields',
      {
        assets: { portrait: [null, 5, { id: '3' }, { id: 0, url: 'u' }, { id: 4, url: notText(), name: 7 }, { id: 5, url: 'https://a/5.png', name: '照片' }] },
        voices: [null, { name: '无编号' }, { voice_id: 'v1', name: notText(), sample_url: 5 }],
        preset_voices: [{ voice_id: notText() }, { voice_id: 'p1', name: '龙小淳', model: 'cosyvoice-v2' }],
      },
      { portrait: [{ id: 4, url: '', name: '' }, { id: 5, url: 'https://a/5.png', name: '照片' }] },
      [{ voice_id: 'v1', name: '' }],
      [{ voice_id: 'p1', name: '龙小淳', model: 'cosyvoice-v2' }],
    ],
  ])('%s: only well-formed materials and voices', (_name, raw, assets, voices, presets) => {
    const got = normaliseSources(raw)
    expect(got.assets).toMatchObject(assets)
    expect(got.assets.product).toEqual([])
    expect(got.voices).toEqual(voices)
    expect(got.preset_voices).toEqual(presets)
  })

  test.each([
    ['an HTML page', '<html>502</html>'],
    ['null', null],
    ['a text', '系统维护中'],
    ['a number', 42],
    ['a list', [{ voice_id: 'p1' }]],
    ['an object of another answer', { data: null }],
  ])('%s is a failure that says so, not empty lists', (_name, raw) => {
    expect(() => normaliseSources(raw)).toThrow('服务器返回的素材和音色无法读取')
  })

  test('an answer with only one of its lists is read, the others empty', () => {
    const got = normaliseSources({ voices: [{ voice_id: 'v1', name: '我' }] })
    expect(got.voices).toEqual([{ voice_id: 'v1', name: '我' }])
    expect(got.preset_voices).toEqual([])
    expect(got.assets.portrait).toEqual([])
  })
})

describe('asset upload', () => {
  test.each([
    [{ kind: 'portrait', name: 'a&b#c?.jpg', meta: { width: 640, height: 960 } }, { kind: 'portrait', name: 'a&b#c?.jpg', meta: '{"width":640,"height":960}' }],
    [{ kind: 'audio', name: '', meta: null }, { kind: 'audio' }],
    [{ kind: 'actor', name: 'x.mp4', meta: {} }, { kind: 'actor', name: 'x.mp4' }],
  ])('query of %j', ({ kind, name, meta }, params) => {
    expect(Object.fromEntries(new URLSearchParams(assetUploadQuery(kind, name, meta)))).toEqual(params)
  })

  test('the upload goes to /api/dh/assets with the query and answers the asset', async () => {
    native.reset()
    localStorage.setItem('vt_api_base', 'http://127.0.0.1:9')
    native.commands.upload_file = () => ({ status: 200, ok: true, body: '{"id":7,"url":"https://x/7.png","name":"a&b.png"}' })
    expect(await dhUploadAsset('/p/a&b.png', 'product', 'a&b.png')).toEqual({ id: 7, url: 'https://x/7.png', name: 'a&b.png' })
    const url = new URL(String(native.callsOf('upload_file')[0]!.args.url))
    expect(url.pathname).toBe('/api/dh/assets')
    expect([...url.searchParams]).toEqual([
      ['kind', 'product'],
      ['name', 'a&b.png'],
    ])
  })
})

describe('probeMediaMeta', () => {
  // A stand-in media element whose events the test fires.
  class FakeMedia {
    static last: FakeMedia | undefined
    onloadedmetadata: (() => void) | null = null
    onload: (() => void) | null = null
    onerror: (() => void) | null = null
    preload = ''
    muted = false
    src = ''
    duration = NaN
    videoWidth = 0
    videoHeight = 0
    naturalWidth = 0
    naturalHeight = 0
    constructor() {
      FakeMedia.last = this
    }
    removeAttribute() {}
    load() {}
  }

  beforeEach(() => {
    vi.useFakeTimers()
    vi.stubGlobal('Image', FakeMedia)
    vi.spyOn(document, 'createElement').mockImplementation(() => new FakeMedia() as unknown as HTMLElement)
  })
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
    vi.restoreAllMocks()
  })

  test.each([
    ['image', (m: FakeMedia) => Object.assign(m, { naturalWidth: 800, naturalHeight: 600 }).onload!(), { width: 800, height: 600 }],
    ['video', (m: FakeMedia) => Object.assign(m, { videoWidth: 720, videoHeight: 1280, duration: 12.5 }).onloadedmetadata!(), { width: 720, height: 1280, duration: 12.5 }],
    ['audio', (m: FakeMedia) => Object.assign(m, { duration: Infinity }).onloadedmetadata!(), { duration: 0 }],
    ['audio', (m: FakeMedia) => m.onerror!(), null],
  ] as const)('%s', async (type, fire, meta) => {
    const got = probeMediaMeta('asset://localhost/x', type)
    fire(FakeMedia.last!)
    expect(await got).toEqual(meta)
  })

  test('nothing within 8 s gives null; a late answer changes nothing', async () => {
    const got = probeMediaMeta('asset://localhost/x', 'video')
    const el = FakeMedia.last!
    vi.advanceTimersByTime(8000)
    expect(await got).toBeNull()
    expect(el.onloadedmetadata).toBeNull()
  })
})
