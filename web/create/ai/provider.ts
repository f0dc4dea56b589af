// The AI provider as the interface calls it with the user's own key: its two base addresses,
// the chat bases of the OpenAI-compatible providers, the request headers, the job states and
// the request and answer helpers the clients share.
//
// The bases are build settings, never run-time settings: the user's key is sent to them. A
// release build takes only https addresses; a build made with `vite build --mode test` (and
// Vitest) may point them at a loopback fake (see web/.env.test).

import { answerText, errorMessage, shellFetch, unreadableAnswerText, type ShellFetchInit } from '@/shell/api'
import { textOf } from '@/create/common/outside'

/** Public endpoints; the paths are fixed, the hosts are this build's choice. */
export const DEFAULT_NATIVE_BASE = 'https://dashscope.aliyuncs.com/api/v1'
export const DEFAULT_COMPAT_BASE = 'https://dashscope.aliyuncs.com/compatible-mode/v1'
export const DEFAULT_DEEPSEEK_BASE = 'https://api.deepseek.com/v1'
export const DEFAULT_VOLCENGINE_BASE = 'https://ark.cn-beijing.volces.com/api/v3'

function isLoopbackHttp(url: URL): boolean {
  return url.protocol === 'http:' && (url.hostname === '127.0.0.1' || url.hostname === 'localhost')
}

/**
 * The base a build setting names, or the fallback: an https address always counts; a loopback
 * http address only in a test build; anything else (blank, another scheme, a remote http host)
 * falls back. Trailing slashes are dropped.
 */
export function chooseBase(fromBuild: unknown, fallback: string, testBuild: boolean): string {
  const text = String(fromBuild ?? '').trim()
  if (!text) return fallback
  let url: URL
  try {
    url = new URL(text)
  } catch {
    return fallback
  }
  if (url.protocol === 'https:' || (testBuild && isLoopbackHttp(url))) return text.replace(/\/+$/, '')
  return fallback
}

function isTestBuild(): boolean {
  return import.meta.env.MODE === 'test'
}

// Read on every call, so a test can stub the build variables.
function fromEnv(name: keyof ImportMetaEnv, fallback: string): string {
  return chooseBase(import.meta.env[name], fallback, isTestBuild())
}

/** The native API base (path `/api/v1`). */
export function nativeBase(): string {
  return fromEnv('VITE_AI_NATIVE_BASE', DEFAULT_NATIVE_BASE)
}

/** The OpenAI-compatible API base (path `/compatible-mode/v1`). */
export function compatBase(): string {
  return fromEnv('VITE_AI_COMPAT_BASE', DEFAULT_COMPAT_BASE)
}

/** The chat base of a chat provider id (`deepseek`, `volcengine`, `qwen`), or "" for an unknown id. */
export function chatBase(providerId: string): string {
  switch (providerId) {
    case 'deepseek':
      return fromEnv('VITE_CHAT_BASE_DEEPSEEK', DEFAULT_DEEPSEEK_BASE)
    case 'volcengine':
      return fromEnv('VITE_CHAT_BASE_VOLCENGINE', DEFAULT_VOLCENGINE_BASE)
    case 'qwen':
      return compatBase()
    default:
      return ''
  }
}

// ---- endpoints (native base unless noted) -------------------------------------------------------

export const ProviderPaths = {
  videoSynthesis: '/services/aigc/video-generation/video-synthesis',
  textToImage: '/services/aigc/text2image/image-synthesis',
  imageToImage: '/services/aigc/image2image/image-synthesis',
  lipSync: '/services/aigc/image2video/video-synthesis',
  textGeneration: '/services/aigc/text-generation/generation',
  transcription: '/services/audio/asr/transcription',
  speechSynthesizer: '/services/audio/tts/SpeechSynthesizer',
  multimodalGeneration: '/services/aigc/multimodal-generation/generation',
  voiceCustomization: '/services/audio/tts/customization',
  /** On the compatible base. */
  chatCompletions: '/chat/completions',
} as const

/** GET path of a job's state on the native base. */
export function taskPath(taskId: string): string {
  return `/tasks/${encodeURIComponent(taskId)}`
}

// ---- headers ----------------------------------------------------------------------------------

export interface HeaderOptions {
  /** A request with a JSON body (every POST). */
  json?: boolean
  /** A job submission, answered with `output.task_id`. */
  async?: boolean
}

/** Headers of a provider request: the bearer key, the JSON type for bodies, the async flag for jobs. */
export function providerHeaders(apiKey: string, options: HeaderOptions = {}): Record<string, string> {
  const headers: Record<string, string> = { Authorization: `Bearer ${apiKey}` }
  if (options.json || options.async) headers['Content-Type'] = 'application/json'
  if (options.async) headers['X-DashScope-Async'] = 'enable'
  return headers
}

// ---- job states -------------------------------------------------------------------------------

export const JobStatus = {
  succeeded: 'SUCCEEDED',
  failed: 'FAILED',
  canceled: 'CANCELED',
  unknown: 'UNKNOWN',
} as const

/** States that end a job as failed. */
export const FAILED_JOB_STATES: readonly string[] = Object.freeze([JobStatus.failed, JobStatus.canceled, JobStatus.unknown])

export type JobPhase = 'succeeded' | 'failed' | 'running'

/** The phase of a `task_status`, compared in upper case; anything unlisted is still running. */
export function jobPhase(status: unknown): JobPhase {
  const s = String(status ?? '').toUpperCase()
  if (s === JobStatus.succeeded) return 'succeeded'
  if (FAILED_JOB_STATES.includes(s)) return 'failed'
  return 'running'
}

/** Meaning of the failure statuses every provider endpoint shares. */
export function isKeyRejected(status: number): boolean {
  return status === 401 || status === 403
}

export function isRateLimited(status: number): boolean {
  return status === 429
}

/** The failure texts of one kind of provider request; without `rateLimited` a 429 is answered like any status. */
export interface RequestFailureTexts {
  unreachable: string
  keyRejected: string
  rateLimited?: string
}

/**
 * One request to a provider through the shell's fetch: a request that fails fails with
 * `unreachable` and its reason, 401/403 with `keyRejected`, 429 with `rateLimited` when given.
 * Any other answer is handed back.
 */
export async function providerRequest(url: string, init: ShellFetchInit, texts: RequestFailureTexts): Promise<Response> {
  let res: Response
  try {
    res = await shellFetch(url, init)
  } catch (e) {
    throw new Error(texts.unreachable + errorMessage(e, String(e)))
  }
  if (isKeyRejected(res.status)) throw new Error(texts.keyRejected)
  if (texts.rateLimited && isRateLimited(res.status)) throw new Error(texts.rateLimited)
  return res
}

// ---- answers ----------------------------------------------------------------------------------

/** A field of an object answer; undefined for anything else. */
export function field(obj: unknown, name: string): unknown {
  return obj && typeof obj === 'object' ? (obj as Record<string, unknown>)[name] : undefined
}

/** A field as text: strings as they are, numbers and booleans written out, anything else "" (no method of it is called). */
export function textField(obj: unknown, name: string): string {
  return textOf(field(obj, name))
}

/**
 * The answer's body parsed as JSON. A body that cannot be read fails with the reader's text; one
 * that is not JSON (cut short, an HTML page) with "服务器返回的数据无法解析（HTTP <status>）".
 */
export async function parseBody(res: Response): Promise<unknown> {
  const text = await answerText(res)
  try {
    return JSON.parse(text)
  } catch {
    throw new UnparsableAnswer(unreadableAnswerText(res.status))
  }
}

/** The failure of parseBody for a body that arrived whole but is not JSON. */
export class UnparsableAnswer extends Error {}

/**
 * The answer's body parsed as JSON; one that is not JSON fails with `unparsable`, one that broke
 * off while arriving (cut, too large, too slow) with `unreachable` and the reason.
 */
export async function parseBodyOr(res: Response, unparsable: string, unreachable: string): Promise<unknown> {
  try {
    return await parseBody(res)
  } catch (e) {
    if (e instanceof UnparsableAnswer) throw new Error(unparsable)
    throw new Error(unreachable + errorMessage(e, String(e)))
  }
}

/** "<code> <message>" of a failed job, each from `output`, else from its first result. */
export function jobFailureText(output: unknown, status: string): string {
  const results = field(output, 'results')
  const first = Array.isArray(results) ? results[0] : undefined
  const code = textField(output, 'code') || textField(first, 'code')
  const message = textField(output, 'message') || textField(first, 'message') || status
  return [code, message].filter((t) => t !== '').join(' ')
}
