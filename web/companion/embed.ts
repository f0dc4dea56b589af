// Rules of the embedded companion page: which view and group are current, the frame address, the
// login lock of a group's items and the progress figures of the component download.

import { companionGroupOf, defaultCompanionView, type EmbedGroup, type EmbedItem } from '@/shell/navCatalog'
import { loginViews } from '@/companion/dlGate'

export type EmbedState = 'idle' | 'starting' | 'need_download' | 'downloading' | 'error' | 'ready'

/** The view of the route's `view` query (first value), else the default view; white space trimmed. */
export function currentView(query: unknown): string {
  const value = Array.isArray(query) ? query[0] : query
  return (typeof value === 'string' ? value : defaultCompanionView).trim()
}

/** The login item of a group: its first item whose view is a login screen. */
export function loginItemOf(group: EmbedGroup | undefined): EmbedItem | undefined {
  return group?.items.find((i) => loginViews.includes(i.view))
}

export function groupOfView(view: string): EmbedGroup | undefined {
  return companionGroupOf(view)
}

/** Logged in: no login item, or its login view marked true in the map. */
export function groupLoggedIn(group: EmbedGroup | undefined, loginMap: Record<string, boolean>): boolean {
  const item = loginItemOf(group)
  return !item || loginMap[item.view] === true
}

/** An item is locked while its group is not logged in, except the login item itself. */
export function itemLocked(group: EmbedGroup | undefined, view: string, loginMap: Record<string, boolean>): boolean {
  return !groupLoggedIn(group, loginMap) && loginItemOf(group)?.view !== view
}

/** Only the local machine's service is ever shown in the frame. */
export function isLoopbackAddress(url: string): boolean {
  let parsed: URL
  try {
    parsed = new URL(url)
  } catch {
    return false
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return false
  if (parsed.username || parsed.password) return false
  const host = parsed.hostname.toLowerCase()
  return host === 'localhost' || host === '[::1]' || /^127(\.\d{1,3}){3}$/.test(host)
}

/** The frame's address: the service url with "/", "?embed=1" and "#<view>"; "" when unknown or not local. */
export function frameAddress(statusUrl: string, view: string): string {
  if (!statusUrl || !isLoopbackAddress(statusUrl)) return ''
  const base = statusUrl.endsWith('/') ? statusUrl : statusUrl + '/'
  return `${base}?embed=1${view ? `#${view}` : ''}`
}

/** Percentage of the progress bar. */
export function progressPercent(phase: string, downloaded: number, total: number): number {
  if (phase === 'verify' || phase === 'extract' || phase === 'done') return 100
  if (total > 0) return Math.min(99, Math.floor((downloaded / total) * 100))
  return 0
}

/** Megabytes with one decimal. */
export function megabytes(bytes: number): string {
  return (bytes / 1024 / 1024).toFixed(1)
}

export function downloadTitle(phase: string): string {
  switch (phase) {
    case 'download':
      return '正在下载组件…'
    case 'verify':
      return '正在校验…'
    case 'extract':
      return '正在解压安装…'
    case 'done':
      return '安装完成，正在启动…'
    default:
      return '正在准备…'
  }
}

/** What a login requirement card asks for: "账号绑定" for the official-account group, else the cookie setup. */
export function loginTask(groupKey: string): string {
  return groupKey === 'wechat_mp' ? '账号绑定' : '登录 / Cookie 配置'
}
