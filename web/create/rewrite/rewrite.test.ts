import http from 'node:http'
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import { rewriteState } from '@/test/fake-backend/routes/rewrite.mjs'
import type { DhVoice } from '@/create/dh/dhClient'
import type { VoiceRecord } from '@/create/voice/voiceLibrary'
import { asrModelInUse, chooseProvider, extractionFailure, isLocalHost, resolvePublicUrl, rewriteSystem, REWRITE_SYSTEM } from './sources'
import { chosenVoice, faceOutOfRange, outputBaseName, outputFileName, ownKeyLipSync, LIPSYNC_DEADLINE_MS } from './synthesis'
import { CHAT_PROVIDERS } from '@/create/catalogue'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

// Every HEAD a page sends goes to this scripted answer instead of the network.
const heads = vi.hoisted(() => ({ answer: 200 as number | Error, urls: [] as string[] }))
// The provider base of the lip-sync tests: a scripted loopback server.
const provider = vi.hoisted(() => ({ base: '' }))

vi.mock('@/shell/api', async (importOriginal) => {
  const real = await importOriginal<typeof import('@/shell/api')>()
  return {
    ...real,
    shellFetch: async (input: string | URL | Request, init?: RequestInit) => {
      if (init?.method === 'HEAD') {
        heads.urls.push(String(input))
        if (heads.answer instanceof Error) throw heads.answer
        return new Response(null, { status: heads.answer })
      }
      return real.shellFetch(input, init)
    },
  }
})
vi.mock('@/create/ai/provider', async (importOriginal) => {
  const real = await importOriginal<typeof import('@/create/ai/provider')>()
  return { ...real, nativeBase: () => provider.base }
})

useFakeBackend({ users: [{ username: 'u', password: 'p' }] })

beforeEach(() => {
  localStorage.setItem('vt_token', fake.issueToken('u'))
  heads.answer = 200
  heads.urls.length = 0
})

describe('resolvePublicUrl', () => {
  async function withAsset(): Promise<string> {
    rewriteState(fake.state).assets.set('7', { id: '7', filename: 'a.mp4', data: new Uint8Array() })
    return '7'
  }

  it.each([
    ['https://cdn.example.com/a.mp4', 200, 'https://cdn.example.com/a.mp4'],
    ['http://172.32.0.1/a.mp4', 200, 'http://172.32.0.1/a.mp4'],
    ['https://cdn.example.com/a.mp4', 405, 'https://cdn.example.com/a.mp4'],
    ['https://cdn.example.com/a.mp4', 403, '素材直链自检失败（HTTP 403），云端将同样拉取失败：https://cdn.example.com/a.mp4'],
  ])('%s with HEAD %d', async (address, head, outcome) => {
    const id = await withAsset()
    fake.queue('POST', `/api/video-rewrite/assets/${id}/ephemeral-url`, { json: { url: address } })
    heads.answer = head
    const got = await resolvePublicUrl(id, () => undefined).catch((e: Error) => e.message)
    expect(got).toBe(outcome)
    expect(heads.urls).toEqual([address])
  })

  it.each([
    'http://192.168.1.20/a.mp4',
    'http://192.168.0.0/a.mp4',
    'http://192.168.255.255/a.mp4',
    'http://172.20.0.5/a.mp4',
    'http://172.16.0.0/a.mp4',
    'http://172.31.255.255/a.mp4',
    'http://10.1.2.3/a.mp4',
    'http://10.0.0.0/a.mp4',
    'http://10.255.255.255/a.mp4',
    'http://127.0.0.2/a.mp4',
    'http://127.0.0.1/a.mp4',
    'http://127.255.255.255/a.mp4',
    'http://0.0.0.0/a.mp4',
    'http://169.254.169.254/latest',
    'http://169.254.0.0/a.mp4',
    'http://169.254.255.255/a.mp4',
    'http://localhost:8000/a.mp4',
    'http://[::1]/a.mp4',
    'http://[fd12:3456::1]/a.mp4',
    'http://[fc00::1]/a.mp4',
    'http://[fdff:ffff::1]/a.mp4',
    'http://[fe80::1]/a.mp4',
    'http://[febf::1]/a.mp4',
    'http://[::ffff:127.0.0.1]/a.mp4',
  ])('%s is refused before any HEAD', async (address) => {
    const id = await withAsset()
    fake.queue('POST', `/api/video-rewrite/assets/${id}/ephemeral-url`, { json: { url: address } })
    await expect(resolvePublicUrl(id, () => undefined)).rejects.toThrow(`素材直链是本机/内网地址，第三方云拉不到：${address}。`)
    expect(heads.urls).toEqual([])
  })

  it('a 404 falls back to the signed address with a warning; a 500 stops with the backend error', async () => {
    const id = await withAsset()
    const warnings: string[] = []
    fake.queue('POST', `/api/video-rewrite/assets/${id}/ephemeral-url`, { status: 404, json: { detail: '未配置' } })
    fake.queue('GET', `/api/video-rewrite/assets/${id}/public-url`, { json: { url: 'https://oss.example.com/s.mp4?sig=1' } })
    await expect(resolvePublicUrl(id, (w) => warnings.push(w))).resolves.toBe('https://oss.example.com/s.mp4?sig=1')
    expect(warnings).toEqual(['云端直链走了回退方案（OSS 直传未生效：HTTP 404：未配置），百炼可能拉取失败'])

    fake.queue('POST', `/api/video-rewrite/assets/${id}/ephemeral-url`, { json: {} })
    fake.queue('GET', `/api/video-rewrite/assets/${id}/public-url`, { json: { url: 'https://oss.example.com/s.mp4' } })
    warnings.length = 0
    await resolvePublicUrl(id, (w) => warnings.push(w))
    expect(warnings[0]).toContain('OSS 直传未生效：返回空')

    fake.queue('POST', `/api/video-rewrite/assets/${id}/ephemeral-url`, { status: 500, json: { detail: '存储故障' } })
    await expect(resolvePublicUrl(id, () => undefined)).rejects.toThrow('存储故障')
    expect(fake.requestsTo('GET', `/api/video-rewrite/assets/${id}/public-url`)).toHaveLength(2)
  })

  it.each([
    [405, true],
    [501, true],
    [403, false],
    [502, false],
  ])('a short-lived address request failing with %d falls back: %s', async (status, fallsBack) => {
    const id = await withAsset()
    const warnings: string[] = []
    fake.queue('POST', `/api/video-rewrite/assets/${id}/ephemeral-url`, { status, json: { detail: '不可用' } })
    fake.queue('GET', `/api/video-rewrite/assets/${id}/public-url`, { json: { url: 'https://oss.example.com/s.mp4' } })
    const got = await resolvePublicUrl(id, (w) => warnings.push(w)).catch((e: Error) => e.message)
    expect(got).toBe(fallsBack ? 'https://oss.example.com/s.mp4' : '不可用')
    expect(warnings).toEqual(fallsBack ? [`云端直链走了回退方案（OSS 直传未生效：HTTP ${status}：不可用），百炼可能拉取失败`] : [])
  })

  it('a HEAD that cannot connect fails the self-test with its text', async () => {
    const id = await withAsset()
    fake.queue('POST', `/api/video-rewrite/assets/${id}/ephemeral-url`, { json: { url: 'https://cdn.example.com/a.mp4' } })
    heads.answer = new Error('connection refused')
    await expect(resolvePublicUrl(id, () => undefined)).rejects.toThrow('素材直链自检失败（connection refused）')
  })

  it('public hosts pass the private-address check', () => {
    // Each private range's neighbours on both sides are public.
    for (const h of [
      'cdn.example.com',
      '8.8.8.8',
      '[2001:db8::1]',
      '9.255.255.255',
      '11.0.0.0',
      '172.15.0.1',
      '172.15.255.255',
      '172.32.0.0',
      '192.167.255.255',
      '192.169.0.1',
      '192.169.0.0',
      '126.255.255.255',
      '128.0.0.0',
      '169.253.255.255',
      '169.255.0.0',
      '[fbff::1]',
      '[fe00::1]',
      '[fec0::1]',
    ]) {
      expect(isLocalHost(h), h).toBe(false)
    }
  })
})

describe('recognition model and texts', () => {
  it.each([
    [null, null, { model: 'fun-asr', hints: ['zh', 'en'], missingCustom: false }],
    [{ bailian: 'paraformer-v2' }, null, { model: 'paraformer-v2', hints: ['zh'], missingCustom: false }],
    [{ bailian: 'paraformer-v1' }, null, { model: 'paraformer-v1', hints: [], missingCustom: false }],
    [{ bailian: '__custom__' }, { bailian: '  my-asr ' }, { model: 'my-asr', hints: [], missingCustom: false }],
    [{ bailian: '__custom__' }, { bailian: '  ' }, { model: '', hints: [], missingCustom: true }],
  ])('stored %j / custom %j', (asr, custom, want) => {
    if (asr) localStorage.setItem('vt_asr_cloud_model', JSON.stringify(asr))
    if (custom) localStorage.setItem('vt_video_custom_model', JSON.stringify(custom))
    expect(asrModelInUse()).toEqual(want)
  })

  it.each([
    ['FILE_DOWNLOAD_FAILED: cannot fetch', 'https://x/a.mp4', 'FILE_DOWNLOAD_FAILED: cannot fetch（提交的直链：https://x/a.mp4）'],
    ['file_download error', 'https://x/a.mp4', 'file_download error（提交的直链：https://x/a.mp4）'],
    ['百炼识别失败：download_failed', 'https://x/a.mp4', '百炼识别失败：download_failed（提交的直链：https://x/a.mp4）'],
    ['not a Valid File URL', 'https://x/a.mp4', 'not a Valid File URL（提交的直链：https://x/a.mp4）'],
    ['DOWNLOAD_FAILED', '', 'DOWNLOAD_FAILED'],
    ['百炼 Key 无效或无权限', 'https://x/a.mp4', '百炼 Key 无效或无权限'],
    ['', 'https://x/a.mp4', '视频转文本失败'],
  ])('failure %j with address %j', (message, address, shown) => {
    expect(extractionFailure(new Error(message), '视频转文本失败', address)).toBe(shown)
  })

  it('rewrite provider: stays while configured, else qwen, else none', () => {
    const qwen = CHAT_PROVIDERS.qwen
    expect(chooseProvider('qwen', [qwen])).toBe('qwen')
    expect(chooseProvider('deepseek', [qwen])).toBe('qwen')
    expect(chooseProvider('qwen', [])).toBe('')
    expect(rewriteSystem('  ')).toBe(REWRITE_SYSTEM)
    expect(rewriteSystem(' 更短 ')).toBe(`${REWRITE_SYSTEM}\n额外要求：更短`)
  })
})

describe('voice, face and saved name', () => {
  const system: DhVoice[] = [{ voice_id: 'sys-1', name: '晓晓', model: 'qwen-tts' }]
  const personal = [{ id: 'p1', name: '我的声音' }] as VoiceRecord[]

  it('a selected system voice wins over a personal one; an unknown personal id counts as none', () => {
    expect(chosenVoice('sys-1', 'p1', system, personal)).toEqual({ kind: 'system', voice: system[0] })
    expect(chosenVoice('', 'p1', system, personal)).toEqual({ kind: 'personal', record: personal[0] })
    expect(chosenVoice('', 'gone', system, personal)).toEqual({ kind: 'none' })
  })

  it.each([
    [600, 1080, true],
    [640, 2048, false],
    [2048, 640, false],
    [2049, 1080, true],
    [720, 639, true],
    [0, 0, false], // probe timed out: passes
  ])('%d×%d out of range: %s', (w, h, out) => {
    expect(faceOutOfRange(w, h)).toBe(out)
  })

  it.each([
    ['ai', 'clip.mp4', 'src.mp4', 'AI出镜'],
    ['upload', 'my\r\nclip.mov', '', 'my clip'],
    ['upload', '', 'from-asset.mkv', 'from-asset'],
    ['upload', '', '', 'synth'],
    ['upload', '一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十多出来的.mp4', '', '一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十'],
    ['upload', '   .mp4', '', 'synth'],
    ['upload', 'archive.tar.gz', '', 'archive.tar'],
  ] as const)('%s / %j / %j → %j', (faceMode, clipName, assetFilename, base) => {
    expect(outputBaseName({ faceMode, clipName, assetFilename })).toBe(base)
  })

  it('the file name adds the suffix', () => {
    expect(outputFileName({ faceMode: 'upload', clipName: 'face.mp4', assetFilename: '' })).toBe('face-合成.mp4')
  })
})

describe('ownKeyLipSync', () => {
  type Answer = { status: number; body: unknown }
  const script: { submit: Answer; tasks: Answer[]; seen: { method: string; url: string; headers: http.IncomingHttpHeaders; body: string }[] } = {
    submit: { status: 200, body: {} },
    tasks: [],
    seen: [],
  }
  let server: http.Server

  beforeAll(async () => {
    server = http.createServer((req, res) => {
      let body = ''
      req.on('data', (c) => (body += c))
      req.on('end', () => {
        script.seen.push({ method: req.method ?? '', url: req.url ?? '', headers: req.headers, body })
        const a = req.method === 'POST' ? script.submit : (script.tasks.shift() ?? { status: 200, body: { output: { task_status: 'RUNNING' } } })
        res.writeHead(a.status, { 'content-type': 'application/json' })
        res.end(typeof a.body === 'string' ? a.body : JSON.stringify(a.body))
      })
    })
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()))
    provider.base = `http://127.0.0.1:${(server.address() as { port: number }).port}/api/v1`
  })
  afterAll(() => new Promise<void>((r) => server.close(() => r())))
  beforeEach(() => {
    script.seen.length = 0
    script.tasks = []
    vi.useRealTimers()
  })

  // Lets fake time pass in small steps (real I/O turns between them) until the condition holds.
  async function until(cond: () => boolean, step = 50): Promise<void> {
    for (let i = 0; i < 20000 && !cond(); i++) {
      await new Promise((r) => setImmediate(r))
      await vi.advanceTimersByTimeAsync(step)
    }
    expect(cond()).toBe(true)
  }

  const args = { apiKey: 'sk-1', model: 'videoretalk', faceUrl: 'https://f/face.mp4', audioUrl: 'https://f/a.wav' }

  it.each([
    [{ apiKey: '' }, '未配置阿里百炼（DashScope）Key'],
    [{ model: '' }, '请先选择合并模型'],
    [{ faceUrl: '' }, '缺少出镜视频地址'],
    [{ audioUrl: '' }, '缺少音频地址'],
  ])('missing %j', async (missing, message) => {
    await expect(ownKeyLipSync({ ...args, ...missing })).rejects.toThrow(message)
    expect(script.seen).toHaveLength(0)
  })

  it.each([
    [401, {}, '阿里百炼 Key 无效或无权限'],
    [403, 'not json', '阿里百炼 Key 无效或无权限'],
    [429, {}, '阿里百炼额度不足或触发限流'],
    [400, { code: 'InvalidParameter', message: '视频过短' }, '提交合并失败（400：视频过短）'],
    [500, 'oops', '提交合并失败（500）'],
    [200, { code: 'NoTask' }, '未返回 task_id：NoTask'],
    [200, { request_id: 'r1' }, '未返回 task_id：{"request_id":"r1"}'],
  ])('submit answered %d %j', async (status, body, message) => {
    script.submit = { status, body }
    await expect(ownKeyLipSync(args)).rejects.toThrow(message)
  })

  it('submits with the three headers, polls every 4 s, skips failed answers and reads the result fields', async () => {
    script.submit = { status: 200, body: { output: { task_id: 't-1' } } }
    const progress: string[] = []
    script.tasks = [
      { status: 502, body: {} },
      { status: 200, body: { output: { task_status: 'running' } } },
      { status: 200, body: { status: 'succeeded', results: [{ video_url: 'https://r/out.mp4' }] } },
    ]
    vi.useFakeTimers({ toFake: ['setTimeout', 'Date', 'performance'] })
    const run = ownKeyLipSync({ ...args, onProgress: (t) => progress.push(t) })
    const started = Date.now()
    await until(() => script.seen.length === 4)
    const elapsed = Date.now() - started
    vi.useRealTimers()
    expect(elapsed).toBeGreaterThanOrEqual(12000)
    expect(elapsed).toBeLessThan(12500)
    await expect(run).resolves.toBe('https://r/out.mp4')
    const [submit, ...polls] = script.seen
    expect(submit.url).toBe('/api/v1/services/aigc/image2video/video-synthesis')
    expect(submit.headers).toMatchObject({ authorization: 'Bearer sk-1', 'content-type': 'application/json', 'x-dashscope-async': 'enable' })
    expect(JSON.parse(submit.body)).toEqual({
      model: 'videoretalk',
      input: { video_url: 'https://f/face.mp4', audio_url: 'https://f/a.wav' },
      parameters: { video_extension: true },
    })
    expect(polls.map((p) => p.url)).toEqual(['/api/v1/tasks/t-1', '/api/v1/tasks/t-1', '/api/v1/tasks/t-1'])
    expect(progress).toEqual(['提交合并任务…', '合并中…（RUNNING）', '合并中…（SUCCEEDED）'])
  })

  it.each([
    [{ output: { task_status: 'SUCCEEDED', video_url: 'https://r/a.mp4' } }, 'https://r/a.mp4'],
    [{ output: { task_status: 'SUCCESS', results: [{ video_url: 'https://r/b.mp4' }] } }, 'https://r/b.mp4'],
    [{ output: { task_status: 'SUCCEEDED' }, results: [{ video_url: 'https://r/c.mp4' }] }, 'https://r/c.mp4'],
    [{ output: { task_status: 'SUCCEEDED' } }, Error('合并完成但未返回成片地址（请核对成片字段路径）')],
    [{ output: { task_status: 'FAILED', message: '人脸未检出' } }, Error('合并失败：人脸未检出')],
    [{ output: { task_status: 'CANCELLED' } }, Error('合并失败：CANCELLED')],
  ])('final answer %j', async (answer, want) => {
    script.submit = { status: 200, body: { task_id: 't-2' } }
    script.tasks = [{ status: 200, body: answer }]
    vi.useFakeTimers({ toFake: ['setTimeout', 'Date', 'performance'] })
    const run = ownKeyLipSync(args).then(
      (v) => v,
      (e: Error) => e,
    )
    await until(() => script.seen.length === 2)
    vi.useRealTimers()
    const got = await run
    if (want instanceof Error) expect((got as Error).message).toBe(want.message)
    else expect(got).toBe(want)
  })

  it('answers that never end stop with the timeout text once 20 minutes have passed', async () => {
    script.submit = { status: 200, body: { output: { task_id: 't-3' } } }
    vi.useFakeTimers({ toFake: ['setTimeout', 'Date', 'performance'] })
    const run = ownKeyLipSync(args).then(
      () => 'done',
      (e: Error) => e.message,
    )
    let outcome = ''
    void run.then((t) => (outcome = t))
    await until(() => outcome !== '', 500)
    vi.useRealTimers()
    expect(outcome).toBe('合并超时，请稍后重试或缩短素材时长')
    expect(script.seen.length - 1).toBe(LIPSYNC_DEADLINE_MS / 4000 + 1)
  }, 60000)
})
