// Client of the backend's generation proxy (official key mode): every AI job goes to the maker's
// backend, which runs it at the AI provider with the service's own key. All calls go through the
// backend wrapper (base address, token, its error texts and its logout on 401).

import { backend, type RequestOptions } from '@/shell/api'
import { jobPhase } from '@/create/ai/provider'
import { failOnClientError, poll } from '@/create/common/poller'
import { cutTrimmed } from '@/create/common/textCut'
import { MAX_RESULT_IMAGES, NO_IMAGE_LINKS, NO_VIDEO_LINK, resultLink, resultLinks, resultOfKind } from '@/create/common/resultLink'
import {
  DEFAULT_IMAGE_EDIT_FUNCTION,
  DEFAULT_TTS_MODEL,
  DEFAULT_VL_MODEL,
  IMAGE_EDIT_MODEL,
  PRODUCT_COPY_SYSTEM,
  PRODUCT_IMAGE_MODEL,
  copyStyle,
  productImageFunction,
  productImageParams,
  withExtraRequirement,
} from '@/create/catalogue'
import { textOf } from '@/create/common/outside'

// ---- shared argument types (the provider client takes the same objects plus `apiKey`) -------------

export interface ProgressArgs {
  /** One short progress text for the page's button or tip line. */
  onProgress?: (text: string) => void
  /** Cancels the wait (the job itself keeps running on the service). */
  signal?: AbortSignal
}

export interface JobArgs extends ProgressArgs {
  /** Called once, right after submission, with the job id. */
  onTask?: (taskId: string) => void
}

export interface TextToVideoArgs extends JobArgs {
  model: string
  prompt: string
  negativePrompt?: string
  size?: string
  duration?: number
}

export interface ImageToVideoArgs extends JobArgs {
  model: string
  imgUrl: string
  prompt?: string
  size?: string
  duration?: number
}

export interface TextToImageArgs extends JobArgs {
  model: string
  prompt: string
  negativePrompt?: string
  size?: string
  n?: number | string
}

export interface ExtendVideoArgs extends JobArgs {
  model: string
  videoUrl: string
  prompt?: string
}

export interface EditImageArgs extends JobArgs {
  model?: string
  func?: string
  baseImageUrl: string
  prompt?: string
  maskImageUrl?: string
}

export interface ProductImageArgs extends JobArgs {
  func: string
  baseImageUrl: string
  maskImageUrl?: string
  prompt?: string
  /** The page's parameter values, turned into the job's parameters by the catalogue. */
  params?: Record<string, unknown>
}

export interface ProductCopyArgs extends ProgressArgs {
  model?: string
  imageUrl: string
  style?: string
  extra?: string
}

export type ResultKind = 'video' | 'images'

// ---- answers -------------------------------------------------------------------------------------

export interface ProxyStatus {
  enabled?: boolean
  prices?: Record<string, unknown>
  [field: string]: unknown
}

export interface ProxyQuote {
  enabled?: boolean
  key_configured?: boolean
  [field: string]: unknown
}

export interface ProxyJobState {
  task_status?: string
  message?: string
  video_url?: string
  image_urls?: string[]
  [field: string]: unknown
}

export type ProxyKind = 't2v' | 'i2v' | 't2i' | 'video_extend' | 'imageedit' | 'imgproc'

export interface ProxyJobBody {
  kind: ProxyKind | string
  model: string
  input?: Record<string, unknown>
  parameters?: Record<string, unknown>
  note?: string
}

export const PROXY_NOTE_MAX = 60
export const PROXY_POLL_MS = 4000
export const PROXY_JOB_DEADLINE_MS = 12 * 60_000
export const PROXY_RETALK_DEADLINE_MS = 1_200_000

export const ProxyTexts = {
  submitting: '提交生成任务（官方Key代理）…',
  waiting: '云端生成中（官方Key代理）…',
  failed: '生成失败：',
  timeout: '生成超时（>12 分钟）',
  noImages: NO_IMAGE_LINKS,
  noVideo: NO_VIDEO_LINK,
  retalkWaiting: '对口型合成中…',
  retalkNoVideo: '合成完成但未返回成片地址',
  retalkFailed: '对口型合成失败：',
  retalkTimeout: '对口型合成超时',
  productCopyNote: '产品文案 · ',
} as const

/** The job note: the first 60 characters of the trimmed prompt. */
export function proxyNote(prompt: unknown): string {
  return cutTrimmed(typeof prompt === 'string' ? prompt : '', PROXY_NOTE_MAX)
}

/** Not a string, or only white space. */
export function blank(text: unknown): boolean {
  return typeof text !== 'string' || text.trim() === ''
}

function contentOf(answer: unknown): string {
  const content = answer && typeof answer === 'object' ? (answer as { content?: unknown }).content : undefined
  return typeof content === 'string' ? content : ''
}

// ---- plain operations --------------------------------------------------------------------------------

export function proxyStatus(): Promise<ProxyStatus> {
  return backend.get<ProxyStatus>('/api/proxy/status')
}

export interface QuoteArgs {
  kind: string
  model?: string
  parameters?: Record<string, unknown>
  count?: number
  chars?: number
}

export function proxyQuote(args: QuoteArgs): Promise<ProxyQuote> {
  return backend.post<ProxyQuote>('/api/proxy/quote', {
    kind: args.kind,
    model: args.model ?? '',
    parameters: args.parameters ?? {},
    count: args.count ?? 1,
    chars: args.chars ?? 0,
  })
}

/** Posts a job; answers its id. */
export async function proxySubmitJob(body: ProxyJobBody, onProgress?: (text: string) => void): Promise<string> {
  onProgress?.(ProxyTexts.submitting)
  const answer = await backend.post<{ task_id?: unknown }>('/api/proxy/gen/submit', {
    kind: body.kind,
    model: body.model,
    input: body.input ?? {},
    parameters: body.parameters ?? {},
    note: body.note ?? '',
  })
  return textOf(answer && typeof answer === 'object' ? answer.task_id : undefined)
}

/**
 * Waits for a job: every 4 s (the first 4 s after the call) up to 12 minutes. A client-error
 * answer (4xx except 408 and 429) ends the wait with the wrapper's error; transport failures,
 * 408, 429 and 5xx count as still running.
 */
export function proxyWaitJob(taskId: string, args: ProgressArgs = {}): Promise<ProxyJobState> {
  args.onProgress?.(ProxyTexts.waiting)
  return poll<ProxyJobState>({
    interval: PROXY_POLL_MS,
    deadline: PROXY_JOB_DEADLINE_MS,
    onError: proxyWaitPolicy,
    signal: args.signal,
    timeoutError: () => new Error(ProxyTexts.timeout),
    check: async () => {
      const answer = (await backend.get<ProxyJobState>(`/api/proxy/gen/tasks/${encodeURIComponent(taskId)}`)) ?? {}
      const status = textOf(answer.task_status).toUpperCase()
      const phase = jobPhase(status)
      if (phase === 'succeeded') return { done: true, value: answer }
      if (phase === 'failed') throw new ProxyJobFailed(ProxyTexts.failed + (answer.message || status))
      return { done: false }
    },
  })
}

/** A job that ended as failed (not a failed request): always ends the wait. */
class ProxyJobFailed extends Error {}

/** Failed requests by the client-error rule; a failed job always ends the wait. */
function proxyWaitPolicy(e: unknown): 'fail' | 'retry' {
  return e instanceof ProxyJobFailed ? 'fail' : failOnClientError(e)
}

/** The result of a finished job: image links, or one video link (else the first image link). */
export function pickProxyResult(answer: ProxyJobState, kind: 'images'): string[]
export function pickProxyResult(answer: ProxyJobState, kind: 'video'): string
export function pickProxyResult(answer: ProxyJobState, kind: ResultKind): string | string[]
export function pickProxyResult(answer: ProxyJobState, kind: ResultKind): string | string[] {
  const images = resultLinks(answer?.image_urls, MAX_RESULT_IMAGES)
  return resultOfKind(kind, images, resultLink(answer?.video_url) || images[0] || '')
}

async function runProxyJob(body: ProxyJobBody, kind: ResultKind, args: JobArgs): Promise<string | string[]> {
  const taskId = await proxySubmitJob(body, args.onProgress)
  args.onTask?.(taskId)
  const answer = await proxyWaitJob(taskId, args)
  return pickProxyResult(answer, kind)
}

// ---- generation operations -------------------------------------------------------------------------

/** The prompt, trimmed, and the negative prompt when it is not blank. */
export function promptInput(prompt: unknown, negative: unknown): Record<string, unknown> {
  const input: Record<string, unknown> = { prompt: String(prompt ?? '').trim() }
  if (!blank(negative)) input.negative_prompt = String(negative).trim()
  return input
}

/** 0 or not a number counts as 1; limited to 1–4. */
export function imageCount(n: unknown): number {
  const value = Number(n)
  if (!Number.isFinite(value) || value === 0) return 1
  return Math.min(MAX_RESULT_IMAGES, Math.max(1, value))
}

export async function proxyTextToVideo(args: TextToVideoArgs): Promise<string> {
  const body: ProxyJobBody = {
    kind: 't2v',
    model: args.model,
    input: promptInput(args.prompt, args.negativePrompt),
    parameters: { size: args.size, duration: args.duration },
    note: proxyNote(args.prompt),
  }
  return (await runProxyJob(body, 'video', args)) as string
}

export async function proxyImageToVideo(args: ImageToVideoArgs): Promise<string> {
  const input: Record<string, unknown> = { img_url: args.imgUrl }
  if (!blank(args.prompt)) input.prompt = args.prompt
  const body: ProxyJobBody = {
    kind: 'i2v',
    model: args.model,
    input,
    parameters: { size: args.size, duration: args.duration },
    note: proxyNote(args.prompt),
  }
  return (await runProxyJob(body, 'video', args)) as string
}

export async function proxyTextToImage(args: TextToImageArgs): Promise<string[]> {
  const body: ProxyJobBody = {
    kind: 't2i',
    model: args.model,
    input: promptInput(args.prompt, args.negativePrompt),
    parameters: { size: args.size, n: imageCount(args.n) },
    note: proxyNote(args.prompt),
  }
  return (await runProxyJob(body, 'images', args)) as string[]
}

export async function proxyExtendVideo(args: ExtendVideoArgs): Promise<string> {
  const input: Record<string, unknown> = { video_url: args.videoUrl }
  if (!blank(args.prompt)) input.prompt = args.prompt
  const body: ProxyJobBody = { kind: 'video_extend', model: args.model, input, parameters: {}, note: proxyNote(args.prompt) }
  return (await runProxyJob(body, 'video', args)) as string
}

export async function proxyEditImage(args: EditImageArgs): Promise<string[]> {
  const input: Record<string, unknown> = {
    function: args.func || DEFAULT_IMAGE_EDIT_FUNCTION,
    base_image_url: args.baseImageUrl,
  }
  if (!blank(args.prompt)) input.prompt = args.prompt
  if (args.maskImageUrl) input.mask_image_url = args.maskImageUrl
  const body: ProxyJobBody = {
    kind: 'imageedit',
    model: args.model || IMAGE_EDIT_MODEL,
    input,
    parameters: { n: 1 },
    note: proxyNote(args.prompt),
  }
  return (await runProxyJob(body, 'images', args)) as string[]
}

/** Unlike the own-key job, no prompt is sent when the instruction is blank. */
export async function proxyProductImage(args: ProductImageArgs): Promise<string[]> {
  const fn = productImageFunction(args.func)
  const input: Record<string, unknown> = { function: fn.value, base_image_url: args.baseImageUrl }
  if (!blank(args.prompt)) input.prompt = String(args.prompt).trim()
  if (args.maskImageUrl) input.mask_image_url = args.maskImageUrl
  const body: ProxyJobBody = {
    kind: 'imgproc',
    model: PRODUCT_IMAGE_MODEL,
    input,
    parameters: args.params ? productImageParams(fn.value, args.params) : {},
    note: proxyNote(args.prompt),
  }
  return (await runProxyJob(body, 'images', args)) as string[]
}

/** Waits for a job submitted earlier (a reopened page) and picks its result by kind. */
export async function proxyResumeJob(taskId: string, kind: ResultKind, args: ProgressArgs = {}): Promise<string | string[]> {
  const answer = await proxyWaitJob(taskId, args)
  return pickProxyResult(answer, kind)
}

// ---- chat, speech and vision --------------------------------------------------------------------------

/** These requests wait while the service generates: minutes may pass before the answer starts. */
function generationCall(args: { signal?: AbortSignal }): RequestOptions {
  return { generation: true, signal: args.signal }
}

export interface ProxyChatArgs {
  /** Stops waiting for the answer. */
  signal?: AbortSignal
  model: string
  system?: string
  user: unknown
  temperature?: number
  note?: string
}

export async function proxyChat(args: ProxyChatArgs): Promise<string> {
  const answer = await backend.post('/api/proxy/chat', {
    model: args.model,
    system: args.system ?? '',
    user: typeof args.user === 'string' ? args.user : String(args.user ?? ''),
    temperature: args.temperature ?? 0.8,
    note: args.note ?? '',
  }, generationCall(args))
  return contentOf(answer)
}

export interface ProxyAsrArgs {
  /** Stops waiting for the answer. */
  signal?: AbortSignal
  fileUrl: string
  model?: string
  languageHints?: string[]
  note?: string
}

/** The whole answer; callers read `text`. */
export function proxyAsr(args: ProxyAsrArgs): Promise<{ text?: string; [field: string]: unknown }> {
  return backend.post('/api/proxy/asr', {
    file_url: args.fileUrl,
    model: args.model || 'fun-asr',
    language_hints: args.languageHints ?? [],
    note: args.note ?? '',
  }, generationCall(args))
}

export interface ProxyVisionPromptArgs {
  /** Stops waiting for the answer. */
  signal?: AbortSignal
  fileUrl: string
  model?: string
  system?: string
  user?: string
  note?: string
}

export async function proxyVisionPrompt(args: ProxyVisionPromptArgs): Promise<string> {
  const answer = await backend.post('/api/proxy/vl-prompt', {
    file_url: args.fileUrl,
    model: args.model || DEFAULT_VL_MODEL,
    system: args.system ?? '',
    user: args.user ?? '',
    note: args.note ?? '',
  }, generationCall(args))
  return contentOf(answer)
}

export async function proxyProductCopy(args: ProductCopyArgs): Promise<string> {
  const style = copyStyle(args.style)
  const answer = await backend.post('/api/proxy/vl-prompt', {
    image_url: args.imageUrl,
    model: args.model || DEFAULT_VL_MODEL,
    system: withExtraRequirement(PRODUCT_COPY_SYSTEM, args.extra),
    user: style.ask,
    note: ProxyTexts.productCopyNote + style.label,
  }, generationCall(args))
  return contentOf(answer)
}

export interface ProxyVoiceEnrollArgs {
  /** Stops waiting for the answer. */
  signal?: AbortSignal
  sampleUrl: string
  targetModel?: string
  prefix?: string
}

/** The whole answer; callers read `voice_id`. */
export function proxyVoiceEnroll(args: ProxyVoiceEnrollArgs): Promise<{ voice_id?: string; [field: string]: unknown }> {
  return backend.post('/api/proxy/voice-enroll', {
    sample_url: args.sampleUrl,
    target_model: args.targetModel || DEFAULT_TTS_MODEL,
    prefix: args.prefix || 'qovra',
  }, generationCall(args))
}

export interface ProxyTtsArgs {
  /** Stops waiting for the answer. */
  signal?: AbortSignal
  text: string
  voice: string
  model?: string
  format?: string
  sampleRate?: number
}

/** The whole answer; callers read `audio_url`. */
export function proxyTts(args: ProxyTtsArgs): Promise<{ audio_url?: string; [field: string]: unknown }> {
  return backend.post('/api/proxy/tts', {
    text: args.text,
    voice: args.voice,
    model: args.model || DEFAULT_TTS_MODEL,
    format: args.format || 'wav',
    sample_rate: args.sampleRate ?? 24000,
  }, generationCall(args))
}

export interface ProxyRetalkArgs {
  videoUrl: string
  audioUrl: string
  model?: string
  videoExtension?: boolean
}

/** The whole answer; callers read `task_id`. */
export function proxyRetalkSubmit(args: ProxyRetalkArgs): Promise<{ task_id?: string; [field: string]: unknown }> {
  return backend.post('/api/proxy/retalk/submit', {
    video_url: args.videoUrl,
    audio_url: args.audioUrl,
    model: args.model || 'videoretalk',
    video_extension: args.videoExtension ?? true,
  })
}

/** Waits for a lip-sync task (every 4 s, up to 20 minutes); answers the finished video's link. */
export function proxyRetalkWait(taskId: string, args: ProgressArgs = {}): Promise<string> {
  args.onProgress?.(ProxyTexts.retalkWaiting)
  return poll<string>({
    interval: PROXY_POLL_MS,
    deadline: PROXY_RETALK_DEADLINE_MS,
    onError: proxyWaitPolicy,
    signal: args.signal,
    timeoutError: () => new Error(ProxyTexts.retalkTimeout),
    check: async () => {
      const answer =
        (await backend.get<ProxyJobState>(`/api/proxy/retalk/task/${encodeURIComponent(taskId)}`)) ?? {}
      const status = textOf(answer.task_status).toUpperCase()
      if (status === 'SUCCEEDED' || status === 'SUCCESS') {
        const video = resultLink(answer.video_url)
        if (!video) throw new ProxyJobFailed(ProxyTexts.retalkNoVideo)
        return { done: true, value: video }
      }
      if (status === 'FAILED' || status === 'ERROR' || status === 'CANCELED' || status === 'UNKNOWN') {
        throw new ProxyJobFailed(ProxyTexts.retalkFailed + (answer.message || status))
      }
      return { done: false }
    },
  })
}
