// Backend client, the fetch through the shell's HTTP client, download folders and
// thin wrappers of the native commands the pages use.

import type { Router } from 'vue-router'
import { dialog, fetch as nativeFetch, invoke, path as shellPath, type AnswerBounds, type ListCut } from '@/shell/native'
import { getApiBase, getDownloadDir, getToken, normalizeBaseUrl, setToken } from '@/shell/settings'
import { UiEvents } from '@/shell/uiBus'
import { MAX_NUMBERED, numberedName, safeFileName } from '@/shell/fileName'
import { textOf } from '@/create/common/outside'

/** Error of a backend call: the text is shown to the user unchanged; status 0 means no answer arrived. */
export class ApiError extends Error {
  readonly status: number
  constructor(message: string, status: number) {
    super(message)
    this.name = 'ApiError'
    this.status = status
  }
}

/** The text of any failure as pages show it (errors, command error strings). */
export function errorMessage(e: unknown, fallback = ''): string {
  if (typeof e === 'string') return e || fallback
  if (e instanceof Error) return e.message || fallback
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    return (e as { message: string }).message || fallback
  }
  return fallback
}

export interface UploadResult {
  status: number
  ok: boolean
  body: string
}

export interface MediaEntry {
  name: string
  path: string
  size: number
  mtime: number
}

export type { AnswerBounds, ListCut }

/** The most a JSON answer may carry (as for the answer of an upload). */
export const MAX_ANSWER_BYTES = 64 * 1024 * 1024

/**
 * Bounds of an ordinary answer (login, lists, settings, job states): the first byte within the
 * shell's 60 s, the whole answer within 2 minutes of sending. Such an answer is a few KiB to a few
 * MiB and arrives in seconds even on a slow line; past that, whatever still trickles in is not an
 * answer anyone waits for.
 */
export const PLAIN_ANSWER: Readonly<AnswerBounds> = Object.freeze({ maxBodyBytes: MAX_ANSWER_BYTES, totalTimeout: 120_000 })

/**
 * Bounds of a request that waits for a generation (a chat completion or a script written in one
 * piece, a speech synthesis, a voice enrolment): the model may think for minutes before the first
 * byte (long scripts take several), so 5 minutes for it, and one more for the answer itself.
 */
export const GENERATION_ANSWER: Readonly<AnswerBounds> = Object.freeze({
  answerTimeout: 300_000,
  totalTimeout: 360_000,
  maxBodyBytes: MAX_ANSWER_BYTES,
})

/**
 * `keepFirst`: lists of a JSON answer the shell cuts to their first entries before handing it over.
 * `bounds`: the answer's size and time bounds; PLAIN_ANSWER when not given, none with null (for
 * bytes of media, which may be large and slow).
 */
export type ShellFetchInit = RequestInit & {
  connectTimeout?: number
  keepFirst?: readonly ListCut[]
  bounds?: Readonly<AnswerBounds> | null
}

/** A fetch carried out by the shell's native HTTP client (no cross-origin rules, URL scope applies). */
export function shellFetch(input: string | URL | Request, init?: ShellFetchInit): Promise<Response> {
  const { bounds, ...rest } = init ?? {}
  return nativeFetch(input, { ...rest, ...(bounds === null ? {} : (bounds ?? PLAIN_ANSWER)) })
}

// ---- reading answers ------------------------------------------------------------------------

/** The charset an answer declares in its content type ("utf-8" when it names none). */
export function declaredCharset(res: Response): string {
  const type = res.headers.get('content-type') ?? ''
  const m = /;\s*charset\s*=\s*"?([^";\s]+)"?/i.exec(type)
  return m ? m[1] : 'utf-8'
}

/**
 * An answer's body as text, decoded by its declared charset (UTF-8 when it names none or one this
 * engine does not know). A body that breaks off fails with the reason the shell gave, unchanged.
 */
export async function answerText(res: Response): Promise<string> {
  let decoder: TextDecoder
  try {
    decoder = new TextDecoder(declaredCharset(res))
  } catch {
    decoder = new TextDecoder('utf-8')
  }
  // Each piece is decoded as it comes, while the next is on its way (a character split between two
  // pieces is completed by the next), and the texts are joined once: the body is never gathered
  // into one more copy of its bytes.
  const texts: string[] = []
  if (res.body) {
    // Read piece by piece: the reader hands on the shell's own error, where the engine's
    // whole-body readers wrap it in one of their own.
    const reader = res.body.getReader()
    for (;;) {
      const { done, value } = await reader.read()
      if (done) break
      texts.push(decoder.decode(value, { stream: true }))
    }
  }
  texts.push(decoder.decode())
  return texts.join('')
}

// ---- loads of the page on show --------------------------------------------------------------

// The loads the page on show started for showing it (lists, details). Leaving it ends them.
let pageLoads = new AbortController()

/** The signal that fires when the page on show is left. */
export function pageLeftSignal(): AbortSignal {
  return pageLoads.signal
}

/** Ends the loads of the page on show (their transfers are cancelled); the next page starts afresh. */
export function leavePage(): void {
  const left = pageLoads
  pageLoads = new AbortController()
  left.abort()
}

/** The page component a location shows. */
function pageOf(route: { matched: readonly unknown[] }): unknown {
  return route.matched[route.matched.length - 1]
}

/**
 * Ends the page loads whenever the router opens another page (another route record; a changed
 * query or parameter keeps the page, which reloads what it needs itself).
 */
export function tiePageLoadsTo(router: Router): void {
  router.afterEach((to, from, failure) => {
    if (!failure && pageOf(to) !== pageOf(from)) leavePage()
  })
}

// A load of a page that is gone neither answers nor fails: nobody is left to show either, and a
// failure would only put a stray notice on the page that replaced it. Each such load gets a
// promise of its own, which goes with its callers once nothing else holds them: one shared
// promise would gather a reaction per load and keep every cancelled load's callers, and all they
// hold, for the program's life.
function never(): Promise<never> {
  return new Promise<never>(() => {})
}

/** Logs the user out on this side: the token is removed, then the frame is told. */
export function signalUnauthorized(): void {
  setToken('')
  window.dispatchEvent(new Event(UiEvents.unauthorized))
}

type Query = Record<string, unknown>

/**
 * How a backend answer is taken: `keepFirst` names its lists the shell may cut (see ListCut); a GET
 * with `keepFirst`, or with `page`, is a load of the page on show and ends when the page is left
 * (see tiePageLoadsTo); `generation` marks a request that waits for a generation (GENERATION_ANSWER
 * instead of PLAIN_ANSWER); `signal` lets the caller stop waiting.
 */
export interface RequestOptions {
  keepFirst?: readonly ListCut[]
  page?: boolean
  generation?: boolean
  signal?: AbortSignal
}

function withQuery(url: string, query?: Query): string {
  if (!query) return url
  const params = new URLSearchParams()
  for (const [key, value] of Object.entries(query)) params.append(key, String(value))
  const encoded = params.toString()
  if (!encoded) return url
  return url + (url.includes('?') ? '&' : '?') + encoded
}

/** The text of a failed answer's `detail`: a text, or the `msg` of each list item joined with "; ". */
export function detailText(parsed: unknown): string {
  if (!parsed || typeof parsed !== 'object') return ''
  const detail = (parsed as { detail?: unknown }).detail
  if (typeof detail === 'string') return detail
  if (Array.isArray(detail)) {
    return detail
      .map((item) => {
        return textOf(item && typeof item === 'object' ? (item as { msg?: unknown }).msg : undefined)
      })
      .join('; ')
  }
  return ''
}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text)
  } catch {
    return undefined
  }
}

async function errorFromAnswer(res: Response): Promise<ApiError> {
  let text = ''
  try {
    text = await answerText(res)
  } catch {
    text = ''
  }
  const message = detailText(parseJson(text)) || `请求失败（HTTP ${res.status}）`
  return new ApiError(message, res.status)
}

function isJson(res: Response): boolean {
  return (res.headers.get('content-type') ?? '').toLowerCase().includes('application/json')
}

/** The failure of a backend call that got no usable answer. */
function unreachable(base: string, e: unknown): ApiError {
  return new ApiError(`无法连接后端（${base}）：${errorMessage(e, String(e))}`, 0)
}

/** The failure text of an answer whose body is not the JSON it claims to be (cut short, garbled). */
export function unreadableAnswerText(status: number): string {
  return `服务器返回的数据无法解析（HTTP ${status}）`
}

async function readAnswer(res: Response, base: string): Promise<unknown> {
  let text: string
  try {
    text = await answerText(res)
  } catch (e) {
    // The connection broke while the body was arriving: no usable answer came.
    throw unreachable(base, e)
  }
  if (!isJson(res)) return text
  if (text === '') return null
  const parsed = parseJson(text)
  if (parsed === undefined) throw new ApiError(unreadableAnswerText(res.status), res.status)
  return parsed
}

async function send(url: string, init: ShellFetchInit, base: string): Promise<Response> {
  try {
    return await shellFetch(url, init)
  } catch (e) {
    throw unreachable(base, e)
  }
}

/** Headers of a backend call: the bearer token when one is stored. */
function authHeaders(): Record<string, string> {
  const token = getToken()
  return token ? { Authorization: `Bearer ${token}` } : {}
}

/**
 * One request to the backend: base URL from the settings, bearer token when stored, JSON body.
 * Answers the parsed JSON (JSON content type) or the text; fails with ApiError. A list a page
 * reads only the first entries of is named in `options.keepFirst`, so a long one arrives cut.
 */
export async function backendRequest<T = any>(
  method: string,
  path: string,
  body?: unknown,
  query?: Query,
  options?: RequestOptions,
): Promise<T> {
  const base = getApiBase()
  const url = withQuery(base + path, query)
  const headers = authHeaders()
  const init: ShellFetchInit = { method, headers, bounds: options?.generation ? GENERATION_ANSWER : PLAIN_ANSWER }
  if (options?.keepFirst?.length) init.keepFirst = options.keepFirst
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json'
    init.body = JSON.stringify(body)
  }
  const pageLeft = method === 'GET' && !options?.signal && (options?.page || init.keepFirst) ? pageLeftSignal() : undefined
  const signal = options?.signal ?? pageLeft
  if (signal) init.signal = signal
  try {
    const res = await send(url, init, base)
    if (res.status === 401) {
      signalUnauthorized()
      throw await errorFromAnswer(res)
    }
    if (res.status < 200 || res.status > 299) throw await errorFromAnswer(res)
    return (await readAnswer(res, base)) as T
  } catch (e) {
    if (pageLeft?.aborted) return never()
    throw e
  }
}

export const backend = {
  get: <T = any>(path: string, query?: Query, options?: RequestOptions) =>
    backendRequest<T>('GET', path, undefined, query, options),
  post: <T = any>(path: string, body?: unknown, options?: RequestOptions) =>
    backendRequest<T>('POST', path, body, undefined, options),
  put: <T = any>(path: string, body?: unknown) => backendRequest<T>('PUT', path, body),
  patch: <T = any>(path: string, body?: unknown) => backendRequest<T>('PATCH', path, body),
  del: <T = any>(path: string) => backendRequest<T>('DELETE', path),
}

/** GET <base>/health without token; a non-2xx answer fails with "HTTP <status>". */
export async function checkHealth(base?: string): Promise<unknown> {
  const root = base === undefined ? getApiBase() : normalizeBaseUrl(base)
  const res = await shellFetch(`${root}/health`, { method: 'GET' })
  if (res.status < 200 || res.status > 299) throw new ApiError(`HTTP ${res.status}`, res.status)
  const text = await answerText(res)
  if (!text) return null
  const parsed = parseJson(text)
  return parsed === undefined ? text : parsed
}

/** GET of a backend path with the token; answers an object URL of the bytes. 401 does not log out. */
export async function fetchBackendBlobUrl(path: string, query?: Query): Promise<string> {
  const base = getApiBase()
  const res = await send(withQuery(base + path, query), { method: 'GET', headers: authHeaders(), bounds: null }, base)
  if (res.status < 200 || res.status > 299) throw await errorFromAnswer(res)
  return URL.createObjectURL(await res.blob())
}

/** GET of a full URL without token; answers an object URL of the bytes. */
export async function fetchBlobUrl(url: string): Promise<string> {
  const res = await shellFetch(url, { method: 'GET', bounds: null })
  if (res.status < 200 || res.status > 299) throw new ApiError(`HTTP ${res.status}`, res.status)
  return URL.createObjectURL(await res.blob())
}

/** The backend path that keeps an uploaded file for a short while under a public link. */
export const EPHEMERAL_UPLOAD_PATH = '/api/video-rewrite/ephemeral-upload'

/**
 * Uploads a local file to the backend's short-lived storage and answers its public link (the
 * address an AI service can fetch); an answer without a link fails with `failText`.
 */
export async function uploadEphemeral(path: string, failText: string): Promise<string> {
  const answer = await uploadToBackend<{ url?: unknown } | null>(EPHEMERAL_UPLOAD_PATH, path)
  const url = answer && typeof answer === 'object' ? answer.url : undefined
  if (typeof url !== 'string' || !url) throw new Error(failText)
  return url
}

/** Multipart upload of a local file (field `file`) to a backend path through the shell. */
export async function uploadToBackend<T = any>(path: string, filePath: string): Promise<T> {
  const result = await invoke<UploadResult>('upload_file', {
    url: getApiBase() + path,
    token: getToken(),
    filePath,
  })
  const parsed = parseJson(result.body ?? '')
  const value = parsed === undefined || parsed === null ? {} : parsed
  if (result.status === 401) signalUnauthorized()
  if (!result.ok) {
    throw new ApiError(detailText(value) || `上传失败（HTTP ${result.status}）`, result.status)
  }
  return value as T
}

// ---------------------------------------------------------------------------------------------
// Download folders

export type DownloadKind = 'video' | 'audio' | 'image' | 'output'

export const downloadSubfolders: Readonly<Record<DownloadKind, string>> = Object.freeze({
  video: 'video',
  audio: 'audio',
  image: 'image',
  output: '合成后',
})

export interface DownloadDirs {
  base: string
  video: string
  audio: string
  output: string
}

function subfolderOf(kind: string | undefined): string {
  if (!kind || !Object.prototype.hasOwnProperty.call(downloadSubfolders, kind)) return ''
  return downloadSubfolders[kind as DownloadKind]
}

/** The user's download folder, else the system's, else "". */
export async function getDownloadRoot(): Promise<string> {
  const stored = getDownloadDir()
  if (stored) return stored
  try {
    return (await shellPath.downloadDir()) || ''
  } catch {
    return ''
  }
}

export async function getDownloadSubdir(kind?: string): Promise<string> {
  const root = await getDownloadRoot()
  if (!root) return ''
  const sub = subfolderOf(kind)
  if (!sub) return root
  try {
    return await shellPath.join(root, sub)
  } catch {
    return root
  }
}

export async function getDownloadDirs(): Promise<DownloadDirs> {
  const [base, video, audio, output] = await Promise.all([
    getDownloadRoot(),
    getDownloadSubdir('video'),
    getDownloadSubdir('audio'),
    getDownloadSubdir('output'),
  ])
  return { base, video, audio, output }
}

async function ensureDirQuietly(dir: string): Promise<void> {
  try {
    await invoke('ensure_dir', { path: dir })
  } catch {
    /* the command that writes into the folder creates it anyway */
  }
}

export async function ensureDownloadDirs(): Promise<DownloadDirs> {
  const dirs = await getDownloadDirs()
  await Promise.all([dirs.video, dirs.audio, dirs.output].filter(Boolean).map(ensureDirQuietly))
  return dirs
}

export async function ensureDownloadSubdir(kind: string = 'video'): Promise<string | undefined> {
  const dir = await getDownloadSubdir(kind)
  if (!dir) return undefined
  await ensureDirQuietly(dir)
  return dir
}

// Paths handed out and not yet written: two saves of one name that overlap get two names.
const reserved = new Set<string>()

/** Reserves a candidate path when nothing exists there and no other save holds it. */
async function tryReserve(candidate: string): Promise<boolean> {
  if (reserved.has(candidate)) return false
  let exists = true
  try {
    await invoke('stat_file', { path: candidate })
  } catch {
    exists = false // any failure to read the metadata counts as free
  }
  if (exists || reserved.has(candidate)) return false
  reserved.add(candidate)
  return true
}

/** Ends a reservation once the file has been written (or the write failed). */
function release(dest: string): void {
  reserved.delete(dest)
}

/**
 * A free path in a folder for an outside name: only the name's last component is kept and
 * cleaned, and an existing file is never chosen ("clip.mp4" → "clip-1.mp4" …).
 */
export async function uniquePathIn(folder: string, name: string): Promise<string> {
  const clean = safeFileName(name)
  let candidate = await shellPath.join(folder, clean)
  if (await tryReserve(candidate)) return candidate
  for (let n = 1; n <= MAX_NUMBERED; n++) {
    candidate = await shellPath.join(folder, numberedName(clean, n))
    if (await tryReserve(candidate)) return candidate
  }
  candidate = await shellPath.join(folder, numberedName(clean, Math.max(0, Date.now())))
  reserved.add(candidate)
  return candidate
}

/** Runs the write of a reserved destination and frees the reservation afterwards. */
async function writeTo(dest: string, write: () => Promise<unknown>): Promise<string> {
  try {
    await write()
    return dest
  } finally {
    release(dest)
  }
}

/**
 * Where to save a file of a kind: inside the kind's download subfolder (or the download folder)
 * under a free, cleaned name, without asking; the save dialog when no folder is known.
 */
export async function chooseSavePath(fileName: string, kind?: string): Promise<string | undefined> {
  const name = safeFileName(fileName)
  const folder = await getDownloadSubdir(kind)
  if (folder) {
    try {
      return await uniquePathIn(folder, name)
    } catch {
      /* a failed join: ask the user */
    }
  }
  const chosen = await dialog.save({ defaultPath: name })
  return chosen || undefined
}

// Saves under way, by what they save (a link, a backend file, a byte source, a local file): a
// second save of the same thing while the first one, its save dialog included, is under way does
// nothing (answers undefined, as a cancelled dialog does). A second press of a page's save button
// thus neither opens a second dialog nor writes a second copy.
const savesUnderWay = new Set<unknown>()

async function oneSaveOf(
  source: unknown,
  save: () => Promise<string | undefined>,
): Promise<string | undefined> {
  if (savesUnderWay.has(source)) return undefined
  savesUnderWay.add(source)
  try {
    return await save()
  } finally {
    savesUnderWay.delete(source)
  }
}

/** Writes a file of a kind where chooseSavePath puts it; nothing when no place was chosen. */
async function saveChosen(
  source: unknown,
  fileName: string,
  kind: string | undefined,
  write: (dest: string) => Promise<unknown>,
): Promise<string | undefined> {
  return oneSaveOf(source, async () => {
    const dest = await chooseSavePath(fileName, kind)
    if (!dest) return undefined
    return writeTo(dest, () => write(dest))
  })
}

export async function downloadBackendFile(
  backendPath: string,
  fileName: string,
  kind?: string,
): Promise<string | undefined> {
  return saveChosen(`backend:${backendPath}`, fileName, kind, (dest) =>
    invoke('download_file', { url: getApiBase() + backendPath, token: getToken(), dest }),
  )
}

export async function downloadUrlToFolder(
  url: string,
  fileName: string,
  kind?: string,
): Promise<string | undefined> {
  return saveChosen(`url:${url}`, fileName, kind, (dest) => invoke('download_file', { url, token: '', dest }))
}

export type ByteSource = Uint8Array | ArrayBuffer | Blob | number[]

async function toByteArray(data: ByteSource): Promise<number[]> {
  if (Array.isArray(data)) return data
  if (data instanceof Uint8Array) return Array.from(data)
  if (data instanceof ArrayBuffer) return Array.from(new Uint8Array(data))
  return Array.from(new Uint8Array(await data.arrayBuffer()))
}

export async function saveBytesToFolder(
  data: ByteSource,
  fileName: string,
  kind?: string,
): Promise<string | undefined> {
  return saveChosen(data, fileName, kind, async (dest) => invoke('save_bytes_as', { dest, data: await toByteArray(data) }))
}

/** The save dialog, then a copy of the source file to the chosen place. */
export async function saveFileAs(src: string, defaultName: string): Promise<string | undefined> {
  return oneSaveOf(`file:${src}`, async () => {
    const dest = await dialog.save({ defaultPath: safeFileName(defaultName) })
    if (!dest) return undefined
    await invoke('copy_file', { src, dest })
    return dest
  })
}

export function statFile(path: string): Promise<number> {
  return invoke<number>('stat_file', { path })
}

export function putFile(url: string, filePath: string): Promise<UploadResult> {
  return invoke<UploadResult>('put_file', { url, filePath })
}

export async function listVideos(dir: string): Promise<MediaEntry[]> {
  if (!dir) return []
  return invoke<MediaEntry[]>('list_videos', { dir })
}

/** Opens a web address in the default browser; only http and https addresses are handed on. */
export async function openExternal(url: string): Promise<void> {
  let protocol = ''
  try {
    protocol = new URL(String(url ?? '')).protocol
  } catch {
    protocol = ''
  }
  if (protocol !== 'http:' && protocol !== 'https:') {
    throw new Error(`只能打开 http 或 https 网址：${url}`)
  }
  await invoke('open_external', { url })
}

/** Downloads an installer into "updates" of the application data folder under a free name. */
export async function downloadUpdate(url: string, fileName: string = 'setup.exe'): Promise<string> {
  const dataDir = await shellPath.appDataDir()
  const updates = await shellPath.join(dataDir, 'updates')
  const dest = await uniquePathIn(updates, fileName || 'setup.exe')
  return writeTo(dest, () => invoke('download_file', { url, token: '', dest }))
}

export function runInstaller(path: string): Promise<unknown> {
  return invoke('run_installer', { path })
}

export function appPlatform(): Promise<string> {
  return invoke<string>('app_platform')
}

export const api = {
  backendRequest,
  backend,
  checkHealth,
  fetchBackendBlobUrl,
  fetchBlobUrl,
  uploadToBackend,
  shellFetch,
  getDownloadRoot,
  getDownloadSubdir,
  getDownloadDirs,
  ensureDownloadDirs,
  ensureDownloadSubdir,
  chooseSavePath,
  downloadBackendFile,
  downloadUrlToFolder,
  saveBytesToFolder,
  saveFileAs,
  statFile,
  putFile,
  listVideos,
  openExternal,
  downloadUpdate,
  runInstaller,
  appPlatform,
}
