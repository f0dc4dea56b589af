// Direct calls with the user's own key besides the generation jobs: chat with an OpenAI-compatible
// provider, transcription of a recorded file, voice enrolment and speech synthesis. All requests
// go through the shell's fetch, without the backend's token.

import { GENERATION_ANSWER, shellFetch } from '@/shell/api'
import { failAll, poll } from '@/create/common/poller'
import { cutText } from '@/create/common/textCut'
import { resultLink } from '@/create/common/resultLink'
import { DEFAULT_ASR_MODEL, DEFAULT_TTS_MODEL, withExtraRequirement } from '@/create/catalogue'
import {
  ProviderPaths,
  field,
  isKeyRejected,
  jobFailureText,
  nativeBase,
  parseBody,
  parseBodyOr,
  providerHeaders,
  providerRequest,
  taskPath,
  textField,
} from '@/create/ai/provider'

export const OwnKeyTexts = {
  chatNoKey: '未配置该平台的 Key',
  chatNoModel: '请选择/填写模型',
  chatUnreachable: '无法连接模型服务：',
  chatKeyRejected: '模型 Key 无效或无权限',
  chatRateLimited: '模型额度不足或触发限流',
  chatFailed: (status: number) => `模型返回错误（${status}）`,
  chatUnparsable: '模型响应解析失败',
  chatShape: '模型响应格式异常，请确认 base_url 为 OpenAI 兼容接口',
  asrNoKey: '未配置百炼 Key',
  asrSubmitting: '提交云端识别…',
  asrKeyRejected: '百炼 Key 无效或无权限',
  asrSubmitFailed: (status: number) => `百炼提交失败（${status}）`,
  asrNoTaskId: '百炼未返回 task_id（确认已开通录音文件识别）',
  asrWaiting: '云端识别中…',
  asrFailed: '百炼识别失败：',
  asrTimeout: '百炼识别超时',
  voiceNoKey: '未配置阿里云百炼 Key',
  enrollNoSample: '缺少录音样本直链',
  enrolling: '创建专属音色…',
  enrollUnreachable: '无法连接声音复刻服务：',
  enrollKeyRejected: '百炼 Key 无效或无权限（声音复刻）',
  enrollLog: '[enrollVoice] 声音复刻失败',
  enrollSampleUnreachable:
    '云端拉取声音样本失败（404）：样本已上传，但服务器返回的公网直链云端下载不到，通常是后端 OSS / 下载域名未配好。可把这个地址贴到浏览器验证能否下载：',
  enrollFailed: (status: number, text: string) => `声音复刻失败（${status}${text ? `：${text}` : ''}）`,
  enrollUnparsable: '声音复刻响应解析失败',
  enrollNoVoiceId: '声音复刻未返回 voice_id：',
  ttsNoVoice: '缺少音色（请先选一个系统音色，或创建你的专属音色）',
  ttsEmptyText: '文案为空，无法合成语音',
  synthesizing: '合成语音…',
  ttsUnreachable: '无法连接语音合成服务：',
  ttsKeyRejected: '百炼 Key 无效或无权限（TTS）',
  ttsRateLimited: '百炼额度不足或触发限流（TTS）',
  ttsFailed: (status: number, text: string) => `语音合成失败（${status}${text ? `：${text}` : ''}）`,
  ttsUnparsable: '语音合成响应解析失败',
  ttsNoUrl: '语音合成未返回音频 URL：',
} as const

/** System message of the script rewrite (before the user's extra requirement). */
export const COMPAT_REWRITE_SYSTEM =
  '你是资深短视频口播文案编辑。把用户给的口播原文改写成更适合二次创作的新文案：保持原意与信息点，语言更口语化、有节奏、有网感，可直接用于口播；只输出改写后的文案本身，不要任何解释或前后缀。'

export const ASR_POLL_MS = 3000
export const ASR_DEADLINE_MS = 10 * 60_000

function isOk(res: Response): boolean {
  return res.status >= 200 && res.status <= 299
}

/** `message`, else `code`, of a JSON body; "" for anything else. */
async function messageOrCode(res: Response): Promise<string> {
  try {
    const body = await parseBody(res)
    return textField(body, 'message') || textField(body, 'code')
  } catch {
    return ''
  }
}

/** The first 200 characters of the answer's JSON text. */
function answerHead(answer: unknown): string {
  let text: string
  try {
    text = JSON.stringify(answer) ?? ''
  } catch {
    text = ''
  }
  return cutText(text, 200)
}

// ---- chat ---------------------------------------------------------------------------------------------

export interface ChatArgs {
  baseUrl: string
  apiKey: string
  model: string
  system?: string
  user: string
  temperature?: number
  signal?: AbortSignal
}

export interface RewriteArgs {
  baseUrl: string
  apiKey: string
  model: string
  text: string
  instruction?: string
  signal?: AbortSignal
}

type ChatMessage = { role: 'system' | 'user'; content: string }

async function compatChat(
  baseUrl: string,
  apiKey: string,
  model: string,
  temperature: number,
  messages: ChatMessage[],
  signal?: AbortSignal,
): Promise<string> {
  if (!apiKey) throw new Error(OwnKeyTexts.chatNoKey)
  if (!model || !String(model).trim()) throw new Error(OwnKeyTexts.chatNoModel)
  const url = String(baseUrl ?? '').replace(/\/+$/, '') + ProviderPaths.chatCompletions
  const res = await providerRequest(
    url,
    {
      method: 'POST',
      headers: providerHeaders(apiKey, { json: true }),
      body: JSON.stringify({ model, temperature, messages }),
      signal,
      bounds: GENERATION_ANSWER,
    },
    {
      unreachable: OwnKeyTexts.chatUnreachable,
      keyRejected: OwnKeyTexts.chatKeyRejected,
      rateLimited: OwnKeyTexts.chatRateLimited,
    },
  )
  if (!isOk(res)) throw new Error(OwnKeyTexts.chatFailed(res.status))
  const answer = await parseBodyOr(res, OwnKeyTexts.chatUnparsable, OwnKeyTexts.chatUnreachable)
  const choices = field(answer, 'choices')
  const message = Array.isArray(choices) ? field(choices[0], 'message') : undefined
  if (!message || typeof message !== 'object') throw new Error(OwnKeyTexts.chatShape)
  const content = field(message, 'content')
  return typeof content === 'string' ? content.trim() : ''
}

/** One chat turn: the trimmed system text (when not blank), then the user text. */
export function chatComplete(args: ChatArgs): Promise<string> {
  const messages: ChatMessage[] = []
  const system = String(args.system ?? '').trim()
  if (system) messages.push({ role: 'system', content: system })
  messages.push({ role: 'user', content: String(args.user ?? '') })
  return compatChat(args.baseUrl, args.apiKey, args.model, args.temperature ?? 0.8, messages, args.signal)
}

/** A spoken script rewritten for a new video. */
export function compatRewrite(args: RewriteArgs): Promise<string> {
  const messages: ChatMessage[] = [
    { role: 'system', content: withExtraRequirement(COMPAT_REWRITE_SYSTEM, args.instruction) },
    { role: 'user', content: String(args.text ?? '') },
  ]
  return compatChat(args.baseUrl, args.apiKey, args.model, 0.7, messages, args.signal)
}

// ---- file transcription ----------------------------------------------------------------------------------

export interface TranscribeArgs {
  /** Not consulted: only the AI provider is served. */
  provider?: string
  cred: { api_key?: string }
  fileUrl: string
  model?: string
  languageHints?: string[]
  onProgress?: (text: string) => void
  signal?: AbortSignal
}

class TranscriptionEnded extends Error {}

async function fetchTranscript(link: string, signal: AbortSignal): Promise<string> {
  const res = await shellFetch(link, { method: 'GET', signal })
  if (!isOk(res)) return ''
  const body = await parseBody(res)
  const transcripts = field(body, 'transcripts')
  if (!Array.isArray(transcripts)) return ''
  return transcripts.map((t) => textField(t, 'text')).join('')
}

/** Recognises a file given by a public link; answers the transcript text. */
export async function transcribeFile(args: TranscribeArgs): Promise<string> {
  const apiKey = args.cred?.api_key ?? ''
  if (!apiKey) throw new Error(OwnKeyTexts.asrNoKey)
  args.onProgress?.(OwnKeyTexts.asrSubmitting)
  const body: Record<string, unknown> = {
    model: args.model || DEFAULT_ASR_MODEL,
    input: { file_urls: [args.fileUrl] },
  }
  if (Array.isArray(args.languageHints) && args.languageHints.length) {
    body.parameters = { language_hints: args.languageHints }
  }
  const res = await shellFetch(nativeBase() + ProviderPaths.transcription, {
    method: 'POST',
    headers: providerHeaders(apiKey, { async: true }),
    body: JSON.stringify(body),
    signal: args.signal,
  })
  if (isKeyRejected(res.status)) throw new Error(OwnKeyTexts.asrKeyRejected)
  if (!isOk(res)) throw new Error(OwnKeyTexts.asrSubmitFailed(res.status))
  const answer = await parseBody(res)
  const taskId = textField(field(answer, 'output'), 'task_id')
  if (!taskId) throw new Error(OwnKeyTexts.asrNoTaskId)

  args.onProgress?.(OwnKeyTexts.asrWaiting)
  return poll<string>({
    interval: ASR_POLL_MS,
    deadline: ASR_DEADLINE_MS,
    // A failing state request or result link ends the transcription with its own error.
    onError: failAll,
    signal: args.signal,
    timeoutError: () => new Error(OwnKeyTexts.asrTimeout),
    check: async (signal) => {
      const stateRes = await shellFetch(nativeBase() + taskPath(taskId), {
        method: 'GET',
        headers: providerHeaders(apiKey),
        signal,
      })
      const state = await parseBody(stateRes)
      const rawOutput = field(state, 'output')
      const output = rawOutput && typeof rawOutput === 'object' ? rawOutput : {}
      const status = textField(output, 'task_status').toUpperCase()
      const results = field(output, 'results')
      const list = Array.isArray(results) ? results : []
      if (status === 'SUCCEEDED') {
        let text = ''
        for (const item of list) {
          const link = resultLink(field(item, 'transcription_url'))
          if (link) text += await fetchTranscript(link, signal)
        }
        return { done: true, value: text.trim() }
      }
      if (status === 'FAILED' || status === 'CANCELED') {
        throw new TranscriptionEnded(OwnKeyTexts.asrFailed + jobFailureText(output, status))
      }
      return { done: false }
    },
  })
}

// ---- voice enrolment ----------------------------------------------------------------------------------------

export interface EnrollArgs {
  apiKey: string
  sampleUrl: string
  targetModel?: string
  prefix?: string
  onProgress?: (text: string) => void
  signal?: AbortSignal
}

/** A link without its query string and fragment (they may carry a download signature). */
export function linkWithoutQuery(link: string): string {
  const text = String(link ?? '')
  const cut = text.search(/[?#]/)
  return cut < 0 ? text : text.slice(0, cut)
}

/** The provider could not download the sample: "download … fail" on one line, or a whole-word 404. */
export function isSampleDownloadFailure(text: string): boolean {
  return /download[^\r\n]*fail/i.test(text) || /file_download_failed/i.test(text) || /\b404\b/.test(text)
}

/** Creates a cloned voice from a recorded sample; answers the new voice id. */
export async function enrollVoice(args: EnrollArgs): Promise<string> {
  if (!args.apiKey) throw new Error(OwnKeyTexts.voiceNoKey)
  if (!args.sampleUrl) throw new Error(OwnKeyTexts.enrollNoSample)
  args.onProgress?.(OwnKeyTexts.enrolling)
  const body = {
    model: 'voice-enrollment',
    input: {
      action: 'create_voice',
      target_model: args.targetModel || DEFAULT_TTS_MODEL,
      prefix: args.prefix || 'qovra',
      url: args.sampleUrl,
    },
  }
  const res = await providerRequest(
    nativeBase() + ProviderPaths.voiceCustomization,
    {
      method: 'POST',
      headers: providerHeaders(args.apiKey, { json: true }),
      body: JSON.stringify(body),
      signal: args.signal,
      bounds: GENERATION_ANSWER,
    },
    { unreachable: OwnKeyTexts.enrollUnreachable, keyRejected: OwnKeyTexts.enrollKeyRejected },
  )
  if (!isOk(res)) {
    const text = await messageOrCode(res)
    // The sample link may carry a signature in its query: the log keeps only where it points.
    console.error(OwnKeyTexts.enrollLog, { status: res.status, message: text, sampleUrl: linkWithoutQuery(args.sampleUrl) })
    if (isSampleDownloadFailure(text)) throw new Error(OwnKeyTexts.enrollSampleUnreachable + args.sampleUrl)
    throw new Error(OwnKeyTexts.enrollFailed(res.status, text))
  }
  const answer = await parseBodyOr(res, OwnKeyTexts.enrollUnparsable, OwnKeyTexts.enrollUnreachable)
  const voiceId = textField(field(answer, 'output'), 'voice_id') || textField(answer, 'voice_id')
  if (!voiceId) {
    throw new Error(
      OwnKeyTexts.enrollNoVoiceId + (textField(answer, 'code') || textField(answer, 'message') || answerHead(answer)),
    )
  }
  return voiceId
}

// ---- speech synthesis -----------------------------------------------------------------------------------------

export interface SpeechArgs {
  apiKey: string
  text: string
  voice: string
  model?: string
  format?: string
  sampleRate?: number
  onProgress?: (text: string) => void
  signal?: AbortSignal
}

export interface SpeechResult {
  url: string
  format: string
}

const QWEN_TTS_MODELS = ['qwen-tts', 'qwen-tts-latest']

/** Speaks a text with a voice; answers the audio file's link and its format. */
export async function synthesizeSpeech(args: SpeechArgs): Promise<SpeechResult> {
  if (!args.apiKey) throw new Error(OwnKeyTexts.voiceNoKey)
  if (!args.voice) throw new Error(OwnKeyTexts.ttsNoVoice)
  const text = String(args.text ?? '').trim()
  if (!text) throw new Error(OwnKeyTexts.ttsEmptyText)
  args.onProgress?.(OwnKeyTexts.synthesizing)
  const model = args.model || DEFAULT_TTS_MODEL
  const format = args.format || 'wav'
  const qwen = QWEN_TTS_MODELS.includes(model)
  const path = qwen ? ProviderPaths.multimodalGeneration : ProviderPaths.speechSynthesizer
  const input: Record<string, unknown> = qwen
    ? { text, voice: args.voice }
    : { text, voice: args.voice, format, sample_rate: args.sampleRate ?? 24000 }
  const res = await providerRequest(
    nativeBase() + path,
    {
      method: 'POST',
      headers: providerHeaders(args.apiKey, { json: true }),
      body: JSON.stringify({ model, input }),
      signal: args.signal,
      bounds: GENERATION_ANSWER,
    },
    {
      unreachable: OwnKeyTexts.ttsUnreachable,
      keyRejected: OwnKeyTexts.ttsKeyRejected,
      rateLimited: OwnKeyTexts.ttsRateLimited,
    },
  )
  if (!isOk(res)) throw new Error(OwnKeyTexts.ttsFailed(res.status, await messageOrCode(res)))
  const answer = await parseBodyOr(res, OwnKeyTexts.ttsUnparsable, OwnKeyTexts.ttsUnreachable)
  const url = resultLink(field(field(field(answer, 'output'), 'audio'), 'url'))
  if (!url) {
    throw new Error(OwnKeyTexts.ttsNoUrl + (textField(answer, 'code') || textField(answer, 'message') || answerHead(answer)))
  }
  return { url, format }
}
