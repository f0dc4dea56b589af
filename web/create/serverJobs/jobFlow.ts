// The pattern every server job follows: ask the backend for an upload address (presign), send
// the file straight there (PUT through the shell), start the job, poll it until it ends, and
// save its result into the download folder. The upscale page and the watermark/toolbox pages
// differ only in their endpoints, start options, poll pace and file names.

import { backend, downloadUrlToFolder, putFile, statFile, type ListCut } from '@/shell/api'
import { convertFileSrc } from '@/shell/native'
import { lastComponent, splitExtension } from '@/shell/fileName'
import { poll, retryAll } from '@/create/common/poller'
import { resultLink } from '@/create/common/resultLink'
import { cutText } from '@/create/common/textCut'
import { SHOWN_LIST_CAP, figureOf, firstOf, idOf, isRecord, listCut, listField, readShape, type OutsideRecord, type Shape } from '@/create/common/outside'

export const UPSCALE_API = '/api/video-upscale'
export const MEDIA_API = '/api/video-watermark'

export const MIB = 1048576

export type JobStatus = 'pending' | 'running' | 'success' | 'failed'

const STATUS_LABELS: Record<string, string> = {
  pending: '待处理',
  running: '处理中',
  success: '已完成',
  failed: '失败',
}

/** The label of a job status; an unknown status is shown as it comes. */
export function statusLabel(status: unknown): string {
  const s = typeof status === 'string' ? status : ''
  return STATUS_LABELS[s] ?? s
}

export function isFinished(status: unknown): boolean {
  return status === 'success' || status === 'failed'
}

// ---- choosing the file ----------------------------------------------------------------------

export interface PickedFile {
  path: string
  name: string
  /** Bytes; 0 when the size could not be read. */
  size: number
}

/** The file name of a chosen path ("video.mp4" when it has none). */
export function fileNameOf(path: string): string {
  return lastComponent(path) || 'video.mp4'
}

/** The size of a local file as `stat_file` answers it; 0 when it cannot be read. */
export async function sizeOf(path: string): Promise<number> {
  try {
    const n = Number(await statFile(path))
    return Number.isFinite(n) && n > 0 ? n : 0
  } catch {
    return 0
  }
}

/** A URL the page can load a local file from ("" when the conversion fails). */
export function localUrl(path: string): string {
  try {
    return convertFileSrc(path)
  } catch {
    return ''
  }
}

/** Whole minutes a job is billed for: the duration in minutes taken up, at least 1. */
export function minutesOf(durationSeconds: number): number {
  const d = Number(durationSeconds)
  if (!Number.isFinite(d) || d <= 0) return 1
  return Math.max(1, Math.ceil(d / 60))
}

// ---- presign and PUT ------------------------------------------------------------------------

interface PresignAnswer {
  id?: unknown
  put_url?: unknown
}

/**
 * Presigns an upload for the file and sends it there. The PUT's status is checked: an answer
 * that is not a success fails with "源视频直传失败（HTTP n）" (0 when no answer came).
 */
export async function uploadSource(api: string, file: PickedFile): Promise<string> {
  const pre = await backend.post<PresignAnswer>(`${api}/presign`, { filename: file.name, size: file.size })
  const id = pre && (typeof pre.id === 'string' || typeof pre.id === 'number') ? String(pre.id) : ''
  const putUrl = resultLink(pre?.put_url)
  if (!id || !putUrl) throw new Error('上传地址获取失败')
  const res = await putFile(putUrl, file.path)
  if (!res || !res.ok) throw new Error(`源视频直传失败（HTTP ${Number(res?.status) || 0}）`)
  return id
}

export function jobPath(api: string, id: string): string {
  return `${api}/jobs/${encodeURIComponent(id)}`
}

export function startServerJob<T = unknown>(api: string, id: string, body: unknown): Promise<T> {
  return backend.post<T>(`${jobPath(api, id)}/start`, body)
}

export function readJob<T = unknown>(api: string, id: string): Promise<T> {
  return backend.get<T>(jobPath(api, id))
}

// ---- upscale --------------------------------------------------------------------------------

export interface UpscaleLimits {
  enabled: boolean
  reason: string
  max_mb: number
  max_seconds: number
}

export interface UpscaleJob {
  id: string
  filename?: string
  status?: string
  stage?: string
  video_url?: string
  error?: string
  created_at?: string
}

export function readUpscaleLimits(answer: any): UpscaleLimits {
  const a = answer && typeof answer === 'object' ? answer : {}
  const maxMb = figureOf(a.max_mb) ?? 0
  const maxSeconds = figureOf(a.max_seconds) ?? 0
  return {
    enabled: a.enabled !== false,
    reason: typeof a.reason === 'string' ? a.reason : '',
    max_mb: maxMb > 0 ? maxMb : 1024,
    max_seconds: maxSeconds > 0 ? maxSeconds : 300,
  }
}

const STAGES: Record<string, { text: string; percent: number }> = {
  uploaded: { text: '等待处理', percent: 8 },
  uploading_oss: { text: '上传到云端…', percent: 20 },
  super_resolving: { text: 'AI 超分处理中…', percent: 65 },
  transferring: { text: '转存成片…', percent: 92 },
  done: { text: '完成', percent: 100 },
}

export function stageInfo(stage: unknown): { text: string; percent: number } {
  return STAGES[typeof stage === 'string' ? stage : ''] ?? { text: '处理中…', percent: 8 }
}

/** The size check of an upscale source: nothing when it fits, else the message. */
export function upscaleSizeError(size: number, maxMb: number): string {
  if (size <= maxMb * MIB) return ''
  return `文件 ${(size / MIB).toFixed(0)}MB 超过上限（${maxMb}MB）`
}

export const UPSCALE_PAGE_SIZE = 8

const JOB: Shape = {
  id: 'id',
  filename: 'text',
  status: 'text',
  stage: 'text',
  video_url: 'text',
  error: 'text',
  created_at: 'text',
  mode_label: 'text',
}

/** A job record as the pages read it (fields of the wrong type absent); `id` as text, "" when it has none. */
export function readJobRecord<T extends { id: string }>(value: unknown): T {
  const job = readShape<Record<string, unknown>>(value, JOB)
  return { ...job, id: job.id === undefined ? '' : String(job.id) } as T
}

/** The job records of a list answer: object entries with an id, at most `max`. */
function readJobRows<T extends { id: string }>(rows: unknown, max: number): T[] {
  const withId = (r: unknown): r is OutsideRecord => isRecord(r) && idOf(r.id) !== undefined
  return firstOf(rows, withId, max).map((r) => readJobRecord<T>(r))
}

export async function loadUpscalePage(page: number): Promise<{ rows: UpscaleJob[]; total: number }> {
  const answer = await backend.get<{ rows?: unknown; total?: unknown }>(
    `${UPSCALE_API}/jobs`,
    { limit: UPSCALE_PAGE_SIZE, offset: (page - 1) * UPSCALE_PAGE_SIZE },
    { keepFirst: [listCut(['rows'], UPSCALE_PAGE_SIZE)] },
  )
  const rows = readJobRows<UpscaleJob>(listField(answer, 'rows', '超清记录'), UPSCALE_PAGE_SIZE)
  return { rows, total: figureOf(answer.total) ?? rows.length }
}

/**
 * Loads a page of the job list; an empty page after the first falls back to the page before
 * it (the last page emptied by a deletion). Answers the page actually shown.
 */
export async function loadUpscalePageOrPrevious(page: number): Promise<{ page: number; rows: UpscaleJob[]; total: number }> {
  let current = Math.max(1, page)
  for (;;) {
    const got = await loadUpscalePage(current)
    if (got.rows.length || current === 1) return { page: current, ...got }
    current--
  }
}

/** Follows an upscale job: first read after 1.5 s, then 2.5 s after each answer; failed reads are ignored. */
export function followUpscaleJob(id: string, onAnswer: (job: UpscaleJob) => void, signal: AbortSignal): Promise<UpscaleJob> {
  return poll<UpscaleJob>({
    firstDelay: 1500,
    interval: 2500,
    onError: retryAll,
    signal,
    check: async () => {
      const answer = readJobRecord<UpscaleJob>(await readJob(UPSCALE_API, id))
      answer.id ||= id
      onAnswer(answer)
      return isFinished(answer.status) ? { done: true, value: answer } : { done: false }
    },
  })
}

export function upscaleSaveName(job: UpscaleJob): string {
  return `${splitExtension(job.filename || `upscale-${job.id}`).stem}-1440P.mp4`
}

/** Saves a result address into a download folder (`kind` "" = the download folder itself). */
export async function saveResult(url: unknown, name: string, kind: string): Promise<string | undefined> {
  const link = resultLink(url)
  if (!link) throw new Error('')
  return downloadUrlToFolder(link, name, kind || undefined)
}

// ---- watermark and toolbox ------------------------------------------------------------------

export interface ToolboxTool {
  key: string
  label: string
  desc: string
  cat: string
  out: string
}

export interface MediaLimits {
  loaded: boolean
  enabled: boolean
  reason: string
  admin_detail: string
  max_mb: number
  max_minutes: number
  toolbox: ToolboxTool[]
}

export interface MediaJob {
  id: string
  filename?: string
  status?: string
  video_url?: string
  error?: string
  mode_label?: string
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

/** The cut of the quota answer: its toolbox list, read with SHOWN_LIST_CAP by readMediaLimits. */
export const MEDIA_QUOTA_CUTS: readonly ListCut[] = [listCut(['toolbox'])]

export function readMediaLimits(answer: any): MediaLimits {
  const a = answer && typeof answer === 'object' ? answer : {}
  const maxMb = figureOf(a.max_mb) ?? 0
  const maxMinutes = figureOf(a.max_minutes) ?? 0
  const tools = firstOf(a.toolbox, isRecord, SHOWN_LIST_CAP)
  return {
    loaded: true,
    enabled: a.enabled !== false,
    reason: text(a.reason),
    admin_detail: text(a.admin_detail),
    max_mb: maxMb > 0 ? maxMb : 500,
    max_minutes: maxMinutes > 0 ? maxMinutes : 30,
    toolbox: tools
      .filter((t: any) => t && typeof t === 'object' && typeof t.key === 'string' && t.key)
      .map((t: any) => ({ key: t.key, label: text(t.label) || t.key, desc: text(t.desc), cat: text(t.cat), out: text(t.out) })),
  }
}

export const emptyMediaLimits = (): MediaLimits => ({
  loaded: false,
  enabled: true,
  reason: '',
  admin_detail: '',
  max_mb: 500,
  max_minutes: 30,
  toolbox: [],
})

/** The most recent watermark and toolbox jobs a page lists. */
export const RECENT_MEDIA_JOBS = 8

export async function loadRecentMediaJobs(): Promise<MediaJob[]> {
  const answer = await backend.get<{ rows?: unknown }>(
    `${MEDIA_API}/jobs`,
    { limit: RECENT_MEDIA_JOBS },
    { keepFirst: [listCut(['rows'], RECENT_MEDIA_JOBS)] },
  )
  return readJobRows<MediaJob>(listField(answer, 'rows', '任务列表'), RECENT_MEDIA_JOBS)
}

export const MEDIA_POLL_INTERVAL = 5000
export const MEDIA_POLL_DEADLINE = 35 * 60_000
export const MEDIA_TOO_LONG = '处理时间较长，请稍后在下方「最近任务」里查看'

/** Polls a watermark or toolbox job every 5 s for up to 35 minutes; failed reads are skipped. */
export function waitMediaJob(id: string, signal: AbortSignal): Promise<MediaJob> {
  return poll<MediaJob>({
    interval: MEDIA_POLL_INTERVAL,
    deadline: MEDIA_POLL_DEADLINE,
    onError: retryAll,
    signal,
    timeoutError: () => new Error(MEDIA_TOO_LONG),
    check: async () => {
      const answer = readJobRecord<MediaJob>(await readJob(MEDIA_API, id))
      answer.id ||= id
      return isFinished(answer.status) ? { done: true, value: answer } : { done: false }
    },
  })
}

const OUT_EXTENSIONS: Record<string, string> = { video: 'mp4', audio: 'wav', image: 'jpg', text: 'srt' }

export function outExtension(out: string | undefined): string {
  return OUT_EXTENSIONS[out ?? ''] ?? 'mp4'
}

export function watermarkSaveName(job: MediaJob): string {
  return `${cutText(splitExtension(job.filename || 'video').stem, 20)}-已去水印.mp4`
}

export function toolboxSaveName(job: MediaJob, out: string | undefined): string {
  return `${cutText(splitExtension(job.filename || 'media').stem, 20)}-${job.mode_label ?? ''}.${outExtension(out)}`
}
