// Generation history and pending jobs, both in local storage.
//
// History: `vt_gen_history`, one JSON array of the records of every page, newest first, at most
// 100. Pending jobs: `vt_gen_task_<page>`, one entry per page, valid for 30 minutes, so that a
// job left by a closed or reloaded page can be fetched back (`resumeGenTask`). Every storage
// read and write swallows its failure: a full or corrupt storage never breaks a page.

import { getKeyMode, type KeyMode } from '@/create/keys/keyMode'
import { readKey, SecretNames } from '@/create/keys/keyVault'
import { proxyResumeJob, type ResultKind } from '@/create/ai/proxyClient'
import { pickImageLinks, pickVideoLink, waitProviderJob } from '@/create/ai/aiClient'
import { resultOfKind } from '@/create/common/resultLink'

export const HISTORY_KEY = 'vt_gen_history'
export const HISTORY_LIMIT = 100
/** A record's links stay valid for about a day. */
export const RECORD_TTL_MS = 86_400_000
export const PENDING_PREFIX = 'vt_gen_task_'
export const PENDING_TTL_MS = 1_800_000

export interface GenRecord {
  id: string
  at: number
  page: string
  kind: ResultKind
  summary: string
  url?: string
  urls?: string[]
  params?: Record<string, unknown>
}

export type GenRecordFields = Omit<GenRecord, 'id' | 'at'>

export interface PendingTask {
  taskId: string
  kind: ResultKind
  mode: KeyMode
  at: number
}

// ---- history ---------------------------------------------------------------------------------

function readAll(): GenRecord[] {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(HISTORY_KEY) ?? '[]')
    return Array.isArray(parsed) ? (parsed as GenRecord[]) : []
  } catch {
    return []
  }
}

function writeAll(list: GenRecord[]): void {
  try {
    localStorage.setItem(HISTORY_KEY, JSON.stringify(list.slice(0, HISTORY_LIMIT)))
  } catch {
    /* storage full or unavailable: the history stays as it was */
  }
}

function isRecord(r: unknown): r is GenRecord {
  return !!r && typeof r === 'object' && !Array.isArray(r)
}

/** A fresh record id: milliseconds, "-", six random base-36 characters. */
export function newRecordId(now = Date.now()): string {
  let tail = ''
  while (tail.length < 6) tail += Math.random().toString(36).slice(2)
  return `${now}-${tail.slice(0, 6)}`
}

/** Adds a record (fresh id, `at` = now) in first place and writes the list (first 100 kept). */
export function addGenRecord(fields: GenRecordFields): GenRecord {
  const now = Date.now()
  const record: GenRecord = { ...fields, id: newRecordId(now), at: now }
  writeAll([record, ...readAll()])
  return record
}

/** The records of one page, newest first. */
export function listGenRecords(page: string): GenRecord[] {
  return readAll().filter((r) => isRecord(r) && r.page === page)
}

export function removeGenRecord(id: string): void {
  writeAll(readAll().filter((r) => !(isRecord(r) && r.id === id)))
}

/** Expired: more than 24 hours since `at`, or no `at` at all. */
export function isExpired(record: Pick<GenRecord, 'at'> | null | undefined, now = Date.now()): boolean {
  const at = record?.at
  if (typeof at !== 'number' || !Number.isFinite(at)) return true
  return now - at > RECORD_TTL_MS
}

const two = (n: number) => String(n).padStart(2, '0')

/** Local time as "YYYY-MM-DD HH:mm". */
export function formatGenTime(ms: number): string {
  const d = new Date(ms)
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`
}

// ---- pending jobs ----------------------------------------------------------------------------

function pendingKey(page: string): string {
  return PENDING_PREFIX + page
}

/** Remembers the running job of a page (with the key mode it was submitted in). */
export function savePendingTask(page: string, taskId: string, kind: ResultKind): void {
  try {
    const entry: PendingTask = { taskId, kind, mode: getKeyMode(), at: Date.now() }
    localStorage.setItem(pendingKey(page), JSON.stringify(entry))
  } catch {
    /* ignored: the job then cannot be fetched back after a reload */
  }
}

export function clearPendingTask(page: string): void {
  try {
    localStorage.removeItem(pendingKey(page))
  } catch {
    /* ignored */
  }
}

/**
 * The page's pending job, or nothing: none stored; unparsable (the entry stays); without a job
 * id or older than 30 minutes (the entry is removed).
 */
export function loadPendingTask(page: string): PendingTask | null {
  let raw: string | null
  try {
    raw = localStorage.getItem(pendingKey(page))
  } catch {
    return null
  }
  if (raw === null) return null
  let entry: Partial<PendingTask> | null
  try {
    entry = JSON.parse(raw)
  } catch {
    return null
  }
  if (!entry || typeof entry !== 'object') return null
  const at = Number(entry.at)
  if (!entry.taskId || !Number.isFinite(at) || Date.now() - at > PENDING_TTL_MS) {
    clearPendingTask(page)
    return null
  }
  return entry as PendingTask
}

export const MISSING_OWN_KEY = '本任务由你自己的 Key 发起，但本机未找到该 Key，无法取回'

export interface ResumeArgs {
  taskId: string
  kind: ResultKind
  /** The key mode the job was submitted in (not the current one). */
  mode: KeyMode | string
  onProgress?: (text: string) => void
  /** Cancels the wait (the job itself keeps running where it was submitted). */
  signal?: AbortSignal
}

/** Waits for a stored job where it was submitted and picks its result by kind. */
export async function resumeGenTask(args: ResumeArgs): Promise<string | string[]> {
  const { taskId, kind, onProgress, signal } = args
  if (args.mode === 'official') {
    return proxyResumeJob(taskId, kind, { onProgress, signal })
  }
  const key = await readKey(SecretNames.qwen)
  if (!key) throw new Error(MISSING_OWN_KEY)
  const output = await waitProviderJob(key, taskId, onProgress, signal)
  return resultOfKind(kind, pickImageLinks(output), pickVideoLink(output))
}
