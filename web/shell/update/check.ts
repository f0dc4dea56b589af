// The update check against the backend, reading its answer, where installers are saved and how a
// downloaded installer is checked before anything runs it.

import { backend, errorMessage } from '@/shell/api'
import { convertFileSrc, invoke } from '@/shell/native'
import { safeFileName } from '@/shell/fileName'
import { versionCode } from '@/shell/settings'

export interface ReleaseNotes {
  zh?: string
  en?: string
}

export interface LatestRelease {
  version?: string
  download_url?: string
  file_name?: string
  sha256?: string
  release_notes?: ReleaseNotes
  [key: string]: unknown
}

/** What an answer offers: nothing, a newer build without a download address, or a downloadable one. */
export type CheckResult =
  | { kind: 'none' }
  | { kind: 'no-url'; force: boolean; latest: LatestRelease }
  | { kind: 'update'; force: boolean; latest: LatestRelease }

export const DEFAULT_NOTES = '有新版本可用'

function text(value: unknown): string {
  return typeof value === 'string' ? value : ''
}

/** GET /api/app/version/check with the platform value, the build's version code and the channel. */
export function requestCheck(platform: string): Promise<unknown> {
  return backend.get('/api/app/version/check', { platform, version_code: versionCode, channel: 'production' })
}

export function readCheckAnswer(answer: unknown): CheckResult {
  if (!answer || typeof answer !== 'object') return { kind: 'none' }
  const a = answer as { has_update?: unknown; force_update?: unknown; latest?: unknown }
  if (!a.has_update || !a.latest || typeof a.latest !== 'object' || Array.isArray(a.latest)) return { kind: 'none' }
  const latest = a.latest as LatestRelease
  const force = !!a.force_update
  return text(latest.download_url) ? { kind: 'update', force, latest } : { kind: 'no-url', force, latest }
}

export function versionLabelOf(latest: LatestRelease | null | undefined): string {
  const version = text(latest?.version)
  return version ? `v${version}` : ''
}

export function notesOf(latest: LatestRelease | null | undefined): string {
  const notes = latest?.release_notes
  return text(notes?.zh) || text(notes?.en) || DEFAULT_NOTES
}

/** Name of the installer on the automatic road, cleaned so it stays inside its folder. */
export function autoInstallerName(latest: LatestRelease | null | undefined): string {
  const name = text(latest?.file_name) || `qovra-vantle-${text(latest?.version) || 'latest'}-setup.exe`
  return safeFileName(name || 'setup.exe')
}

/** Name of the installer on the manual road, cleaned the same way. */
export function manualInstallerName(latest: LatestRelease | null | undefined): string {
  return safeFileName(text(latest?.file_name) || `Vantle-${text(latest?.version) || 'latest'}-setup`)
}

/** An installer is only ever fetched over https. */
export function assertHttpsInstaller(url: string): void {
  let protocol = ''
  try {
    protocol = new URL(url).protocol
  } catch {
    protocol = ''
  }
  if (protocol !== 'https:') throw new Error(`安装包地址不是 https 地址，已拒绝下载：${url}`)
}

/** The expected SHA-256 of the package (64 hex digits, lower case), or "" when the answer gives none. */
export function expectedDigest(latest: LatestRelease | null | undefined): string {
  return text(latest?.sha256).trim().toLowerCase()
}

function hex(buffer: ArrayBuffer): string {
  return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('')
}

/** SHA-256 of a local file, read through the asset protocol. */
export async function fileDigest(path: string): Promise<string> {
  const res = await fetch(convertFileSrc(path))
  if (!res.ok) throw new Error(`读取安装包失败（HTTP ${res.status}）`)
  return hex(await crypto.subtle.digest('SHA-256', await res.arrayBuffer()))
}

export const DIGEST_MISMATCH = '安装包校验失败（SHA-256 不一致），已删除，请重试'

/**
 * Checks a downloaded installer against the digest of the answer, when there is one. A file that
 * does not match (or cannot be read) is deleted and the check fails.
 */
export async function verifyInstaller(path: string, latest: LatestRelease | null | undefined): Promise<void> {
  const want = expectedDigest(latest)
  if (!want) return
  let got = ''
  let failure = ''
  try {
    got = await fileDigest(path)
  } catch (e) {
    failure = `安装包校验失败：${errorMessage(e, String(e))}`
  }
  if (!failure && got === want) return
  await invoke('delete_media', { path }).catch(() => undefined)
  throw new Error(failure || DIGEST_MISMATCH)
}
