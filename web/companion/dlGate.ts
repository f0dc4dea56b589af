// The companion service as its pages reach it: its four commands, and the few HTTP endpoints of
// the service itself. Outside the shell (a plain browser) the service is taken at the address of
// the setting `vt_dl_backend_url` ("preview mode").

import { errorMessage, shellFetch } from '@/shell/api'
import { invoke, isNativeShell, listen } from '@/shell/native'
import { getCompanionDownloadDir, getCompanionProgramPath, getCompanionUrl } from '@/shell/settings'

export interface SidecarStatus {
  running: boolean
  port: number
  url: string
  mode: string
}

export interface SidecarInstallInfo {
  installed: boolean
  version: string
  need_version: string
  has_local_source: boolean
}

export interface SidecarProgress {
  phase?: string
  downloaded?: number
  total?: number
}

export interface LoginRow {
  key: string
  name: string
  loginView: string
  kind: 'auth' | 'settings'
  /** The status endpoint of an auth row, or the settings field of a settings row. */
  source: string
}

export interface LoginState {
  key: string
  name: string
  loginView: string
  ok: boolean
  unknown?: boolean
}

export const companionLoginTable: readonly LoginRow[] = [
  { key: 'wechat', name: '公众号', loginView: 'login', kind: 'auth', source: '/api/auth/status' },
  { key: 'channels', name: '视频号', loginView: 'channels_login', kind: 'settings', source: 'yuanbao_cookie' },
  { key: 'douyin', name: '抖音', loginView: 'dy_login', kind: 'auth', source: '/api/douyin-auth/status' },
  { key: 'kuaishou', name: '快手', loginView: 'ks_login', kind: 'auth', source: '/api/kuaishou/auth/status' },
  { key: 'xhs', name: '小红书', loginView: 'xhs_login', kind: 'auth', source: '/api/xhs-auth/status' },
  { key: 'bili', name: 'B站', loginView: 'bili_login', kind: 'auth', source: '/api/bilibili-auth/status' },
]

/** The views of the service that are login screens. */
export const loginViews: readonly string[] = companionLoginTable.map((r) => r.loginView)

export const PREVIEW_MODE = '手动后端(预览)'

/** True outside the shell, where the service is reached at the address of a setting. */
export function isPreviewMode(): boolean {
  return !isNativeShell()
}

function withSlash(url: string): string {
  return url.endsWith('/') ? url : url + '/'
}

function trimSlashes(url: string): string {
  return url.replace(/\/+$/, '')
}

/**
 * One request to the service: through the shell's HTTP client inside the shell, else the browser's
 * fetch. A body goes as JSON; a status outside 200–299 fails with "HTTP <status>"; a JSON answer is
 * parsed, any other is text.
 */
export async function companionRequest<T = any>(method: string, url: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method }
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' }
    init.body = JSON.stringify(body)
  }
  const res = isNativeShell() ? await shellFetch(url, init) : await fetch(url, init)
  if (res.status < 200 || res.status > 299) throw new Error(`HTTP ${res.status}`)
  const text = await res.text()
  if ((res.headers.get('content-type') ?? '').toLowerCase().includes('json')) {
    return (text === '' ? null : JSON.parse(text)) as T
  }
  return text as T
}

export function postCompanionSettings(base: string, body: unknown): Promise<unknown> {
  return companionRequest('POST', `${trimSlashes(base)}/api/settings`, body)
}

function truthyField(answer: unknown, fields: readonly string[]): boolean {
  if (!answer || typeof answer !== 'object') return false
  const record = answer as Record<string, unknown>
  return fields.some((f) => !!record[f])
}

const AUTH_FIELDS = ['logged_in', 'loggedIn', 'cookie_set', 'valid'] as const

/** The login state of every row, in table order; a row whose request fails reads as unknown. */
export async function companionLoginStates(base: string): Promise<LoginState[]> {
  const root = trimSlashes(base)
  let settings: Promise<unknown> | undefined
  const readSettings = () => (settings ??= companionRequest('GET', `${root}/api/settings`))
  return Promise.all(
    companionLoginTable.map(async (row): Promise<LoginState> => {
      const state = { key: row.key, name: row.name, loginView: row.loginView }
      try {
        const ok =
          row.kind === 'settings'
            ? truthyField(await readSettings(), [row.source])
            : truthyField(await companionRequest('GET', root + row.source), AUTH_FIELDS)
        return { ...state, ok }
      } catch {
        return { ...state, ok: false, unknown: true }
      }
    }),
  )
}

/** Tells the service the chosen download folder, when one is set; failures are ignored. */
export async function pushCompanionDownloadDir(url: string): Promise<void> {
  const dir = getCompanionDownloadDir()
  if (!dir) return
  try {
    await postCompanionSettings(url, { download_dir: dir })
  } catch {
    /* the service keeps its own folder */
  }
}

export async function companionInstalled(): Promise<SidecarInstallInfo> {
  if (isPreviewMode()) return { installed: true, version: '', need_version: '', has_local_source: true }
  try {
    return await invoke<SidecarInstallInfo>('dl_sidecar_installed')
  } catch {
    return { installed: false, version: '', need_version: '', has_local_source: false }
  }
}

/** Downloads and installs the service; `onProgress` gets each progress event while it runs. */
export async function downloadCompanion(onProgress?: (p: SidecarProgress) => void): Promise<void> {
  if (isPreviewMode()) return
  let stop: (() => void) | undefined
  if (onProgress) {
    stop = await listen<SidecarProgress>('kst-sidecar-progress', (e) => {
      try {
        onProgress(e.payload)
      } catch {
        /* a failing callback never stops the download */
      }
    })
  }
  try {
    await invoke('dl_sidecar_download')
  } finally {
    stop?.()
  }
}

export async function ensureCompanion(): Promise<SidecarStatus> {
  let status: SidecarStatus
  if (isPreviewMode()) {
    status = { running: true, port: 0, url: withSlash(getCompanionUrl()), mode: PREVIEW_MODE }
  } else {
    status = await invoke<SidecarStatus>('dl_sidecar_ensure', { explicitPath: getCompanionProgramPath() || null })
  }
  await pushCompanionDownloadDir(status.url)
  return status
}

export async function companionStatus(): Promise<SidecarStatus> {
  if (isPreviewMode()) return { running: false, port: 0, url: withSlash(getCompanionUrl()), mode: PREVIEW_MODE }
  return invoke<SidecarStatus>('dl_sidecar_status')
}

/** The text of a failure for the pages: its message, the value itself, or "未知错误". */
export function failureText(e: unknown): string {
  return errorMessage(e) || (e === undefined || e === null || e === '' ? '' : String(e)) || '未知错误'
}
