import 'fake-indexeddb/auto'
import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import { startFakeProvider, type FakeProvider } from '@/test/fake-provider/server.mjs'
import { forgetMasterKeyForTests, saveKey } from '@/create/keys/keyVault'
import { setKeyMode } from '@/create/keys/keyMode'
import { sendProjectToAutoProduce, sendToAutoProduce, takeAutoProducePrefill } from '@/create/ads/adStudio'
import { SCRIPT_SYSTEM_PROMPT } from './script'
import { currentStep, generateScript, prefillState, requestScript, synthesizeVoice } from './autoProduce'

const REPLY = '总时长：9秒\n全文脚本：早餐一杯好果汁。\n分句列表：\n1. 早餐一杯好果汁。| 预估时长：4秒\n2. 一键清洗。| 预估时长：5秒'

let provider: FakeProvider
useFakeBackend({ users: [{ username: 'p', password: 'pw' }] })
beforeAll(async () => {
  provider = await startFakeProvider()
})
afterAll(() => provider.close())
beforeEach(() => {
  provider.reset()
  provider.clearLog()
  forgetMasterKeyForTests()
  sessionStorage.clear()
  vi.stubEnv('VITE_AI_NATIVE_BASE', provider.nativeBase)
  localStorage.setItem('vt_token', fake.issueToken('p'))
})

describe('script in the own-key mode', () => {
  test('posts the fixed prompt and the chosen model; the reply becomes shots', async () => {
    await saveKey('key_qwen', 'sk-user')
    localStorage.setItem('vt_llm_model', JSON.stringify({ qwen: 'qwen-max' }))
    provider.setChatReply(REPLY)
    const got = await generateScript('  榨汁杯  ', '15-30秒')
    expect(got.notice).toBe('脚本已生成：约 9 秒 · 2 个镜头')
    expect(got.shots.map((s) => s.text)).toEqual(['早餐一杯好果汁。', '一键清洗。'])
    const req = provider.requestsTo('POST', '/api/v1/services/aigc/text-generation/generation')[0]
    expect(req.headers.authorization).toBe('Bearer sk-user')
    expect(req.json).toEqual({
      model: 'qwen-max',
      input: {
        messages: [
          { role: 'system', content: SCRIPT_SYSTEM_PROMPT },
          { role: 'user', content: '榨汁杯\n\n目标时长：15-30秒，据此生成口播文案。' },
        ],
      },
      parameters: { result_format: 'message', temperature: 0.6, top_p: 0.9 },
    })
  })

  test.each([
    [{ status: 401, json: { code: 'InvalidApiKey' } }, '阿里云百炼 Key 无效或无权限'],
    [{ status: 403, body: 'no' }, '阿里云百炼 Key 无效或无权限'],
    [{ status: 429, json: {} }, '阿里云百炼额度不足或触发限流'],
    [{ status: 500, json: { code: 'InternalError', message: '服务繁忙' } }, '生成脚本失败（500：服务繁忙）'],
    [{ status: 400, json: { code: 'InvalidParameter' } }, '生成脚本失败（400：InvalidParameter）'],
    [{ status: 502, body: '<html>' }, '生成脚本失败（502）'],
    [{ json: { output: { choices: [{ message: { content: '' } }], text: '  ' } } }, '模型未返回脚本内容'],
    [{ body: 'not json' }, '模型未返回脚本内容'],
  ])('answer %j fails with "%s"', async (answer, text) => {
    await saveKey('key_qwen', 'sk-user')
    provider.queue('POST', '/api/v1/services/aigc/text-generation/generation', answer)
    await expect(requestScript('榨汁杯', '30-60秒')).rejects.toThrow(text)
  })

  test('output.text serves when there are no choices; a missing key and a blank topic fail first', async () => {
    await expect(requestScript('榨汁杯', '30-60秒')).rejects.toThrow(
      '请先在「设置 · 模型设置」填写你的阿里百炼 API Key，或切换为「官方Key（代理模式）」',
    )
    await saveKey('key_qwen', 'sk-user')
    provider.queue('POST', '/api/v1/services/aigc/text-generation/generation', { json: { output: { text: '只有 text' } } })
    expect(await requestScript('榨汁杯', '30-60秒')).toBe('只有 text')
    await expect(requestScript('  ', '30-60秒')).rejects.toThrow('请先填写选题 / 产品与卖点')
    expect(provider.requestsTo('POST', '/api/v1/services/aigc/text-generation/generation')).toHaveLength(1)
  })
})

describe('script and voice in the official mode', () => {
  beforeEach(() => setKeyMode('official'))

  test('the script goes through the backend proxy with its note; an empty answer fails', async () => {
    fake.queue('POST', '/api/proxy/chat', { json: { content: REPLY } })
    expect((await generateScript('榨汁杯', '30-60秒')).parsed.totalSeconds).toBe(9)
    expect(fake.requestsTo('POST', '/api/proxy/chat')[0].json).toEqual({
      model: 'qwen-plus',
      system: SCRIPT_SYSTEM_PROMPT,
      user: '榨汁杯\n\n目标时长：30-60秒，据此生成口播文案。',
      temperature: 0.6,
      note: '一键成片·脚本',
    })
    fake.queue('POST', '/api/proxy/chat', { json: {} })
    await expect(requestScript('榨汁杯', '30-60秒')).rejects.toThrow('脚本生成失败：未返回内容')
  })

  test('the voice: proxy speech with the fixed model; no usable address fails', async () => {
    fake.queue('POST', '/api/proxy/tts', [{ json: { audio_url: 'https://cdn.example/v.wav' } }, { json: { audio_url: 'file:///etc/passwd' } }])
    expect(await synthesizeVoice(' 全文 ', 'longwan')).toBe('https://cdn.example/v.wav')
    expect(fake.requestsTo('POST', '/api/proxy/tts')[0].json).toEqual({
      text: '全文',
      voice: 'longwan',
      model: 'cosyvoice-v3.5-flash',
      format: 'wav',
      sample_rate: 24000,
    })
    await expect(synthesizeVoice('全文', 'longwan')).rejects.toThrow('配音失败：未返回音频地址')
    await expect(synthesizeVoice('  ', 'longwan')).rejects.toThrow('脚本为空，无法配音')
    await expect(synthesizeVoice('全文', '')).rejects.toThrow('请先选择配音音色')
  })
})

test('own-key voice without a key names the missing key', async () => {
  setKeyMode('cyok')
  await expect(synthesizeVoice('全文', 'longwan')).rejects.toThrow(
    '未配置阿里百炼 Key（配音需要），请在「设置 · 模型设置」填写或切换官方代理模式',
  )
})

describe('prefill', () => {
  test('a brief fills topic and duration; an unknown hint keeps the page default', () => {
    sendToAutoProduce('【产品/店铺】棉被', '60-90秒')
    expect(prefillState(takeAutoProducePrefill())).toEqual({
      topic: '【产品/店铺】棉被',
      durationHint: '60-90秒',
      notice: '已带入广告工坊的选题与风格要求，点「AI 生成脚本」继续',
    })
    sendToAutoProduce('x', '2小时')
    expect(prefillState(takeAutoProducePrefill())?.durationHint).toBeUndefined()
    expect(prefillState(takeAutoProducePrefill())).toBeNull()
  })

  test('a project of three shots fills the shots; the voice step opens once the three clips exist', () => {
    sendProjectToAutoProduce({
      id: 9,
      project_name: '棉被',
      storyboard_json: [
        { subtitle: '一', seconds: 8, visual: 'a' },
        { subtitle: '二', seconds: 9, visual: 'b' },
        { subtitle: '三', seconds: 9, visual: 'c' },
      ],
    })
    const pre = prefillState(takeAutoProducePrefill())!
    expect(pre.notice).toBe('已带入网页端工程「棉被」：3 个镜头，可直接生成画面')
    expect(pre.durationHint).toBe('30-60秒')
    expect(pre.parsed).toEqual({
      totalSeconds: 26,
      fullScript: '一二三',
      sentences: [
        { index: 1, text: '一', seconds: 8 },
        { index: 2, text: '二', seconds: 9 },
        { index: 3, text: '三', seconds: 9 },
      ],
      segments: [],
      raw: '',
    })
    const shots = pre.shots!
    expect(shots.map((s) => [s.index, s.prompt, s.status])).toEqual([
      [1, 'a', 'idle'],
      [2, 'b', 'idle'],
      [3, 'c', 'idle'],
    ])
    expect(currentStep(shots, '', '')).toBe(2)
    shots[0].clipUrl = 'https://x/1.mp4'
    shots[1].clipUrl = 'https://x/2.mp4'
    expect(currentStep(shots, '', '')).toBe(2)
    shots[2].clipUrl = 'https://x/3.mp4'
    expect(currentStep(shots, '', '')).toBe(3)
    expect(currentStep(shots, 'https://x/v.wav', '')).toBe(4)
    expect(currentStep([], '', '')).toBe(1)
  })

  test('a project without shots counts as a plain brief', () => {
    sendProjectToAutoProduce({ id: 1, project_name: '空', storyboard_json: [] })
    const pre = prefillState(takeAutoProducePrefill())!
    expect(pre.shots).toBeUndefined()
    expect(pre.notice).toBe('已带入广告工坊的选题与风格要求，点「AI 生成脚本」继续')
  })
})

describe('compose failures', () => {
  const shots = [1, 2, 3].map((index) => ({ index, clipUrl: `https://cdn.test/${index}.mp4` }))
  const CLIP = (i: number) => `镜头 ${i} 的画面文件无法读取（可能下载不完整或已损坏），请重新生成该镜头后再合成`
  test.each([
    // ffmpeg's own output: a short reason for the user, the output to the log
    ['ffmpeg_concat', "拼接失败：[concat @ 0x1] Impossible to open '/d/一键成片/1/clip_02.mp4'\n/d/一键成片/1/clip_02.mp4: Invalid data found when processing input", CLIP(2), true],
    ['ffmpeg_concat', '拼接失败：Conversion failed!', '拼接画面时 FFmpeg 出错，详细信息已写入日志', true],
    ['ffmpeg_compose', '成片合成失败：/d/一键成片/1/voice.wav: Invalid data found when processing input', '配音文件无法读取（可能下载不完整或已损坏），请重新生成配音后再合成', true],
    ['ffmpeg_compose', '成片合成失败：Conversion failed!', '叠加配音 / 字幕时 FFmpeg 出错，详细信息已写入日志', true],
    // the shell's own texts pass through unchanged
    ['ffmpeg_concat', '执行 ffmpeg 失败：No such file or directory (os error 2)（是否已安装 FFmpeg？）', '执行 ffmpeg 失败：No such file or directory (os error 2)（是否已安装 FFmpeg？）', false],
    ['ffmpeg_concat', '拼接失败：输出文件不能是输入文件：/d/silent.mp4', '拼接失败：输出文件不能是输入文件：/d/silent.mp4', false],
  ])('%s failing with %j shows %j', async (cmd, failure, shown, logged) => {
    const { native } = await import('@/test/native-fake')
    const { composeFinal } = await import('./compose')
    native.reset()
    native.commands.ensure_dir = () => null
    native.commands.download_file = () => 1
    native.commands.ffmpeg_concat = (a) => (cmd === 'ffmpeg_concat' ? Promise.reject(failure) : a.output)
    native.commands.ffmpeg_compose = () => Promise.reject(failure)
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    try {
      const input = { shots, voiceUrl: 'https://cdn.test/v.wav', sentences: [], burnSubtitles: false, ffmpegPath: '' }
      const run = composeFinal(input, { mediaDuration: async () => null, now: () => 1 })
      await expect(run).rejects.toSatisfy((e: unknown) => (e instanceof Error ? e.message : e) === shown)
      expect(log.mock.calls.map((c) => c[1])).toEqual(logged ? [failure] : [])
    } finally {
      log.mockRestore()
    }
  })
})
