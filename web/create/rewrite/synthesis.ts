// The talking-person synthesis of the rewrite page: the voice and face rules, the pipeline
// (voice → speech → face address → lip-sync) in either key mode, the own-key lip-sync client
// and the name of the saved result.

import { errorMessage, shellFetch, uploadToBackend } from '@/shell/api'
import { nativeBase, providerHeaders } from '@/create/ai/provider'
import { proxyRetalkSubmit, proxyRetalkWait, proxyTts } from '@/create/ai/proxyClient'
import { synthesizeSpeech } from '@/create/ai/ownKey'
import { poll, retryAll } from '@/create/common/poller'
import { resultLink } from '@/create/common/resultLink'
import { cutText } from '@/create/common/textCut'
import { ensureVoiceId, type VoiceRecord } from '@/create/voice/voiceLibrary'
import type { DhVoice } from '@/create/dh/dhClient'

export const FACE_MIN = 640
export const FACE_MAX = 2048
export const AI_FACE_MODEL = 'wanx2.1-t2v-turbo'
export const AI_FACE_SECONDS = 5
export const AI_FACE_PAGE = 'video-rewrite-aiface'
export const SYSTEM_TTS_MODEL = 'qwen-tts-latest'
export const PERSONAL_TTS_MODEL = 'cosyvoice-v3.5-flash'
export const LIPSYNC_MODEL = 'videoretalk'
export const FACE_TYPES = ['mp4', 'mov', 'm4v', 'webm', 'mkv']
export const SCRIPT_MAX = 5000
export const DESCRIPTION_MAX = 500

export const aiFacePresets = Object.freeze([
  {
    id: 'female-anchor',
    label: '知性女主播',
    prompt: '写实风格，一位30岁左右的亚洲女性新闻主播，穿浅色西装，正对镜头微笑说话，胸部以上近景，演播室浅色虚化背景，镜头固定不动，光线柔和均匀',
  },
  {
    id: 'male-host',
    label: '专业男讲解',
    prompt: '写实风格，一位35岁左右的亚洲男性讲解员，穿深色衬衫，正对镜头沉稳讲话，胸部以上近景，简洁办公室背景，镜头固定不动，光线自然',
  },
  {
    id: 'young-blogger',
    label: '活力博主',
    prompt: '写实风格，一位25岁左右的亚洲年轻女性博主，休闲穿搭，正对镜头开心地说话，胸部以上近景，明亮温馨的居家背景，镜头固定不动',
  },
  {
    id: 'virtual',
    label: '3D 虚拟形象',
    prompt: '3D卡通风格，一个友好可爱的虚拟数字人形象，大眼睛，正对镜头说话，胸部以上近景，简洁渐变色背景，镜头固定不动',
  },
] as const)

// ---- face ------------------------------------------------------------------------------------

export function faceOutOfRange(width: number | undefined, height: number | undefined): boolean {
  const out = (n: number) => n < FACE_MIN || n > FACE_MAX
  return (!!width && out(width)) || (!!height && out(height))
}

export function faceWarning(width: number, height: number): string {
  return `出镜视频分辨率 ${width}×${height} 不符合要求：宽和高都必须在 ${FACE_MIN}~${FACE_MAX} 像素之间`
}

// ---- voice -----------------------------------------------------------------------------------

export type VoiceChoice =
  | { kind: 'system'; voice: DhVoice }
  | { kind: 'personal'; record: VoiceRecord }
  | { kind: 'none' }

/** The voice that counts: a selected system voice wins over a personal one. */
export function chosenVoice(
  systemId: string,
  personalId: string,
  systemVoices: readonly DhVoice[],
  personal: readonly VoiceRecord[],
): VoiceChoice {
  if (systemId) {
    const voice = systemVoices.find((v) => v.voice_id === systemId)
    return { kind: 'system', voice: voice ?? { voice_id: systemId, name: '系统音色' } }
  }
  if (personalId) {
    const record = personal.find((r) => r.id === personalId)
    if (record) return { kind: 'personal', record }
  }
  return { kind: 'none' }
}

// ---- saved name --------------------------------------------------------------------------------

export interface BaseNameInput {
  faceMode: 'upload' | 'ai'
  clipName: string
  assetFilename: string
}

/** The stem of the saved result; the file is "<stem>-合成.mp4". */
export function outputBaseName(input: BaseNameInput): string {
  let base = input.faceMode === 'ai' ? 'AI出镜' : input.clipName
  if (!base) base = input.assetFilename
  if (!base) base = 'synth'
  base = base.replace(/[\r\n]+/g, ' ').replace(/\.[^.\s/\\]*$/, '')
  base = cutText(base, 30).trim()
  return base || 'synth'
}

export function outputFileName(input: BaseNameInput): string {
  return `${outputBaseName(input)}-合成.mp4`
}

// ---- own-key lip-sync ------------------------------------------------------------------------

export const LIPSYNC_PATH = '/services/aigc/image2video/video-synthesis'
export const LIPSYNC_POLL_MS = 4000
export const LIPSYNC_DEADLINE_MS = 1_200_000

export interface LipSyncArgs {
  apiKey: string
  model: string
  faceUrl: string
  audioUrl: string
  onProgress?: (text: string) => void
  signal?: AbortSignal
}

function obj(v: unknown): Record<string, any> {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, any>) : {}
}

async function readJson(res: Response): Promise<{ data: Record<string, any>; text: string }> {
  let text = ''
  try {
    text = await res.text()
  } catch {
    text = ''
  }
  try {
    return { data: obj(JSON.parse(text)), text }
  } catch {
    return { data: {}, text }
  }
}

function firstVideoUrl(list: unknown): string {
  return Array.isArray(list) && list.length ? resultLink(obj(list[0]).video_url) : ''
}

/** The lip-sync job on the provider with the user's key: submit, then poll every 4 s for up to 20 minutes. */
export async function ownKeyLipSync(args: LipSyncArgs): Promise<string> {
  if (!args.apiKey) throw new Error('未配置阿里百炼（DashScope）Key')
  if (!args.model) throw new Error('请先选择合并模型')
  if (!args.faceUrl) throw new Error('缺少出镜视频地址')
  if (!args.audioUrl) throw new Error('缺少音频地址')
  args.onProgress?.('提交合并任务…')
  const base = nativeBase().replace(/\/+$/, '')
  const res = await shellFetch(base + LIPSYNC_PATH, {
    method: 'POST',
    headers: providerHeaders(args.apiKey, { json: true, async: true }),
    body: JSON.stringify({
      model: args.model,
      input: { video_url: args.faceUrl, audio_url: args.audioUrl },
      parameters: { video_extension: true },
    }),
    signal: args.signal,
  })
  if (res.status === 401 || res.status === 403) throw new Error('阿里百炼 Key 无效或无权限')
  if (res.status === 429) throw new Error('阿里百炼额度不足或触发限流')
  const { data, text } = await readJson(res)
  if (!res.ok) {
    const why = data.message || data.code
    throw new Error(`提交合并失败（${res.status}${why ? `：${why}` : ''}）`)
  }
  const taskId = data.task_id || obj(data.output).task_id
  if (!taskId || typeof taskId !== 'string') {
    throw new Error(`未返回 task_id：${data.code || data.message || cutText(text || JSON.stringify(data), 300)}`)
  }
  return poll<string>({
    interval: LIPSYNC_POLL_MS,
    deadline: LIPSYNC_DEADLINE_MS,
    // Answers that are not a success are skipped; a network error ends the run.
    onError: (e) => (e instanceof SkippedAnswer ? 'retry' : 'fail'),
    signal: args.signal,
    timeoutError: () => new Error('合并超时，请稍后重试或缩短素材时长'),
    check: async (signal) => {
      const got = await shellFetch(`${base}/tasks/${encodeURIComponent(taskId)}`, {
        method: 'GET',
        headers: providerHeaders(args.apiKey),
        signal,
      })
      if (!got.ok) throw new SkippedAnswer()
      const { data: answer } = await readJson(got)
      const output = answer.output === undefined ? answer : obj(answer.output)
      const status = String(answer.status ?? obj(answer.output).task_status ?? '').toUpperCase()
      args.onProgress?.(`合并中…（${status || '处理中'}）`)
      if (status === 'SUCCEEDED' || status === 'SUCCESS') {
        const url = resultLink(output.video_url) || firstVideoUrl(output.results) || firstVideoUrl(answer.results)
        if (!url) throw new Error('合并完成但未返回成片地址（请核对成片字段路径）')
        return { done: true, value: url }
      }
      if (['FAILED', 'ERROR', 'CANCELED', 'CANCELLED'].includes(status)) {
        throw new Error(`合并失败：${output.message || output.code || answer.message || answer.code || status}`)
      }
      return { done: false }
    },
  })
}

class SkippedAnswer extends Error {}

// ---- the pipeline ----------------------------------------------------------------------------

export interface SynthesisInput {
  /** The key mode read when the run started; every step uses it. */
  official: boolean
  /** The user's key (own-key mode). */
  apiKey: string
  script: string
  voice: Exclude<VoiceChoice, { kind: 'none' }>
  faceMode: 'upload' | 'ai'
  aiFaceUrl: string
  clipPath: string
  onProgress: (text: string) => void
  signal?: AbortSignal
}

/** Voice → speech → face address → lip-sync; answers the finished video's address. */
export async function runSynthesis(input: SynthesisInput): Promise<string> {
  const { onProgress } = input
  let voiceId: string
  let model: string
  if (input.voice.kind === 'system') {
    voiceId = input.voice.voice.voice_id
    model = input.voice.voice.model || SYSTEM_TTS_MODEL
  } else {
    onProgress('准备音色…')
    voiceId = await ensureVoiceId(input.voice.record, onProgress)
    model = PERSONAL_TTS_MODEL
  }

  onProgress('合成语音…')
  let audioUrl: string
  const text = input.script.trim()
  if (input.official) {
    const answer = await proxyTts({ text, voice: voiceId, model })
    audioUrl = resultLink(answer?.audio_url)
  } else {
    const answer = await synthesizeSpeech({ apiKey: input.apiKey, text, voice: voiceId, model, onProgress })
    audioUrl = resultLink(answer?.url)
  }
  if (!audioUrl) throw new Error('配音失败，未取得音频')

  let faceUrl: string
  if (input.faceMode === 'ai') {
    faceUrl = input.aiFaceUrl
  } else {
    onProgress('上传出镜视频…')
    const up = await uploadToBackend<{ url?: unknown }>('/api/video-rewrite/ephemeral-upload', input.clipPath)
    faceUrl = resultLink(up?.url)
  }

  if (input.official) {
    const answer = await proxyRetalkSubmit({ videoUrl: faceUrl, audioUrl, videoExtension: true })
    const taskId = typeof answer?.task_id === 'string' ? answer.task_id : ''
    if (!taskId) throw new Error('未返回 task_id')
    return proxyRetalkWait(taskId, { onProgress, signal: input.signal })
  }
  return ownKeyLipSync({ apiKey: input.apiKey, model: LIPSYNC_MODEL, faceUrl, audioUrl, onProgress, signal: input.signal })
}

export function failureText(e: unknown): string {
  return errorMessage(e, '合成失败')
}
