// The one module through which pages reach the native shell: commands, events, the native HTTP
// client, dialogs, paths, the application's identity, start at login and local-file URLs.
//
// The shell puts a bridge object on `window.__QV_IPC__` before any page script runs; every call
// below travels through it. Outside the app (a plain browser, unit tests) there is no bridge and
// every call fails with NOT_NATIVE.

export interface NativeEvent<T = unknown> {
  event: string
  payload: T
}
export type UnlistenFn = () => void

interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>
  on(event: string, handler: (e: NativeEvent<any>) => void): void
  off(event: string, handler: (e: NativeEvent<any>) => void): void
  /** The loopback media route with this launch's secret ("http://127.0.0.1:<port>/<token>/"), or empty. */
  mediaBase?: string
  /** The asset protocol's address with this launch's secret ("asset://localhost/<token>/"). */
  assetBase?: string
}

declare global {
  interface Window {
    __QV_IPC__?: Bridge
  }
}

const NOT_NATIVE = 'not running inside the desktop app'

function bridge(): Bridge | undefined {
  return typeof window !== 'undefined' ? window.__QV_IPC__ : undefined
}

/** True inside the app's window, false in a plain browser or unit tests. */
export function isNativeShell(): boolean {
  return bridge() !== undefined
}

/** Calls an application command; resolves with its JSON value, rejects with its error text (a string). */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge()
  if (!b) return Promise.reject(NOT_NATIVE)
  return b.invoke(cmd, args) as Promise<T>
}

// ---- events ---------------------------------------------------------------------------------

type Listener = (e: NativeEvent<any>) => void
// handler -> the wrappers registered for it per event, so unlisten(event, handler) finds them
const registrations = new Map<string, Map<Function, Array<{ wrapper: Listener; id: unknown }>>>()

/** Subscribes to an event from native code ('tray-nav', 'publish-progress', 'kst-sidecar-progress'). */
export async function listen<T = unknown>(event: string, handler: (e: NativeEvent<T>) => void): Promise<UnlistenFn> {
  const b = bridge()
  if (!b) throw NOT_NATIVE
  const id = await invoke('plugin:event|listen', { event })
  const wrapper: Listener = (e) => handler(e as NativeEvent<T>)
  b.on(event, wrapper)
  let perEvent = registrations.get(event)
  if (!perEvent) registrations.set(event, (perEvent = new Map()))
  const list = perEvent.get(handler) ?? []
  list.push({ wrapper, id })
  perEvent.set(handler, list)
  let active = true
  return () => {
    if (!active) return
    active = false
    b.off(event, wrapper)
    const l = registrations.get(event)?.get(handler)
    if (l) {
      const i = l.findIndex((r) => r.wrapper === wrapper)
      if (i >= 0) l.splice(i, 1)
      if (!l.length) registrations.get(event)?.delete(handler)
    }
    invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {})
  }
}

/** Removes every subscription of `handler` to `event`. */
export function unlisten(event: string, handler: Function): void {
  const b = bridge()
  const list = registrations.get(event)?.get(handler)
  if (!b || !list) return
  registrations.get(event)?.delete(handler)
  for (const r of list) {
    b.off(event, r.wrapper)
    invoke('plugin:event|unlisten', { event, eventId: r.id }).catch(() => {})
  }
}

// ---- native HTTP client ---------------------------------------------------------------------

function toBase64(bytes: Uint8Array): string {
  let s = ''
  const step = 0x8000
  for (let i = 0; i < bytes.length; i += step) s += String.fromCharCode(...bytes.subarray(i, i + step))
  return btoa(s)
}

// The engine's own decoder where it has one (a large answer crosses in pieces of about a MiB).
const nativeFromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64

function fromBase64(text: string): Uint8Array {
  if (typeof nativeFromBase64 === 'function') return nativeFromBase64.call(Uint8Array, text)
  const s = atob(text)
  const out = new Uint8Array(s.length)
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i)
  return out
}

const CANCELLED = 'Request cancelled'
const NULL_BODY_STATUS = [101, 103, 204, 205, 304]

/**
 * A list of a JSON answer to cut while it arrives: the array reached from the root through the
 * object keys of `path` (`[]` = the root itself) keeps only its first `max` entries (a whole
 * number >= 0). Applies to 2xx answers with a JSON content type; a path that leads to no array
 * leaves the answer as it is.
 */
export interface ListCut {
  path: string[]
  max: number
}

/**
 * Bounds the shell keeps an answer within, each ending the request with a Chinese text: the first
 * byte within `answerTimeout` ms of sending (60 s when not given), the body no larger than
 * `maxBodyBytes` (counted while it arrives, before any list cut), the whole answer within
 * `totalTimeout` ms of sending. Not given: no bound of that kind.
 */
export interface AnswerBounds {
  answerTimeout?: number
  totalTimeout?: number
  maxBodyBytes?: number
}

interface ResponseHead {
  status: number
  statusText: string
  url: string
  headers: [string, string][]
}

/**
 * A fetch carried out by the native HTTP client (inside the URL scope only). Same shape as
 * window.fetch; `connectTimeout` (ms) limits connecting; `keepFirst` names lists of the answer
 * the shell cuts before handing it over (see ListCut); the AnswerBounds fields bound the answer.
 * Rejects with Error(text), e.g. "url not allowed on the configured scope: <url>", or
 * "Request cancelled" when aborted (the shell then drops the transfer and its connection).
 */
export async function fetch(
  input: string | URL | Request,
  init?: RequestInit & AnswerBounds & { connectTimeout?: number; keepFirst?: readonly ListCut[] },
): Promise<Response> {
  const signal = init?.signal ?? (input instanceof Request ? input.signal : undefined)
  if (signal?.aborted) throw new Error(CANCELLED)

  // The Request object normalises the URL and method and encodes any body kind (text, form data,
  // blobs, ...); headers are taken from the caller as given, so none is filtered out.
  const req = new Request(input, init)
  const headers = new Headers(input instanceof Request ? input.headers : undefined)
  new Headers(init?.headers).forEach((v, k) => headers.set(k, v))
  const bodyType = req.headers.get('content-type')
  if (bodyType && !headers.has('content-type')) headers.set('content-type', bodyType)
  const buffer = req.method === 'GET' || req.method === 'HEAD' ? null : new Uint8Array(await req.arrayBuffer())
  const data = buffer && buffer.byteLength ? toBase64(buffer) : null

  const call = async <T>(cmd: string, args: Record<string, unknown>): Promise<T> => {
    try {
      return await invoke<T>(cmd, args)
    } catch (e) {
      throw new Error(typeof e === 'string' ? e : String((e as Error)?.message ?? e))
    }
  }

  const rid = await call<number>('plugin:http|fetch', {
    clientConfig: {
      method: req.method,
      url: req.url,
      headers: [...headers],
      data,
      connectTimeout: init?.connectTimeout ?? null,
      keepFirst: init?.keepFirst?.length ? init.keepFirst.map(({ path, max }) => ({ path, max })) : null,
      answerTimeout: init?.answerTimeout ?? null,
      totalTimeout: init?.totalTimeout ?? null,
      maxBodyBytes: init?.maxBodyBytes ?? null,
    },
  })
  if (signal?.aborted) {
    void invoke('plugin:http|fetch_cancel', { rid }).catch(() => {})
    throw new Error(CANCELLED)
  }

  let aborted: (() => void) | undefined
  const abortedPromise = new Promise<never>((_, reject) => {
    aborted = () => {
      void invoke('plugin:http|fetch_cancel', { rid }).catch(() => {})
      reject(new Error(CANCELLED))
    }
    signal?.addEventListener('abort', aborted, { once: true })
  })
  abortedPromise.catch(() => {})

  const head = await Promise.race([call<ResponseHead>('plugin:http|fetch_send', { rid }), abortedPromise])

  const body =
    NULL_BODY_STATUS.includes(head.status) || req.method === 'HEAD'
      ? null
      : new ReadableStream<Uint8Array>({
          async pull(controller) {
            try {
              const chunk = await Promise.race([
                call<{ data: string; done: boolean }>('plugin:http|fetch_read_body', { rid }),
                abortedPromise,
              ])
              if (chunk.data) controller.enqueue(fromBase64(chunk.data))
              if (chunk.done) {
                signal?.removeEventListener('abort', aborted!)
                controller.close()
              }
            } catch (e) {
              signal?.removeEventListener('abort', aborted!)
              controller.error(e)
            }
          },
          cancel() {
            signal?.removeEventListener('abort', aborted!)
            void invoke('plugin:http|fetch_cancel_body', { rid }).catch(() => {})
          },
        })
  if (!body) {
    signal?.removeEventListener('abort', aborted!)
    void invoke('plugin:http|fetch_cancel_body', { rid }).catch(() => {})
  }
  const res = new Response(body, { status: head.status, statusText: head.statusText, headers: head.headers })
  Object.defineProperty(res, 'url', { value: head.url })
  return res
}

// ---- dialogs --------------------------------------------------------------------------------

export interface DialogFilter {
  name: string
  extensions: string[]
}
type Kind = 'info' | 'warning' | 'error'

export const dialog = {
  open(opts: { title?: string; defaultPath?: string; directory?: boolean; multiple?: boolean; filters?: DialogFilter[] } = {}): Promise<string | string[] | null> {
    return invoke('plugin:dialog|open', { options: opts })
  },
  save(opts: { title?: string; defaultPath?: string; filters?: DialogFilter[] } = {}): Promise<string | null> {
    return invoke('plugin:dialog|save', { options: opts })
  },
  async message(text: string, opts: { title?: string; kind?: Kind; okLabel?: string } = {}): Promise<void> {
    await invoke('plugin:dialog|message', { message: text, ...opts, buttons: 'Ok' })
  },
  ask(text: string, opts: { title?: string; kind?: Kind; okLabel?: string; cancelLabel?: string } = {}): Promise<boolean> {
    return invoke('plugin:dialog|message', { message: text, ...opts, buttons: 'YesNo' })
  },
  confirm(text: string, opts: { title?: string; kind?: Kind; okLabel?: string; cancelLabel?: string } = {}): Promise<boolean> {
    return invoke('plugin:dialog|message', { message: text, ...opts, buttons: 'OkCancel' })
  },
}

// ---- paths ----------------------------------------------------------------------------------

export const path = {
  appDataDir: (): Promise<string> => invoke('plugin:path|resolve_directory', { directory: 'appData' }),
  downloadDir: (): Promise<string> => invoke('plugin:path|resolve_directory', { directory: 'download' }),
  resourceDir: (): Promise<string> => invoke('plugin:path|resolve_directory', { directory: 'resource' }),
  join: (...parts: string[]): Promise<string> => invoke('plugin:path|join', { paths: parts }),
  /** The last part of the path; `ext`, when the name ends with it, is cut off. */
  basename: (p: string, ext?: string): Promise<string> => invoke('plugin:path|basename', { path: p, ext: ext ?? null }),
  dirname: (p: string): Promise<string> => invoke('plugin:path|dirname', { path: p }),
  /** The extension without its dot ("mp4"); "" when the name has none. */
  extname: (p: string): Promise<string> => invoke('plugin:path|extname', { path: p }),
  normalize: (p: string): Promise<string> => invoke('plugin:path|normalize', { path: p }),
  resolve: (...parts: string[]): Promise<string> => invoke('plugin:path|resolve', { paths: parts }),
  isAbsolute: (p: string): Promise<boolean> => invoke('plugin:path|is_absolute', { path: p }),
  sep: (): string => '/',
}

// ---- application ----------------------------------------------------------------------------

export const app = {
  getName: (): Promise<string> => invoke('plugin:app|name'),
  getVersion: (): Promise<string> => invoke('plugin:app|version'),
  getIdentifier: (): Promise<string> => invoke('plugin:app|identifier'),
}

/**
 * The key vault's secret from the desktop's secret store, which the shell gives only to this app's
 * own page; null outside the app and where no secret store answers.
 */
export async function vaultSecret(): Promise<string | null> {
  if (!bridge()) return null
  const secret = await invoke('plugin:vault|secret')
  return typeof secret === 'string' && secret ? secret : null
}

export const autostart = {
  enable: async (): Promise<void> => {
    await invoke('plugin:autostart|enable')
  },
  disable: async (): Promise<void> => {
    await invoke('plugin:autostart|disable')
  },
  isEnabled: (): Promise<boolean> => invoke('plugin:autostart|is_enabled'),
}

// Played through the shell's loopback media route: the webview's media engine reads only http(s)
// and blob addresses, never the asset protocol.
const MEDIA_EXTENSIONS = new Set([
  'mp4', 'mov', 'm4v', 'webm', 'mkv', 'avi',
  'mp3', 'wav', 'm4a', 'aac', 'ogg', 'oga', 'opus', 'flac',
])

function extensionOf(filePath: string): string {
  const name = filePath.slice(filePath.lastIndexOf('/') + 1)
  const dot = name.lastIndexOf('.')
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : ''
}

/**
 * Turns a local file path into a URL the page can load, with Range support: video and audio go
 * through the shell's media route (<video src>, <audio src>), everything else (and everything
 * when the route is not known) through the asset protocol (<img src>, fetch).
 */
export function convertFileSrc(filePath: string): string {
  const base = bridge()?.mediaBase
  if (typeof base === 'string' && base && MEDIA_EXTENSIONS.has(extensionOf(filePath)))
    return base + encodeURIComponent(filePath)
  const assetBase = bridge()?.assetBase
  return `${typeof assetBase === 'string' && assetBase ? assetBase : 'asset://localhost/'}${encodeURIComponent(filePath)}`
}
