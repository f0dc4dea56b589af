// Recording fake of '@/shell/native' for unit tests:
//   vi.mock('@/shell/native', () => import('@/test/native-fake'))
// `invoke` records every call and answers from `native.commands`; `fetch` passes through to
// the loopback fake backend over Node's http module (the page's own fetch is happy-dom's), cuts
// the lists `keepFirst` names and keeps answers within their size and total-time bounds as the
// shell does.

import http from 'node:http'
import nodePath from 'node:path'
import { clearTimeout as clearShellTimer, setTimeout as setShellTimer } from 'node:timers'
import type { AnswerBounds, ListCut } from '@/shell/native'

export interface NativeEvent<T = unknown> {
  event: string
  payload: T
}
export type UnlistenFn = () => void
export interface DialogFilter {
  name: string
  extensions: string[]
}

type Handler = (args: Record<string, unknown>) => unknown
type Listener = (e: NativeEvent<any>) => void

export const native = {
  calls: [] as { cmd: string; args: Record<string, unknown> }[],
  commands: {} as Record<string, Handler>,
  listeners: new Map<string, Set<Listener>>(),
  fetches: [] as { url: string; init?: RequestInit }[],
  /** Fetches still running (kept across reset, so a test can wait for the previous one's to end). */
  inflight: 0,
  saveDialog: [] as Array<Record<string, unknown> | undefined>,
  saveAnswer: null as string | null,
  downloadDir: '/home/u/Downloads' as string | null,
  appDataDir: '/home/u/.local/share/com.qovra.vantle',
  version: '1.3.8' as string | Error,
  listenFails: false,
  reset(): void {
    this.calls.length = 0
    this.commands = {}
    this.listeners.clear()
    this.fetches.length = 0
    this.saveDialog.length = 0
    this.saveAnswer = null
    this.downloadDir = '/home/u/Downloads'
    this.version = '1.3.8'
    this.listenFails = false
  },
  /** Sends an event as native code would. */
  emit(event: string, payload: unknown): void {
    for (const l of this.listeners.get(event) ?? []) l({ event, payload })
  },
  callsOf(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd)
  },
}

/** True when a text of the value (a key or a string) holds half of a surrogate pair. */
function holdsLoneSurrogate(value: unknown): boolean {
  if (typeof value === 'string') return /\p{Cs}/u.test(value)
  if (Array.isArray(value)) return value.some(holdsLoneSurrogate)
  if (value && typeof value === 'object') {
    return Object.entries(value).some(([k, v]) => holdsLoneSurrogate(k) || holdsLoneSurrogate(v))
  }
  return false
}

/** The shell's answer to a call whose arguments hold half of a surrogate pair. */
export const loneSurrogateText = (cmd: string) =>
  `命令 ${cmd} 的参数无法读取：文字中有不成对的 UTF-16 代理项（例如被截成两半的表情符号）`

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  native.calls.push({ cmd, args })
  // The shell cannot read such a call and answers it with its failure, before any command runs.
  if (holdsLoneSurrogate(args)) throw loneSurrogateText(cmd)
  const handler = native.commands[cmd]
  if (!handler) throw `Command ${cmd} not found`
  return (await handler(args)) as T
}

export async function listen<T = unknown>(event: string, handler: (e: NativeEvent<T>) => void): Promise<UnlistenFn> {
  if (native.listenFails) throw new Error('no shell')
  const set = native.listeners.get(event) ?? new Set()
  set.add(handler as Listener)
  native.listeners.set(event, set)
  return () => set.delete(handler as Listener)
}

export function unlisten(event: string, handler: Function): void {
  native.listeners.get(event)?.delete(handler as Listener)
}

function headerRecord(h: HeadersInit | undefined): Record<string, string> {
  const out: Record<string, string> = {}
  if (!h) return out
  if (Array.isArray(h)) for (const [k, v] of h) out[k] = v
  else if (typeof (h as Headers).forEach === 'function') (h as Headers).forEach((v, k) => (out[k] = v))
  else Object.assign(out, h)
  return out
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)

/**
 * The shell's cut of a 2xx JSON answer: the list each cut's path leads to (object keys from the
 * root) keeps its first `max` entries; a path that leads to no list, an answer that is not JSON
 * and anything else stay as they came.
 */
export function cutLists(status: number, contentType: string, body: Buffer, cuts: readonly ListCut[] | undefined): Buffer {
  if (!cuts?.length || status < 200 || status > 299) return body
  if (!/json/i.test(contentType)) return body  // as the shell judges a JSON answer
  const holder: Record<string, unknown> = {}
  try {
    holder.root = JSON.parse(body.toString('utf8'))
  } catch {
    return body
  }
  let changed = false
  for (const { path, max } of cuts) {
    let parent: unknown = holder
    let key = 'root'
    for (const next of path) {
      parent = isObject(parent) && Object.prototype.hasOwnProperty.call(parent, key) ? parent[key] : undefined
      key = next
    }
    if (!isObject(parent) || !Object.prototype.hasOwnProperty.call(parent, key)) continue
    const list = parent[key]
    if (Array.isArray(list) && list.length > max) {
      parent[key] = list.slice(0, max)
      changed = true
    }
  }
  if (!changed) return body
  return Buffer.from(JSON.stringify(holder.root))
}

/** The shell's texts of an answer that outgrew its bounds. */
export const tooLargeText = (bytes: number) => `服务器返回的内容超过 ${bytes / (1 << 20)} MiB`
export const totalTimeText = (ms: number) => `服务器回复超时：${ms / 1000} 秒内没有传完`

/** Pass-through fetch over Node's http client; rejects with Error(text) like the shell's. */
export function fetch(
  input: string | URL | Request,
  init: RequestInit & AnswerBounds & { connectTimeout?: number; keepFirst?: readonly ListCut[] } = {},
): Promise<Response> {
  const url = String(input instanceof Request ? input.url : input)
  native.fetches.push({ url, init })
  native.inflight++
  const settle = () => {
    native.inflight--
  }
  const p = new Promise<Response>((resolve, reject) => {
    const target = new URL(url)
    if (target.hostname !== '127.0.0.1' && target.hostname !== 'localhost') {
      reject(new Error(`url not allowed on the configured scope: ${url}`))
      return
    }
    const req = http.request(
      target,
      { method: init.method ?? 'GET', headers: headerRecord(init.headers) },
      (res) => {
        const chunks: Buffer[] = []
        let received = 0
        res.on('data', (c: Buffer) => {
          received += c.length
          if (init.maxBodyBytes && received > init.maxBodyBytes) {
            req.destroy()
            reject(new Error(tooLargeText(init.maxBodyBytes)))
            return
          }
          chunks.push(c)
        })
        res.on('aborted', () => reject(new Error('connection closed before message completed')))
        res.on('error', (e) => reject(new Error(e.message)))
        res.on('end', () => {
          if (!res.complete) {
            reject(new Error('connection closed before message completed'))
            return
          }
          const headers = new Headers()
          for (const [k, v] of Object.entries(res.headers)) {
            if (v !== undefined) headers.set(k, Array.isArray(v) ? v.join(', ') : v)
          }
          const status = res.statusCode ?? 0
          const noBody = [101, 204, 205, 304].includes(status)
          const body = cutLists(status, headers.get('content-type') ?? '', Buffer.concat(chunks), init.keepFirst)
          // The reason phrase as the shell hands it on: one character per byte, left out when
          // it holds a control character.
          const reason = res.statusMessage ?? ''
          const statusText = /[\x00-\x08\x0a-\x1f\x7f]/.test(reason) ? '' : reason
          resolve(new Response(noBody ? null : new Uint8Array(body), { status, statusText, headers }))
        })
      },
    )
    req.on('error', (e) => reject(new Error(e.message)))
    if (init.totalTimeout) {
      // The shell keeps this time on its own clock: a page test's fake timers neither see nor move it.
      const ms = init.totalTimeout
      const timer = setShellTimer(() => {
        req.destroy()
        reject(new Error(totalTimeText(ms)))
      }, ms)
      req.on('close', () => clearShellTimer(timer))
    }
    init.signal?.addEventListener('abort', () => {
      req.destroy()
      reject(new Error('Request cancelled'))
    })
    if (init.body !== undefined && init.body !== null) req.write(init.body as string)
    req.end()
  })
  p.then(settle, settle)
  return p
}

export const dialog = {
  async open(): Promise<string | string[] | null> {
    return null
  },
  async save(opts?: { title?: string; defaultPath?: string; filters?: DialogFilter[] }): Promise<string | null> {
    native.saveDialog.push(opts)
    return native.saveAnswer
  },
  async message(): Promise<void> {},
  async ask(): Promise<boolean> {
    return false
  },
  async confirm(): Promise<boolean> {
    return false
  },
}

export const path = {
  async appDataDir() {
    return native.appDataDir
  },
  async downloadDir() {
    if (native.downloadDir === null) throw new Error('unknown path')
    return native.downloadDir
  },
  async resourceDir() {
    return '/usr/share/qovra-vantle'
  },
  async join(...parts: string[]) {
    return nodePath.posix.join(...parts)
  },
  async basename(p: string, ext?: string) {
    return nodePath.posix.basename(p, ext)
  },
  async dirname(p: string) {
    return nodePath.posix.dirname(p)
  },
  async extname(p: string) {
    return nodePath.posix.extname(p)
  },
  async normalize(p: string) {
    return nodePath.posix.normalize(p)
  },
  async resolve(...parts: string[]) {
    return nodePath.posix.resolve(...parts)
  },
  async isAbsolute(p: string) {
    return nodePath.posix.isAbsolute(p)
  },
  sep() {
    return '/'
  },
}

export const app = {
  async getName() {
    return 'qovra-vantle'
  },
  async getVersion() {
    if (native.version instanceof Error) throw native.version
    return native.version
  },
  async getIdentifier() {
    return 'com.qovra.vantle'
  },
}

export const autostart = {
  async enable() {},
  async disable() {},
  async isEnabled() {
    return false
  },
}

/** The secret store's secret: answered by a `plugin:vault|secret` command when a test sets one; else none. */
export async function vaultSecret(): Promise<string | null> {
  if (!native.commands['plugin:vault|secret']) return null
  const secret = await invoke('plugin:vault|secret')
  return typeof secret === 'string' && secret ? secret : null
}

export function convertFileSrc(filePath: string): string {
  return 'asset://localhost/' + encodeURIComponent(filePath)
}

export function isNativeShell(): boolean {
  return false
}
