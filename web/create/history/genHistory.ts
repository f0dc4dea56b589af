// Generation history and pending jobs, both in local storage.
//
// History: `vt_gen_history`, one JSON array of the records of every page, newest first, at most
// 100. Pending jobs: `vt_gen_task_<page>`, one entry per page, valid for 30 minutes, so that a
// job left by a closed or reloaded page can be fetched back (`resumeGenTask`). Every storage
// read and write swallows its failure: a full or corrupt storage never breaks a page.
//
// A pending entry's age is the time since its `at`. While the program follows the job (from its
// submission, or from its resumption after a start), `at` is written again every few seconds as
// "now less the run time the job has been followed", so the age counts the time the program ran
// (a clock that stands still while the computer sleeps) and, after a restart, the wall time the
// program was closed: a computer that slept while a job ran does not make its entry look stale.

import { getKeyMode, type KeyMode } from '@/create/keys/keyMode'
import { readKey, SecretNames } from '@/create/keys/keyVault'
import { proxyResumeJob, type ResultKind } from '@/create/ai/proxyClient'
import { pickImageLinks, pickVideoLink, waitProviderJob } from '@/create/ai/aiClient'
import { MAX_RESULT_IMAGES, resultLink, resultLinks, resultOfKind } from '@/create/common/resultLink'
import { figureOf, isRecord, recordOf } from '@/create/common/outside'
import { runTime } from '@/create/common/poller'

export const HISTORY_KEY = 'vt_gen_history'
export const HISTORY_LIMIT = 100
/** A record's links stay valid for about a day. */
export const RECORD_TTL_MS = 86_400_000
export const PENDING_PREFIX = 'vt_gen_task_'
export const PENDING_TTL_MS = 1_800_000
/** How often a followed pending entry's `at` is written again. */
export const PENDING_REFRESH_MS = 5000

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

/**
 * A stored item read field by field: without a text `id`, a text `page` and a known `kind` it is
 * no record (null); any other field of the wrong type, or a link that is not usable, reads as absent.
 */
function readRecord(item: unknown): GenRecord | null {
  if (!isRecord(item)) return null
  const { id, at, page, kind, summary, url, urls, params } = item
  if (typeof id !== 'string' || !id || typeof page !== 'string' || (kind !== 'video' && kind !== 'images')) return null
  const record = { id, page, kind, summary: typeof summary === 'string' ? summary : '' } as GenRecord
  if (typeof at === 'number' && Number.isFinite(at)) record.at = at
  const link = resultLink(url)
  if (link) record.url = link
  if (Array.isArray(urls)) record.urls = resultLinks(urls, MAX_RESULT_IMAGES)
  if (isRecord(params)) record.params = params
  return record
}

function readAll(): GenRecord[] {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(HISTORY_KEY) ?? '[]')
    if (!Array.isArray(parsed)) return []
    return parsed.map(readRecord).filter((r): r is GenRecord => r !== null)
  } catch {
    return []
  }
}

/**
 * Writes the list (first 100). When it does not fit in the storage the oldest records give way,
 * one by one, until it does; nothing else in the storage is touched. Answers false when not even
 * the newest record could be written (the stored history then stays as it was).
 */
function writeAll(list: GenRecord[]): boolean {
  for (let n = Math.min(list.length, HISTORY_LIMIT); n >= Math.min(list.length, 1); n--) {
    try {
      localStorage.setItem(HISTORY_KEY, JSON.stringify(list.slice(0, n)))
      return true
    } catch {
      /* storage full or unavailable: try with the oldest record left out */
    }
  }
  return false
}

/** A fresh record id: milliseconds, "-", six random base-36 characters. */
export function newRecordId(now = Date.now()): string {
  let tail = ''
  while (tail.length < 6) tail += Math.random().toString(36).slice(2)
  return `${now}-${tail.slice(0, 6)}`
}

/**
 * Adds a record (fresh id, `at` = now) in first place and writes the list (first 100 kept, the
 * oldest giving way when the storage is full). Answers the record, or null when the storage could
 * not take even this one record.
 */
export function addGenRecord(fields: GenRecordFields): GenRecord | null {
  const now = Date.now()
  const record: GenRecord = { ...fields, id: newRecordId(now), at: now }
  return writeAll([record, ...readAll()]) ? record : null
}

/** Shown by a page whose result could not be recorded. */
export const HISTORY_NOT_SAVED = '本地存储已满，本次结果未记入「最近生成」，请及时保存到本地'

/** The records of one page, newest first. */
export function listGenRecords(page: string): GenRecord[] {
  return readAll().filter((r) => r.page === page)
}

export function removeGenRecord(id: string): void {
  writeAll(readAll().filter((r) => r.id !== id))
}

/** Expired: more than 24 hours since `at`, or no `at` at all. */
export function isExpired(record: Pick<GenRecord, 'at'> | null | undefined, now = Date.now()): boolean {
  const at = record?.at
  if (typeof at !== 'number' || !Number.isFinite(at)) return true
  return now - at > RECORD_TTL_MS
}

const two = (n: number) => String(n).padStart(2, '0')

/** Local time as "YYYY-MM-DD HH:mm"; "" for a time that is not a number. */
export function formatGenTime(ms: number): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return ''
  const d = new Date(ms)
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`
}

// ---- pending jobs ----------------------------------------------------------------------------

function pendingKey(page: string): string {
  return PENDING_PREFIX + page
}

/** A job this program follows: its id, its entry's age when following began, and the run time then. */
interface Followed {
  taskId: string
  age: number
  since: number
}

const followed = new Map<string, Followed>()
let refreshTimer: ReturnType<typeof setTimeout> | undefined

function scheduleRefresh(): void {
  if (refreshTimer !== undefined || followed.size === 0) return
  refreshTimer = setTimeout(() => {
    refreshTimer = undefined
    refreshFollowed()
    scheduleRefresh()
  }, PENDING_REFRESH_MS)
}

function follow(page: string, taskId: string, age: number): void {
  followed.set(page, { taskId, age: Math.max(0, age), since: runTime() })
  scheduleRefresh()
}

function unfollow(page: string): void {
  followed.delete(page)
  if (followed.size === 0 && refreshTimer !== undefined) {
    clearTimeout(refreshTimer)
    refreshTimer = undefined
  }
}

/** Writes each followed entry's `at` again from the run time it has been followed. */
function refreshFollowed(): void {
  for (const [page, f] of [...followed]) {
    let entry: unknown
    try {
      entry = JSON.parse(localStorage.getItem(pendingKey(page)) ?? 'null')
    } catch {
      entry = null
    }
    // Removed, or replaced by another job, outside this module's calls: no longer followed.
    if (!isRecord(entry) || entry.taskId !== f.taskId) {
      unfollow(page)
      continue
    }
    try {
      localStorage.setItem(pendingKey(page), JSON.stringify({ ...entry, at: Date.now() - (f.age + runTime() - f.since) }))
    } catch {
      /* ignored: the entry keeps its last time */
    }
  }
}

/** Forgets the followed jobs, as a restart of the program does (tests). */
export function forgetFollowedPendingForTests(): void {
  for (const page of [...followed.keys()]) unfollow(page)
  if (refreshTimer !== undefined) clearTimeout(refreshTimer)
  refreshTimer = undefined
}

/** Remembers the running job of a page (with the key mode it was submitted in). */
export function savePendingTask(page: string, taskId: string, kind: ResultKind): void {
  try {
    const entry: PendingTask = { taskId, kind, mode: getKeyMode(), at: Date.now() }
    localStorage.setItem(pendingKey(page), JSON.stringify(entry))
    follow(page, taskId, 0)
  } catch {
    /* ignored: the job then cannot be fetched back after a reload */
  }
}

export function clearPendingTask(page: string): void {
  unfollow(page)
  try {
    localStorage.removeItem(pendingKey(page))
  } catch {
    /* ignored */
  }
}

/**
 * The page's pending job, or nothing: none stored; unparsable (the entry stays); not an object,
 * without a job id (a non-empty text) or older than 30 minutes (the entry is removed). The caller
 * resumes the job it answers: from here its entry ages by run time again (see above).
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
  // An entry that parses to no object (null, a text, a number) has no job id either.
  const { at: storedAt, taskId } = recordOf(entry)
  const at = figureOf(storedAt) ?? NaN
  if (typeof taskId !== 'string' || !taskId || !Number.isFinite(at) || Date.now() - at > PENDING_TTL_MS) {
    clearPendingTask(page)
    return null
  }
  follow(page, taskId, Date.now() - at)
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
