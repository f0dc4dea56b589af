// The provider client and the own-key clients against the loopback fake provider, through the
// native fetch fake. Polls run under fake timers; requests in flight get real time to finish.
import 'fake-indexeddb/auto'
import { setTimeout as realSleep } from 'node:timers/promises'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

import { native } from '@/test/native-fake'
import { startFakeProvider, type FakeProvider } from '@/test/fake-provider/server.mjs'
import { forgetMasterKeyForTests, saveKey } from '@/create/keys/keyVault'
import { setKeyMode } from '@/create/keys/keyMode'
import {
  ensureProxyReady,
  providerProductCopy,
  providerProductImage,
  providerTextToImage,
  providerTextToVideo,
  providerVideoPrompt,
  runTextToVideo,
  submitProviderJob,
  waitProviderJob,
} from './aiClient'
import { chatComplete, compatRewrite, enrollVoice, synthesizeSpeech, transcribeFile } from './ownKey'
import { hostileJobs, hostileTranscript } from '@/test/fake-provider/hostile.mjs'

let fake: FakeProvider
const KEY = 'sk-test-0123456789'
const VIDEO = '/api/v1/services/aigc/video-generation/video-synthesis'

beforeAll(async () => {
  fake = await startFakeProvider()
})
afterAll(() => fake.close())
beforeEach(() => {
  fake.reset()
  fake.clearLog()
  native.reset()
  localStorage.clear()
  forgetMasterKeyForTests()
  vi.stubEnv('VITE_AI_NATIVE_BASE', fake.nativeBase)
  vi.stubEnv('VITE_AI_COMPAT_BASE', fake.compatBase)
  // The deadlines run on performance.now (run time), the pace on setTimeout.
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date', 'performance'] })
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllEnvs()
  vi.restoreAllMocks()
})

/** Runs a promise to its end: real time while a request is in flight, fake time otherwise. */
async function settle<T>(p: Promise<T>): Promise<{ value?: T; error?: Error; ms: number }> {
  const start = Date.now()
  let out: { value?: T; error?: Error } | undefined
  p.then(
    (value) => (out = { value }),
    (error) => (out = { error }),
  )
  while (!out) {
    if (native.inflight > 0) await realSleep(1)
    else {
      await realSleep(0)
      if (!out && native.inflight === 0) await vi.advanceTimersByTimeAsync(500)
    }
  }
  return { ...out, ms: Date.now() - start }
}

const bodyOf = (path: string, i = 0) => fake.requestsTo('POST', path)[i]?.json

describe('provider jobs', () => {
  it('text to video: headers, body without duration, 3 s polls and the picked link', async () => {
    const tasks: string[] = []
    const r = await settle(
      providerTextToVideo({ apiKey: KEY, model: 'wanx2.1-t2v-turbo', prompt: ' 海边 ', size: '720*1280', duration: 5, onTask: (id) => tasks.push(id) }),
    )
    expect(r.value).toBe(`${fake.url}/__files/video/task-1.mp4`)
    expect(tasks).toEqual(['task-1'])
    const submit = fake.requestsTo('POST', VIDEO)[0]
    expect(submit.headers.authorization).toBe(`Bearer ${KEY}`)
    expect(submit.headers['x-dashscope-async']).toBe('enable')
    expect(submit.headers['content-type']).toBe('application/json')
    expect(submit.json).toEqual({ model: 'wanx2.1-t2v-turbo', input: { prompt: '海边' }, parameters: { size: '720*1280' } })
    expect(fake.requestsTo('GET', '/api/v1/tasks/task-1')).toHaveLength(3)
    // Three polls 3 s apart, the first 3 s after the submission.
    expect(r.ms).toBeGreaterThanOrEqual(9000)
    expect(r.ms).toBeLessThan(10_000)
  })

  it.each([
    [9, 4],
    [0, 1],
  ])('text to image with n %j sends %j', async (n, sent) => {
    await settle(providerTextToImage({ apiKey: KEY, model: 'm', prompt: 'p', n }))
    expect(bodyOf('/api/v1/services/aigc/text2image/image-synthesis').parameters.n).toBe(sent)
  })

  it.each([
    ['lower-case running, then succeeded', [{ task_status: 'running' }, { task_status: 'succeeded', results: [{ url: 'https://cdn/v.mp4' }] }], 'https://cdn/v.mp4', null],
    ['failed with the first result\'s code', [{ task_status: 'FAILED', results: [{ code: 'DataInspectionFailed', message: '内容违规' }] }], undefined, '百炼生成失败：DataInspectionFailed 内容违规'],
    ['failed without code or message', [{ task_status: 'UNKNOWN' }], undefined, '百炼生成失败：UNKNOWN'],
    ['canceled ends the wait with its failure', [{ task_status: 'RUNNING' }, { task_status: 'CANCELED', code: 'Canceled', message: '任务已取消' }], undefined, '百炼生成失败：Canceled 任务已取消'],
    ['a 500 state answer counts as running', [{ status: 500, body: 'x' }, { task_status: 'SUCCEEDED', video_url: 'https://cdn/w.mp4' }], 'https://cdn/w.mp4', null],
    ['a non-http link is no link', [{ task_status: 'SUCCEEDED', video_url: 'javascript:alert(1)' }], undefined, '生成完成但未取到视频直链（结果结构变化？请核对适配点）'],
  ])('%s', async (_, steps, value, error) => {
    fake.scriptJob(steps)
    const r = await settle(providerTextToVideo({ apiKey: KEY, model: 'm', prompt: 'p' }))
    expect(r.value).toBe(value)
    expect(r.error?.message ?? null).toBe(error)
  })

  it('state requests failing on every poll end only at the 12-minute deadline', async () => {
    vi.stubEnv('VITE_AI_NATIVE_BASE', 'http://127.0.0.1:1/api/v1')
    const r = await settle(waitProviderJob(KEY, 'task-x'))
    expect(r.error?.message).toBe('百炼生成超时（>12 分钟），请稍后重试或换更短/更小的素材')
    expect(r.ms).toBeGreaterThan(12 * 60_000)
    // The first poll past the 12 minutes ends it: one 3 s step after them at most.
    expect(r.ms).toBeLessThanOrEqual(12 * 60_000 + 3000)
  }, 60_000)

  it('a job done on the last poll, the first one past the 12 minutes, still counts', async () => {
    // Polls every 3 s: poll 240 falls on the 12 minutes exactly and goes on; poll 241 is past them,
    // and its state is read before the deadline is tested.
    fake.scriptJob([...Array.from({ length: 240 }, () => ({ task_status: 'RUNNING' })), { task_status: 'SUCCEEDED', video_url: 'https://cdn/last.mp4' }])
    const r = await settle(providerTextToVideo({ apiKey: KEY, model: 'm', prompt: 'p' }))
    expect(r.value).toBe('https://cdn/last.mp4')
    expect(fake.requestsTo('GET', '/api/v1/tasks/task-1')).toHaveLength(241)
  }, 60_000)

  it.each([
    [{ status: 401, body: 'not json' }, '百炼 Key 无效或无权限'],
    [{ status: 403, json: {} }, '百炼 Key 无效或无权限'],
    [{ status: 429, json: {} }, '百炼额度不足或触发限流'],
    [{ status: 200, body: '<html>' }, '百炼提交响应解析失败'],
    [{ status: 400, json: { code: 'InvalidParameter', message: 'size not supported' } }, '百炼提交失败（400）：size not supported'],
    [{ status: 500, json: { code: 'InternalError' } }, '百炼提交失败（500）：InternalError'],
    [{ status: 200, json: { output: {}, code: 'Model.AccessDenied' } }, '百炼未返回 task_id：Model.AccessDenied'],
    [{ status: 200, json: { output: {} } }, '百炼未返回 task_id：请确认已开通对应模型'],
    [{ drop: true as const }, /^无法连接百炼服务：/],
  ])('submission answered %j fails with %s', async (answer, text) => {
    fake.queue('POST', VIDEO, answer)
    const r = await settle(submitProviderJob(KEY, '/services/aigc/video-generation/video-synthesis', {}))
    if (text instanceof RegExp) expect(r.error?.message).toMatch(text)
    else expect(r.error?.message).toBe(text)
  })

  it('product image: checks in order, default prompt when blank, mask sent when given', async () => {
    const base = { apiKey: KEY, baseImageUrl: 'https://img/b.png' }
    const checks = await Promise.all([
      settle(providerProductImage({ ...base, baseImageUrl: '', func: 'expand' })),
      settle(providerProductImage({ ...base, func: 'description_edit_with_mask', prompt: '换 logo' })),
      settle(providerProductImage({ ...base, func: 'doodle', prompt: '  ' })),
    ])
    expect(checks.map((c) => c.error?.message)).toEqual([
      '请先选择要处理的产品图',
      '「局部重绘」需要上传涂白蒙版图（白色=要改的区域）',
      '「线稿生图」需要填写处理指令',
    ])
    const r = await settle(providerProductImage({ ...base, func: 'expand', prompt: ' ', params: { top_scale: 0.4 } }))
    expect(r.value).toEqual([`${fake.url}/__files/image/task-1-1.png`])
    expect(bodyOf('/api/v1/services/aigc/image2image/image-synthesis')).toEqual({
      model: 'wanx2.1-imageedit',
      input: { function: 'expand', base_image_url: 'https://img/b.png', prompt: '在原图基础上向外自然延展画面' },
      parameters: { n: 1, top_scale: 1 },
    })
  })
})

describe('vision requests', () => {
  it('video prompt: system with the extra requirement, video part then text, no temperature', async () => {
    fake.setChatReply('  一个人在海边奔跑  ')
    const r = await settle(providerVideoPrompt({ apiKey: KEY, model: 'qwen-vl-max', fileUrl: 'https://v/a.mp4', lang: 'en', instruction: '要电影感' }))
    expect(r.value).toBe('一个人在海边奔跑')
    const body = bodyOf('/compatible-mode/v1/chat/completions')
    expect(body.temperature).toBeUndefined()
    expect(body.messages[0].content.endsWith('\n额外要求：要电影感')).toBe(true)
    expect(body.messages[1].content).toEqual([
      { type: 'video_url', video_url: { url: 'https://v/a.mp4' } },
      { type: 'text', text: 'Reverse-engineer the generation prompt for this video.' },
    ])
  })

  it.each([
    [{ status: 500, json: {} }, '生成失败（500）：请确认所选模型支持图片输入'],
    [{ status: 200, json: { choices: [] } }, '模型响应格式异常（确认所选模型支持图片输入）'],
    [{ status: 200, json: { choices: [{ message: { content: ' ' } }] } }, '未生成文案，请换一张更清晰的产品图重试'],
    [{ status: 200, body: 'oops' }, '模型响应解析失败'],
  ])('product copy answered %j fails with %s', async (answer, text) => {
    fake.queue('POST', '/compatible-mode/v1/chat/completions', answer)
    const r = await settle(providerProductCopy({ apiKey: KEY, imageUrl: 'https://i/p.png', style: 'title' }))
    expect(r.error?.message).toBe(text)
  })
})

describe('mode dispatch and readiness', () => {
  it('own-key mode without a key fails with the settings hint and sends nothing', async () => {
    const r = await settle(runTextToVideo({ model: 'm', prompt: 'p' }))
    expect(r.error?.message).toBe('请先在「设置 · 模型设置」填写你的阿里百炼 API Key，或切换为「官方Key（代理模式）」')
    expect(fake.requests).toHaveLength(0)
  })

  it('own-key mode reads the vault key and sends it as the bearer', async () => {
    await saveKey('key_qwen', 'sk-from-vault-123')
    const r = await settle(runTextToVideo({ model: 'm', prompt: 'p' }))
    expect(r.error).toBeUndefined()
    expect(fake.requestsTo('POST', VIDEO)[0].headers.authorization).toBe('Bearer sk-from-vault-123')
  })

  it('ensureProxyReady answers ok at once in the own-key mode', async () => {
    setKeyMode('cyok')
    expect(await ensureProxyReady({ kind: 't2v', model: 'm' })).toEqual({ ok: true })
    expect(native.fetches).toHaveLength(0)
  })
})

describe('own-key chat', () => {
  it('trims trailing slashes of the base, sends only the user message for a blank system', async () => {
    fake.setChatReply('  好的  ')
    const r = await settle(chatComplete({ baseUrl: fake.compatBase + '//', apiKey: KEY, model: 'qwen-plus', system: '  ', user: '写个标题' }))
    expect(r.value).toBe('好的')
    const req = fake.requestsTo('POST', '/compatible-mode/v1/chat/completions')[0]
    expect(req.headers.authorization).toBe(`Bearer ${KEY}`)
    expect(req.json).toEqual({ model: 'qwen-plus', temperature: 0.8, messages: [{ role: 'user', content: '写个标题' }] })
  })

  it('rewrite: fixed system with the requirement, temperature 0.7', async () => {
    await settle(compatRewrite({ baseUrl: fake.compatBase, apiKey: KEY, model: 'qwen-max', text: '原文', instruction: '更短' }))
    const body = bodyOf('/compatible-mode/v1/chat/completions')
    expect(body.temperature).toBe(0.7)
    expect(body.messages[0].content.startsWith('你是资深短视频口播文案编辑。')).toBe(true)
    expect(body.messages[0].content.endsWith('\n额外要求：更短')).toBe(true)
    expect(body.messages[1]).toEqual({ role: 'user', content: '原文' })
  })

  it.each([
    [{ apiKey: '' }, null, '未配置该平台的 Key'],
    [{ model: ' ' }, null, '请选择/填写模型'],
    [{}, { status: 401, json: {} }, '模型 Key 无效或无权限'],
    [{}, { status: 429, json: {} }, '模型额度不足或触发限流'],
    [{}, { status: 502, body: 'x' }, '模型返回错误（502）'],
    [{}, { status: 200, body: 'x' }, '模型响应解析失败'],
    [{}, { status: 200, json: { data: [] } }, '模型响应格式异常，请确认 base_url 为 OpenAI 兼容接口'],
    [{}, { drop: true as const }, /^无法连接模型服务：/],
  ])('chat with %j answered %j fails with %s', async (change, answer, text) => {
    if (answer) fake.queue('POST', '/compatible-mode/v1/chat/completions', answer)
    const r = await settle(chatComplete({ baseUrl: fake.compatBase, apiKey: KEY, model: 'm', user: 'u', ...change }))
    if (text instanceof RegExp) expect(r.error?.message).toMatch(text)
    else expect(r.error?.message).toBe(text)
  })
})

describe('file transcription', () => {
  const args = () => ({ cred: { api_key: KEY }, fileUrl: 'https://a/v.mp4', model: 'paraformer-v2', languageHints: ['zh'] })

  it('submits, polls and reads the result file', async () => {
    const progress: string[] = []
    const r = await settle(transcribeFile({ ...args(), onProgress: (t) => progress.push(t) }))
    expect(r.value).toBe('大家好，今天给大家分享三个剪辑小技巧。')
    expect(progress).toEqual(['提交云端识别…', '云端识别中…'])
    const submit = fake.requestsTo('POST', '/api/v1/services/audio/asr/transcription')[0]
    expect(submit.headers['x-dashscope-async']).toBe('enable')
    expect(submit.json).toEqual({ model: 'paraformer-v2', input: { file_urls: ['https://a/v.mp4'] }, parameters: { language_hints: ['zh'] } })
  })

  it('sends no parameters without hints', async () => {
    await settle(transcribeFile({ ...args(), model: '', languageHints: [] }))
    expect(bodyOf('/api/v1/services/audio/asr/transcription')).toEqual({ model: 'fun-asr', input: { file_urls: ['https://a/v.mp4'] } })
  })

  it('UNKNOWN keeps polling until the 10-minute deadline', async () => {
    fake.scriptJob([{ task_status: 'UNKNOWN' }])
    const r = await settle(transcribeFile(args()))
    expect(r.error?.message).toBe('百炼识别超时')
    expect(r.ms).toBeGreaterThan(10 * 60_000)
  }, 60_000)

  it('a finished task whose result links all fail gives an empty text', async () => {
    fake.scriptJob([{ task_status: 'SUCCEEDED', results: [{ transcription_url: `${fake.url}/missing/1.json` }, { transcription_url: `${fake.url}/missing/2.json` }] }])
    expect((await settle(transcribeFile(args()))).value).toBe('')
  })

  it.each([
    [[{ task_status: 'FAILED', results: [{ code: 'FILE_DOWNLOAD_FAILED', message: 'download failed' }] }], '百炼识别失败：FILE_DOWNLOAD_FAILED download failed'],
    [[{ task_status: 'CANCELED' }], '百炼识别失败：CANCELED'],
    [[{ status: 200, body: 'not json' }], '服务器返回的数据无法解析（HTTP 200）'],
  ])('task %j ends with %s', async (steps, text) => {
    fake.scriptJob(steps)
    const r = await settle(transcribeFile(args()))
    expect(r.error?.message).toBe(text)
  })

  it.each([
    [{ cred: {} }, null, '未配置百炼 Key'],
    [{}, { status: 403, json: {} }, '百炼 Key 无效或无权限'],
    [{}, { status: 429, json: {} }, '百炼提交失败（429）'],
    [{}, { status: 200, json: { output: {} } }, '百炼未返回 task_id（确认已开通录音文件识别）'],
    [{}, { status: 200, body: '{"output":{"task_id":"t-', contentType: 'application/json' }, '服务器返回的数据无法解析（HTTP 200）'],
  ])('submission %j answered %j fails with %s', async (change, answer, text) => {
    if (answer) fake.queue('POST', '/api/v1/services/audio/asr/transcription', answer)
    expect((await settle(transcribeFile({ ...args(), ...change }))).error?.message).toBe(text)
  })
})

describe('hostile provider answers', () => {
  const link = 'https://cdn.example/ok'
  it.each([
    ['a video job: the one well-formed result link', () => providerTextToVideo({ apiKey: KEY, model: 'm', prompt: 'p' }), 'video', link, null],
    ['an image job: the one well-formed picture link', () => providerTextToImage({ apiKey: KEY, model: 'm', prompt: 'p' }), 'images', [link], null],
    ['a failed job whose code and message are objects: its status', () => providerTextToVideo({ apiKey: KEY, model: 'm', prompt: 'p' }), 'failed', undefined, '百炼生成失败：FAILED'],
  ] as const)('%s', async (_name, run, script, value, error) => {
    fake.scriptJob([...hostileJobs(link)[script]])
    const r = await settle((run as () => Promise<unknown>)())
    expect(r.value).toEqual(value)
    expect(r.error?.message ?? null).toBe(error)
  })

  it('a transcript list keeps the texts of its object entries', async () => {
    fake.scriptJob([{ task_status: 'SUCCEEDED', results: [null, 5, { transcription_url: `${fake.url}/__files/transcription/t.json` }] }])
    fake.queue('GET', '/__files/transcription/t.json', { json: hostileTranscript() })
    const r = await settle(transcribeFile({ cred: { api_key: KEY }, fileUrl: 'https://a/v.mp4' }))
    expect(r.error).toBeUndefined()
    expect(r.value).toBe('第一句。7')
  })
})

describe('voice enrolment', () => {
  const ENROLL = '/api/v1/services/audio/tts/customization'
  const sample = 'https://oss.example.com/s/a.wav?Expires=1&Signature=SECRET'

  it('creates a voice with the default prefix', async () => {
    const r = await settle(enrollVoice({ apiKey: KEY, sampleUrl: sample, targetModel: 'cosyvoice-v3.5-flash' }))
    expect(r.value).toMatch(/^cosyvoice-v3\.5-flash-qovra-/)
    expect(bodyOf(ENROLL)).toEqual({
      model: 'voice-enrollment',
      input: { action: 'create_voice', target_model: 'cosyvoice-v3.5-flash', prefix: 'qovra', url: sample },
    })
  })

  it.each([
    [{ status: 400, json: { code: 'BadRequest', message: 'file_download_failed' } }, true],
    [{ status: 400, json: { message: 'Download of the file failed' } }, true],
    [{ status: 400, json: { code: 'Url404' } }, false],
    [{ status: 502, json: { message: 'upstream 404 not found' } }, true],
    [{ status: 400, json: { message: 'error 4040' } }, false],
  ])('answer %j explains the unreachable sample: %s', async (answer, explained) => {
    fake.queue('POST', ENROLL, answer)
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    const r = await settle(enrollVoice({ apiKey: KEY, sampleUrl: sample }))
    if (explained) {
      expect(r.error?.message).toBe(
        '云端拉取声音样本失败（404）：样本已上传，但服务器返回的公网直链云端下载不到，通常是后端 OSS / 下载域名未配好。可把这个地址贴到浏览器验证能否下载：' + sample,
      )
    } else {
      const text = (answer.json as { message?: string; code?: string }).message ?? (answer.json as { code: string }).code
      expect(r.error?.message).toBe(`声音复刻失败（${answer.status}：${text}）`)
    }
    // The console record names the sample without its signed query.
    expect(log).toHaveBeenCalledWith('[enrollVoice] 声音复刻失败', {
      status: answer.status,
      message: expect.any(String),
      sampleUrl: 'https://oss.example.com/s/a.wav',
    })
    expect(JSON.stringify(log.mock.calls)).not.toContain('SECRET')
  })

  it.each([
    [{ apiKey: '' }, null, '未配置阿里云百炼 Key'],
    [{ sampleUrl: '' }, null, '缺少录音样本直链'],
    [{}, { status: 401, json: {} }, '百炼 Key 无效或无权限（声音复刻）'],
    [{}, { status: 500, body: 'x' }, '声音复刻失败（500）'],
    [{}, { status: 200, body: 'x' }, '声音复刻响应解析失败'],
    [{}, { status: 200, json: { output: {}, code: 'Quota' } }, '声音复刻未返回 voice_id：Quota'],
    [{}, { status: 200, json: { output: { other: 1 } } }, '声音复刻未返回 voice_id：{"output":{"other":1}}'],
    [{}, { drop: true as const }, /^无法连接声音复刻服务：/],
  ])('enrolment %j answered %j fails with %s', async (change, answer, text) => {
    if (answer) fake.queue('POST', ENROLL, answer)
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const r = await settle(enrollVoice({ apiKey: KEY, sampleUrl: sample, ...change }))
    if (text instanceof RegExp) expect(r.error?.message).toMatch(text)
    else expect(r.error?.message).toBe(text)
  })
})

describe('speech synthesis', () => {
  it.each([
    ['qwen-tts-latest', '/api/v1/services/aigc/multimodal-generation/generation', { text: '你好', voice: 'Cherry' }],
    ['cosyvoice-v3.5-flash', '/api/v1/services/audio/tts/SpeechSynthesizer', { text: '你好', voice: 'Cherry', format: 'wav', sample_rate: 24000 }],
  ])('%s posts to its endpoint with its input', async (model, path, input) => {
    const r = await settle(synthesizeSpeech({ apiKey: KEY, text: ' 你好 ', voice: 'Cherry', model }))
    expect(r.value?.format).toBe('wav')
    expect(r.value?.url).toMatch(new RegExp(`^${fake.url}/__files/audio/`))
    expect(bodyOf(path)).toEqual({ model, input })
  })

  it.each([
    [{ voice: '' }, null, '缺少音色（请先选一个系统音色，或创建你的专属音色）'],
    [{ text: '   ' }, null, '文案为空，无法合成语音'],
    [{}, { status: 403, json: {} }, '百炼 Key 无效或无权限（TTS）'],
    [{}, { status: 429, json: {} }, '百炼额度不足或触发限流（TTS）'],
    [{}, { status: 400, json: { message: 'voice not found' } }, '语音合成失败（400：voice not found）'],
    [{}, { status: 500, body: '' }, '语音合成失败（500）'],
    [{}, { status: 200, body: '<x>' }, '语音合成响应解析失败'],
    [{}, { status: 200, json: { output: { audio: { url: 'file:///tmp/a.wav' } }, message: 'no audio' } }, '语音合成未返回音频 URL：no audio'],
  ])('synthesis %j answered %j fails with %s', async (change, answer, text) => {
    if (answer) fake.queue('POST', '/api/v1/services/audio/tts/SpeechSynthesizer', answer)
    const r = await settle(synthesizeSpeech({ apiKey: KEY, text: '你好', voice: 'v', ...change }))
    expect(r.error?.message).toBe(text)
  })
})
