// The AI provider client (own-key mode): asynchronous picture and video jobs on the provider's
// native API and two vision requests on its compatible chat endpoint, all through the shell's
// fetch with the user's key. Also the layer the pages call: one `run*` per feature that goes to
// the backend proxy in the official mode and to the provider in the own-key mode.

import { GENERATION_ANSWER, errorMessage, shellFetch } from '@/shell/api'
import { poll, retryAll } from '@/create/common/poller'
import { MAX_RESULT_IMAGES, resultLink } from '@/create/common/resultLink'
import { isOfficialMode } from '@/create/keys/keyMode'
import { readKey, SecretNames } from '@/create/keys/keyVault'
import { isAiReady } from '@/create/keys/readiness'
import {
  DEFAULT_IMAGE_EDIT_FUNCTION,
  DEFAULT_VL_MODEL,
  IMAGE_EDIT_MODEL,
  PRODUCT_COPY_SYSTEM,
  PRODUCT_IMAGE_MODEL,
  copyStyle,
  productImageFunction,
  productImageParams,
  productImagePrompt,
  reversePrompt,
  withExtraRequirement,
} from '@/create/catalogue'
import {
  ProviderPaths,
  compatBase,
  jobFailureText,
  jobPhase,
  nativeBase,
  parseBody,
  parseBodyOr,
  providerHeaders,
  providerRequest,
  taskPath,
  textField,
} from '@/create/ai/provider'
import {
  blank,
  imageCount,
  promptInput,
  proxyEditImage,
  proxyExtendVideo,
  proxyImageToVideo,
  proxyProductCopy,
  proxyProductImage,
  proxyQuote,
  proxyTextToImage,
  proxyTextToVideo,
  type EditImageArgs,
  type ExtendVideoArgs,
  type ImageToVideoArgs,
  type JobArgs,
  type ProductCopyArgs,
  type ProductImageArgs,
  type ProgressArgs,
  type TextToImageArgs,
  type TextToVideoArgs,
} from '@/create/ai/proxyClient'
import { textOf } from '@/create/common/outside'

export { isAiReady }
export type {
  EditImageArgs,
  ExtendVideoArgs,
  ImageToVideoArgs,
  JobArgs,
  ProductCopyArgs,
  ProductImageArgs,
  ProgressArgs,
  TextToImageArgs,
  TextToVideoArgs,
}

export type WithKey<T> = T & { apiKey: string }

export interface VideoPromptArgs extends ProgressArgs {
  model: string
  fileUrl: string
  lang?: string
  instruction?: string
}

/** The job state's `output` as read here. */
export interface ProviderOutput {
  task_status?: string
  code?: string
  message?: string
  video_url?: string
  results?: Array<{ video_url?: string; url?: string; image_url?: string; code?: string; message?: string }>
  [field: string]: unknown
}

export interface Readiness {
  ok: boolean
  reason?: string
}

export const PROVIDER_POLL_MS = 3000
export const PROVIDER_JOB_DEADLINE_MS = 12 * 60_000

export const AiTexts = {
  noKey: '未配置百炼 Key（请在「设置 · 模型设置」填写你的阿里百炼 API Key）',
  submitting: '提交生成任务…',
  unreachable: '无法连接百炼服务：',
  keyRejected: '百炼 Key 无效或无权限',
  rateLimited: '百炼额度不足或触发限流',
  submitUnparsable: '百炼提交响应解析失败',
  submitFailed: (status: number) => `百炼提交失败（${status}）：`,
  noTaskId: '百炼未返回 task_id：',
  noTaskIdHint: '请确认已开通对应模型',
  waiting: '云端生成中…',
  jobFailed: '百炼生成失败：',
  jobTimeout: '百炼生成超时（>12 分钟），请稍后重试或换更短/更小的素材',
  noVideoModel: '请选择/填写视频模型',
  noImageModel: '请选择/填写图像模型',
  noPrompt: '请填写画面提示词',
  noFirstFrame: '请先上传首帧图片',
  noVideoToExtend: '请先上传要延长的视频',
  noImageToEdit: '请先上传要编辑的图片',
  noProductImage: '请先选择要处理的产品图',
  maskNeeded: (label: string) => `「${label}」需要上传涂白蒙版图（白色=要改的区域）`,
  promptNeeded: (label: string) => `「${label}」需要填写处理指令`,
  videoEmpty: '生成完成但未取到视频直链（结果结构变化？请核对适配点）',
  imagesEmpty: '生成完成但未取到图片直链（结果结构变化？请核对适配点）',
  editEmpty: '编辑完成但未取到图片直链（结果结构变化？请核对适配点）',
  productEmpty: '处理完成但未取到图片直链（结果结构变化？请核对适配点）',
  noVisionModel: '请选择 / 填写视觉模型',
  noVideoLink: '缺少视频公网直链',
  noImageLink: '缺少产品图公网直链',
  watchingVideo: '模型观看视频中…',
  readingImage: '模型读图中…',
  promptFailed: (status: number) => `反推失败（${status}）：请确认所选模型支持视频输入`,
  copyFailed: (status: number) => `生成失败（${status}）：请确认所选模型支持图片输入`,
  chatUnparsable: '模型响应解析失败',
  promptShape: '模型响应格式异常（确认所选模型支持视频输入）',
  copyShape: '模型响应格式异常（确认所选模型支持图片输入）',
  promptEmpty: '未反推出提示词（可能视频过长 / 画面为空，换更短片段重试）',
  copyEmpty: '未生成文案，请换一张更清晰的产品图重试',
  runNoKey: '请先在「设置 · 模型设置」填写你的阿里百炼 API Key，或切换为「官方Key（代理模式）」',
  quoteFailed: '获取报价失败，请稍后重试',
  proxyClosed: '代理模式暂未开放，请在「设置 · 模型设置」切换为自己的 Key（CYOK）',
  proxyNoKey: '官方 Key 未配置，请联系客服，或切换为自己的 Key（CYOK）',
} as const


// ---- job primitives ---------------------------------------------------------------------------------

/** Posts a job to a native path; answers the job id. */
export async function submitProviderJob(
  apiKey: string,
  path: string,
  body: unknown,
  onProgress?: (text: string) => void,
): Promise<string> {
  if (!apiKey) throw new Error(AiTexts.noKey)
  onProgress?.(AiTexts.submitting)
  const res = await providerRequest(
    nativeBase() + path,
    { method: 'POST', headers: providerHeaders(apiKey, { async: true }), body: JSON.stringify(body) },
    AiTexts,
  )
  let answer: unknown
  try {
    answer = await parseBody(res)
  } catch {
    throw new Error(AiTexts.submitUnparsable)
  }
  if (res.status < 200 || res.status > 299) {
    throw new Error(AiTexts.submitFailed(res.status) + (textField(answer, 'message') || textField(answer, 'code')))
  }
  const output = (answer as { output?: unknown })?.output
  const id = textField(output, 'task_id')
  if (!id) {
    throw new Error(AiTexts.noTaskId + (textField(answer, 'message') || textField(answer, 'code') || AiTexts.noTaskIdHint))
  }
  return id
}

class JobEnded extends Error {}

async function readOutput(apiKey: string, taskId: string, signal: AbortSignal): Promise<ProviderOutput> {
  try {
    const res = await shellFetch(nativeBase() + taskPath(taskId), {
      method: 'GET',
      headers: providerHeaders(apiKey),
      signal,
    })
    const answer = (await parseBody(res)) as { output?: unknown }
    const output = answer?.output
    return output && typeof output === 'object' ? (output as ProviderOutput) : {}
  } catch {
    // A failed request or an unreadable answer counts as a job still running.
    return {}
  }
}

/**
 * Waits for a provider job: a state request every 3 s (the first 3 s after the call) up to 12
 * minutes; answers the final `output`. Failed state requests count as still running.
 */
export function waitProviderJob(
  apiKey: string,
  taskId: string,
  onProgress?: (text: string) => void,
  signal?: AbortSignal,
): Promise<ProviderOutput> {
  onProgress?.(AiTexts.waiting)
  return poll<ProviderOutput>({
    interval: PROVIDER_POLL_MS,
    deadline: PROVIDER_JOB_DEADLINE_MS,
    onError: (e) => (e instanceof JobEnded ? 'fail' : retryAll(e)),
    signal,
    timeoutError: () => new Error(AiTexts.jobTimeout),
    check: async (sig) => {
      const output = await readOutput(apiKey, taskId, sig)
      const status = textOf(output.task_status).toUpperCase()
      const phase = jobPhase(status)
      if (phase === 'succeeded') return { done: true, value: output }
      if (phase === 'failed') throw new JobEnded(AiTexts.jobFailed + jobFailureText(output, status))
      return { done: false }
    },
  })
}

/** The video link of a finished job: `video_url`, else the first result's `video_url` or `url`. */
export function pickVideoLink(output: ProviderOutput): string {
  const direct = resultLink(output?.video_url)
  if (direct) return direct
  for (const item of Array.isArray(output?.results) ? output.results : []) {
    const link = resultLink(item?.video_url) || resultLink(item?.url)
    if (link) return link
  }
  return ''
}

/** The image links of a finished job: each result's `url`, else its `image_url`. */
export function pickImageLinks(output: ProviderOutput): string[] {
  const links: string[] = []
  for (const item of Array.isArray(output?.results) ? output.results : []) {
    const link = resultLink(item?.url) || resultLink(item?.image_url)
    if (link) links.push(link)
    if (links.length >= MAX_RESULT_IMAGES) break
  }
  return links
}

async function runJob(apiKey: string, path: string, body: unknown, args: JobArgs): Promise<ProviderOutput> {
  const taskId = await submitProviderJob(apiKey, path, body, args.onProgress)
  args.onTask?.(taskId)
  return waitProviderJob(apiKey, taskId, args.onProgress, args.signal)
}

function videoOf(output: ProviderOutput): string {
  const link = pickVideoLink(output)
  if (!link) throw new Error(AiTexts.videoEmpty)
  return link
}

function imagesOf(output: ProviderOutput, emptyText: string): string[] {
  const links = pickImageLinks(output)
  if (!links.length) throw new Error(emptyText)
  return links
}

function sizeParameters(size: string | undefined): Record<string, unknown> {
  return size ? { size } : {}
}

// ---- provider operations -------------------------------------------------------------------------------

export async function providerTextToVideo(args: WithKey<TextToVideoArgs>): Promise<string> {
  if (!args.model) throw new Error(AiTexts.noVideoModel)
  if (blank(args.prompt)) throw new Error(AiTexts.noPrompt)
  const body = {
    model: args.model,
    input: promptInput(args.prompt, args.negativePrompt),
    parameters: sizeParameters(args.size),
  }
  return videoOf(await runJob(args.apiKey, ProviderPaths.videoSynthesis, body, args))
}

export async function providerImageToVideo(args: WithKey<ImageToVideoArgs>): Promise<string> {
  if (!args.model) throw new Error(AiTexts.noVideoModel)
  if (!args.imgUrl) throw new Error(AiTexts.noFirstFrame)
  const input: Record<string, unknown> = { img_url: args.imgUrl }
  if (!blank(args.prompt)) input.prompt = String(args.prompt).trim()
  const body = { model: args.model, input, parameters: sizeParameters(args.size) }
  return videoOf(await runJob(args.apiKey, ProviderPaths.videoSynthesis, body, args))
}

export async function providerTextToImage(args: WithKey<TextToImageArgs>): Promise<string[]> {
  if (!args.model) throw new Error(AiTexts.noImageModel)
  if (blank(args.prompt)) throw new Error(AiTexts.noPrompt)
  const body = {
    model: args.model,
    input: promptInput(args.prompt, args.negativePrompt),
    parameters: { n: imageCount(args.n), ...sizeParameters(args.size) },
  }
  return imagesOf(await runJob(args.apiKey, ProviderPaths.textToImage, body, args), AiTexts.imagesEmpty)
}

export async function providerExtendVideo(args: WithKey<ExtendVideoArgs>): Promise<string> {
  if (!args.model) throw new Error(AiTexts.noVideoModel)
  if (!args.videoUrl) throw new Error(AiTexts.noVideoToExtend)
  const input: Record<string, unknown> = { video_url: args.videoUrl }
  if (!blank(args.prompt)) input.prompt = args.prompt
  const body = { model: args.model, input, parameters: {} }
  return videoOf(await runJob(args.apiKey, ProviderPaths.videoSynthesis, body, args))
}

export async function providerEditImage(args: WithKey<EditImageArgs>): Promise<string[]> {
  if (!args.baseImageUrl) throw new Error(AiTexts.noImageToEdit)
  const input: Record<string, unknown> = {
    function: args.func || DEFAULT_IMAGE_EDIT_FUNCTION,
    base_image_url: args.baseImageUrl,
  }
  if (!blank(args.prompt)) input.prompt = args.prompt
  if (args.maskImageUrl) input.mask_image_url = args.maskImageUrl
  const body = { model: args.model || IMAGE_EDIT_MODEL, input, parameters: { n: 1 } }
  return imagesOf(await runJob(args.apiKey, ProviderPaths.imageToImage, body, args), AiTexts.editEmpty)
}

export async function providerProductImage(args: WithKey<ProductImageArgs>): Promise<string[]> {
  const fn = productImageFunction(args.func)
  if (!args.baseImageUrl) throw new Error(AiTexts.noProductImage)
  if (fn.mask && !args.maskImageUrl) throw new Error(AiTexts.maskNeeded(fn.label))
  if (fn.prompt && blank(args.prompt)) throw new Error(AiTexts.promptNeeded(fn.label))
  const input: Record<string, unknown> = {
    function: fn.value,
    base_image_url: args.baseImageUrl,
    prompt: productImagePrompt(fn.value, args.prompt),
  }
  if (args.maskImageUrl) input.mask_image_url = args.maskImageUrl
  const body = { model: PRODUCT_IMAGE_MODEL, input, parameters: productImageParams(fn.value, args.params ?? {}) }
  return imagesOf(await runJob(args.apiKey, ProviderPaths.imageToImage, body, args), AiTexts.productEmpty)
}

// ---- vision requests -----------------------------------------------------------------------------------

interface VisionTexts {
  failed: (status: number) => string
  shape: string
  empty: string
}

async function visionChat(
  apiKey: string,
  model: string,
  system: string,
  media: Record<string, unknown>,
  userText: string,
  texts: VisionTexts,
  signal?: AbortSignal,
): Promise<string> {
  const body = {
    model,
    messages: [
      { role: 'system', content: system },
      { role: 'user', content: [media, { type: 'text', text: userText }] },
    ],
  }
  const res = await providerRequest(
    compatBase() + ProviderPaths.chatCompletions,
    {
      method: 'POST',
      headers: providerHeaders(apiKey, { json: true }),
      body: JSON.stringify(body),
      signal,
      bounds: GENERATION_ANSWER,
    },
    AiTexts,
  )
  if (res.status < 200 || res.status > 299) throw new Error(texts.failed(res.status))
  const answer: any = await parseBodyOr(res, AiTexts.chatUnparsable, AiTexts.unreachable)
  const message = answer?.choices?.[0]?.message
  if (!message || typeof message !== 'object') throw new Error(texts.shape)
  const content = typeof message.content === 'string' ? message.content.trim() : ''
  if (!content) throw new Error(texts.empty)
  return content
}

export async function providerVideoPrompt(args: WithKey<VideoPromptArgs>): Promise<string> {
  if (!args.apiKey) throw new Error(AiTexts.noKey)
  if (!args.model) throw new Error(AiTexts.noVisionModel)
  if (!args.fileUrl) throw new Error(AiTexts.noVideoLink)
  const texts = reversePrompt(args.lang ?? 'zh')
  args.onProgress?.(AiTexts.watchingVideo)
  return visionChat(
    args.apiKey,
    args.model,
    withExtraRequirement(texts.system, args.instruction),
    { type: 'video_url', video_url: { url: args.fileUrl } },
    texts.user,
    { failed: AiTexts.promptFailed, shape: AiTexts.promptShape, empty: AiTexts.promptEmpty },
    args.signal,
  )
}

export async function providerProductCopy(args: WithKey<ProductCopyArgs>): Promise<string> {
  if (!args.apiKey) throw new Error(AiTexts.noKey)
  if (!args.imageUrl) throw new Error(AiTexts.noImageLink)
  const style = copyStyle(args.style)
  args.onProgress?.(AiTexts.readingImage)
  return visionChat(
    args.apiKey,
    args.model || DEFAULT_VL_MODEL,
    withExtraRequirement(PRODUCT_COPY_SYSTEM, args.extra),
    { type: 'image_url', image_url: { url: args.imageUrl } },
    style.ask,
    { failed: AiTexts.copyFailed, shape: AiTexts.copyShape, empty: AiTexts.copyEmpty },
    args.signal,
  )
}

// ---- mode dispatch -----------------------------------------------------------------------------------

/** The user's provider key, or the run-time error that asks for it. */
async function ownKey(): Promise<string> {
  const key = await readKey(SecretNames.qwen)
  if (!key) throw new Error(AiTexts.runNoKey)
  return key
}

export async function runTextToVideo(args: TextToVideoArgs): Promise<string> {
  if (isOfficialMode()) return proxyTextToVideo(args)
  return providerTextToVideo({ ...args, apiKey: await ownKey() })
}

export async function runImageToVideo(args: ImageToVideoArgs): Promise<string> {
  if (isOfficialMode()) return proxyImageToVideo(args)
  return providerImageToVideo({ ...args, apiKey: await ownKey() })
}

export async function runTextToImage(args: TextToImageArgs): Promise<string[]> {
  if (isOfficialMode()) return proxyTextToImage(args)
  return providerTextToImage({ ...args, apiKey: await ownKey() })
}

export async function runVideoExtend(args: ExtendVideoArgs): Promise<string> {
  if (isOfficialMode()) return proxyExtendVideo(args)
  return providerExtendVideo({ ...args, apiKey: await ownKey() })
}

export async function runImageEdit(args: EditImageArgs): Promise<string[]> {
  if (isOfficialMode()) return proxyEditImage(args)
  return providerEditImage({ ...args, apiKey: await ownKey() })
}

export async function runProductImage(args: ProductImageArgs): Promise<string[]> {
  if (isOfficialMode()) return proxyProductImage(args)
  return providerProductImage({ ...args, apiKey: await ownKey() })
}

export async function runProductCopy(args: ProductCopyArgs): Promise<string> {
  if (isOfficialMode()) return proxyProductCopy(args)
  return providerProductCopy({ ...args, apiKey: await ownKey() })
}

// ---- readiness ----------------------------------------------------------------------------------------

export interface ProxyReadyArgs {
  kind: string
  model?: string
  parameters?: Record<string, unknown>
  count?: number
}

/** The official mode's check before a job; the own-key mode is ready at once. */
export async function ensureProxyReady(args: ProxyReadyArgs): Promise<Readiness> {
  if (!isOfficialMode()) return { ok: true }
  let quote
  try {
    quote = await proxyQuote({ kind: args.kind, model: args.model, parameters: args.parameters, count: args.count ?? 1 })
  } catch (e) {
    return { ok: false, reason: errorMessage(e) || AiTexts.quoteFailed }
  }
  if (quote?.enabled === false) return { ok: false, reason: AiTexts.proxyClosed }
  if (quote?.key_configured === false) return { ok: false, reason: AiTexts.proxyNoKey }
  return { ok: true }
}
