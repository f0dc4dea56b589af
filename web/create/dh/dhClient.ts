// Client of the backend's digital-human endpoints (materials, voices, planning, product scripts),
// the local media probe, and the runner that carries out a plan's steps through the generation
// proxy, feeding each step's product into later steps.

import { backend, uploadToBackend } from '@/shell/api'
import {
  proxyRetalkSubmit,
  proxyRetalkWait,
  proxySubmitJob,
  proxyTts,
  proxyWaitJob,
} from '@/create/ai/proxyClient'
import { resultLink } from '@/create/common/resultLink'
import { SHOWN_LIST_CAP, listCut, readList, recordOf, recordWith, records, textList, type Shape } from '@/create/common/outside'

export type DhKind = 'portrait' | 'product' | 'audio' | 'actor' | 'reference'
export type DhAccept = 'image' | 'audio' | 'video'

export interface DhSourceKind {
  kind: DhKind
  label: string
  accept: DhAccept
}

export const dhSourceKinds: readonly DhSourceKind[] = Object.freeze([
  { kind: 'portrait', label: '人物图', accept: 'image' },
  { kind: 'product', label: '产品图', accept: 'image' },
  { kind: 'audio', label: '现成录音', accept: 'audio' },
  { kind: 'actor', label: '出镜视频', accept: 'video' },
  { kind: 'reference', label: '参考视频', accept: 'video' },
] as DhSourceKind[])

/** File types of the file dialog per accepted media type. */
export const dhAcceptExtensions: Readonly<Record<DhAccept, readonly string[]>> = Object.freeze({
  image: ['jpg', 'jpeg', 'png', 'webp', 'bmp'],
  audio: ['mp3', 'wav', 'm4a', 'aac', 'ogg', 'flac'],
  video: ['mp4', 'mov', 'm4v', 'webm'],
})

export interface DhAsset {
  id: number
  url: string
  name: string
}

export interface DhVoice {
  voice_id: string
  name: string
  dialect?: string
  tone?: string
  sample_url?: string
  model?: string
}

export interface DhSources {
  assets: Record<DhKind, DhAsset[]>
  voices: DhVoice[]
  preset_voices: DhVoice[]
}

export interface DhOp {
  op: string
  title: string
  model: string
  input: Record<string, unknown>
  parameters?: Record<string, unknown>
  produces: string
}

export interface DhPlan {
  ops: DhOp[]
  warnings: string[]
}

export interface DhPlanRequest {
  script: string
  actor_id: number
  portrait_id: number
  audio_id: number
  product_ids: number[]
  voice_id: string
  voice_model: string
  size: string
  face_prompt: string
}

export interface DhProductScriptRequest {
  product_ids: number[]
  portrait_id: number
  selling_points: string
  seconds: number
}

export type DhMediaMeta = { width: number; height: number; duration?: number } | { duration: number }

const ASSET: Shape = { id: 'number', url: 'text', name: 'text' }
const VOICE: Shape = { voice_id: 'text', name: 'text', dialect: 'text', tone: 'text', sample_url: 'text', model: 'text' }

/** The assets of a list (the first SHOWN_LIST_CAP entries): object entries with a non-zero id (0 means no selection), name and url as text. */
function readAssets(value: unknown): DhAsset[] {
  return readList<Partial<DhAsset>>(value, ASSET, SHOWN_LIST_CAP)
    .filter((a) => typeof a.id === 'number' && a.id !== 0)
    .map((a) => ({ id: a.id as number, url: a.url ?? '', name: a.name ?? '' }))
}

/** The voices of a list (the first SHOWN_LIST_CAP entries): object entries with a voice id. */
function readVoices(value: unknown): DhVoice[] {
  return readList<Partial<DhVoice>>(value, VOICE, SHOWN_LIST_CAP)
    .filter((v) => !!v.voice_id)
    .map((v) => ({ ...v, voice_id: v.voice_id as string, name: v.name ?? '' }))
}

/**
 * The answer of GET /api/dh/sources with every missing list empty and only well-formed entries. An
 * answer that is not the sources (not an object, or one with none of their three fields) fails.
 */
export function normaliseSources(raw: unknown): DhSources {
  const r = recordWith(raw, ['assets', 'voices', 'preset_voices'], '素材和音色')
  const assetsRaw = recordOf(r.assets)
  const assets = {} as Record<DhKind, DhAsset[]>
  for (const k of dhSourceKinds) assets[k.kind] = readAssets(assetsRaw[k.kind])
  return { assets, voices: readVoices(r.voices), preset_voices: readVoices(r.preset_voices) }
}

/** The cut of the sources answer: each list normaliseSources reads, with the cap it reads it with. */
export const SOURCE_LIST_CUTS = [
  ...dhSourceKinds.map((k) => listCut(['assets', k.kind])),
  listCut(['voices']),
  listCut(['preset_voices']),
]

export async function dhSources(): Promise<DhSources> {
  return normaliseSources(await backend.get('/api/dh/sources', undefined, { keepFirst: SOURCE_LIST_CUTS }))
}

/** The query of an asset upload; a name or metadata is sent only when there is one. */
export function assetUploadQuery(kind: string, name?: string, meta?: Record<string, unknown> | null): string {
  const params = new URLSearchParams()
  params.set('kind', kind)
  if (name) params.set('name', name)
  if (meta && Object.keys(meta).length) params.set('meta', JSON.stringify(meta))
  return params.toString()
}

export async function dhUploadAsset(
  filePath: string,
  kind: string,
  name?: string,
  meta?: Record<string, unknown> | null,
): Promise<DhAsset> {
  return uploadToBackend<DhAsset>(`/api/dh/assets?${assetUploadQuery(kind, name, meta)}`, filePath)
}

export async function dhDeleteAsset(id: number | string): Promise<void> {
  await backend.del(`/api/dh/assets/${encodeURIComponent(String(id))}`)
}

export async function dhPlan(request: DhPlanRequest, signal?: AbortSignal): Promise<DhPlan> {
  void signal
  const raw = await backend.post<Partial<DhPlan> | null>('/api/dh/plan', request, { generation: true })
  return { ops: records(raw?.ops) as unknown as DhOp[], warnings: textList(raw?.warnings) }
}

export async function dhProductScript(request: DhProductScriptRequest): Promise<string> {
  const raw = await backend.post<{ script?: unknown } | null>('/api/dh/product-script', request, { generation: true })
  return typeof raw?.script === 'string' ? raw.script : ''
}

export const PROBE_TIMEOUT_MS = 8000

function finite(n: unknown): number {
  return typeof n === 'number' && Number.isFinite(n) ? n : 0
}

/**
 * Natural size of a picture, size and length of a video, length of an audio file, read by
 * loading the URL into a media element; null on a load error or after 8 s without an answer.
 */
export function probeMediaMeta(url: string, type: DhAccept): Promise<DhMediaMeta | null> {
  return new Promise((resolve) => {
    let done = false
    let cleanup = () => {}
    const finish = (value: DhMediaMeta | null) => {
      if (done) return
      done = true
      clearTimeout(timer)
      cleanup()
      resolve(value)
    }
    const timer = setTimeout(() => finish(null), PROBE_TIMEOUT_MS)
    try {
      if (type === 'image') {
        const img = new Image()
        img.onload = () => finish({ width: img.naturalWidth, height: img.naturalHeight })
        img.onerror = () => finish(null)
        cleanup = () => {
          img.onload = null
          img.onerror = null
        }
        img.src = url
        return
      }
      const el = document.createElement(type === 'video' ? 'video' : 'audio') as HTMLMediaElement
      el.preload = 'metadata'
      el.muted = true
      el.onloadedmetadata = () => {
        const duration = finite(el.duration)
        if (type === 'video') {
          const v = el as HTMLVideoElement
          finish({ width: v.videoWidth, height: v.videoHeight, duration })
        } else {
          finish({ duration })
        }
      }
      el.onerror = () => finish(null)
      cleanup = () => {
        el.onloadedmetadata = null
        el.onerror = null
        el.removeAttribute('src')
        try {
          el.load()
        } catch {
          /* nothing loaded */
        }
      }
      el.src = url
    } catch {
      finish(null)
    }
  })
}

// ---- running a plan -----------------------------------------------------------------------

/** A plan step of a kind this version cannot run. */
export class UnsupportedOpError extends Error {
  readonly op: string
  constructor(op: string) {
    super(`当前版本还不支持「${op}」这一步，请升级到最新版本后重试`)
    this.name = 'UnsupportedOpError'
    this.op = op
  }
}

export const ERR_NO_RESULT_URL = '合成完成但未返回成片地址'

export type DhProgress = (text: string) => void
type Handler = (op: DhOp, input: Record<string, unknown>, progress: DhProgress) => Promise<unknown>

const SLOT_REF = /^\$([A-Za-z_][A-Za-z0-9_]*)$/

function isEmpty(v: unknown): boolean {
  return v === undefined || v === null || v === ''
}

/** The step's input with every slot reference replaced by the product it names. */
export function resolveInput(input: Record<string, unknown> | undefined, slots: Map<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {}
  for (const [key, value] of Object.entries(input ?? {})) {
    const m = typeof value === 'string' ? SLOT_REF.exec(value) : null
    if (m) {
      const product = slots.get(m[1]!)
      if (isEmpty(product)) throw new Error(`上一步没有产出 ${value}，无法继续合成`)
      out[key] = product
    } else {
      out[key] = value
    }
  }
  return out
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v)
}

async function generationStep(op: DhOp, input: Record<string, unknown>, progress: DhProgress): Promise<unknown> {
  const taskId = await proxySubmitJob({
    kind: op.op,
    model: op.model,
    input,
    parameters: op.parameters ?? {},
    note: op.title,
  })
  const task = await proxyWaitJob(taskId, { onProgress: () => progress(`${op.title}…`) })
  const urls = Array.isArray(task?.image_urls) ? task.image_urls : []
  const product = str(task?.video_url) || str(urls[0])
  if (!product) throw new Error(`${op.title}没有产出可用结果`)
  return product
}

const handlers: Record<string, Handler> = {
  t2v: generationStep,
  i2v: generationStep,
  async tts(op, input) {
    const answer = await proxyTts({ text: str(input.text), voice: str(input.voice), model: op.model })
    return answer?.audio_url
  },
  async retalk(op, input, progress) {
    const answer = await proxyRetalkSubmit({
      videoUrl: str(input.video_url),
      audioUrl: str(input.audio_url),
      model: op.model,
      videoExtension: op.parameters?.video_extension !== false,
    })
    return proxyRetalkWait(str(answer?.task_id), { onProgress: () => progress('对口型合成中，请稍候…') })
  },
}

/** Runs the steps in order; answers the product in the slot `result_url` ("" when there is none). */
export async function runDhOps(steps: readonly DhOp[], progress: DhProgress = () => {}): Promise<string> {
  const slots = new Map<string, unknown>()
  for (const step of steps) {
    const handler = Object.prototype.hasOwnProperty.call(handlers, step.op) ? handlers[step.op] : undefined
    if (!handler) throw new UnsupportedOpError(step.op)
    progress(`${step.title}…`)
    const input = resolveInput(step.input, slots)
    const product = await handler(step, input, progress)
    if (step.produces) slots.set(step.produces, product)
  }
  return str(slots.get('result_url'))
}

/** Runs a plan to its finished video; a plan that names no finished video fails. */
export async function runDhPlan(steps: readonly DhOp[], progress?: DhProgress): Promise<string> {
  const url = resultLink(await runDhOps(steps, progress))
  if (!url) throw new Error(ERR_NO_RESULT_URL)
  return url
}
