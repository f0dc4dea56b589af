// Names and addresses of the files the download page saves: the suggested name cleaned of the
// characters a file name cannot hold, the backend's file path with the token query key added in
// a well-formed way, and the save with its fallback to the public copy.

import { downloadBackendFile, downloadUrlToFolder, fetchBackendBlobUrl, fetchBlobUrl } from '@/shell/api'
import { getToken } from '@/shell/settings'
import { resultLink } from '@/create/common/resultLink'

export interface ExportResult {
  title?: string
  nickname?: string
  size?: number
  download?: string
  archived_url?: string
  filename?: string
}

const RESERVED = /[\\/:*?"<>|]/g

/** The saved name of an export: its `filename`, else "<title or video>.mp4", reserved characters as "_". */
export function exportFileName(result: ExportResult): string {
  const suggested = typeof result.filename === 'string' ? result.filename : ''
  const title = typeof result.title === 'string' && result.title ? result.title : 'video'
  return (suggested || `${title}.mp4`).replace(RESERVED, '_')
}

/** File sizes as the pages show them: MB with one decimal from 1 MiB on, else whole KB (below 0 reads 0 KB). */
export function formatSize(bytes: number): string {
  const kb = Math.max(0, bytes) / 1024
  if (kb >= 1024) return `${(kb / 1024).toFixed(1)} MB`
  return `${Math.round(kb)} KB`
}

const PROBE_ORIGIN = 'http://backend.invalid'

/**
 * A backend file path with `token` added to its query. The path must start with one "/" (so it
 * names a path of the backend, never another host); a query it already holds is kept.
 */
export function backendPathWithToken(path: unknown, token: string): string {
  const text = typeof path === 'string' ? path : ''
  if (!text.startsWith('/') || text.startsWith('//') || text.startsWith('/\\')) {
    throw new Error('文件地址无效')
  }
  const url = new URL(text, PROBE_ORIGIN)
  if (url.origin !== PROBE_ORIGIN) throw new Error('文件地址无效')
  url.searchParams.append('token', token)
  return url.pathname + url.search
}

/** Saves an export into the "video" download subfolder; when the token download fails, from its public copy. */
export async function saveExport(result: ExportResult): Promise<string | undefined> {
  const name = exportFileName(result)
  try {
    return await downloadBackendFile(backendPathWithToken(result.download, getToken()), name, 'video')
  } catch (e) {
    const archived = resultLink(result.archived_url)
    if (!archived) throw e
    return downloadUrlToFolder(archived, name, 'video')
  }
}

/** An object URL of the export's bytes: from the backend with the token, else from its public copy. */
export async function previewExport(result: ExportResult): Promise<string> {
  try {
    return await fetchBackendBlobUrl(backendPathWithToken(result.download, getToken()))
  } catch (e) {
    const archived = resultLink(result.archived_url)
    if (!archived) throw e
    return fetchBlobUrl(archived)
  }
}
