// Files of the generation pages: the source-file picker, the upload that gives the AI service a
// public link, and saving results into the output folder under their page's names.

import { dialog, type DialogFilter } from '@/shell/native'
import { ElMessage } from 'element-plus'
import { downloadUrlToFolder, errorMessage, getDownloadSubdir } from '@/shell/api'
import { resultLink } from '@/create/common/resultLink'

export const IMAGE_EXTS = ['jpg', 'jpeg', 'png', 'webp']
export const PRODUCT_IMAGE_EXTS = ['jpg', 'jpeg', 'png', 'webp', 'bmp', 'tiff']
export const VIDEO_EXTS = ['mp4', 'mov', 'm4v', 'mkv', 'avi', 'flv', 'webm']

/**
 * The system file dialog for one file of a kind, opened in that kind's download folder. A failing
 * or cancelled dialog answers null.
 */
export async function pickFile(kind: 'image' | 'video', extensions: string[]): Promise<string | null> {
  const filter: DialogFilter = { name: kind === 'image' ? '图片' : '视频', extensions }
  try {
    let defaultPath = ''
    try {
      defaultPath = await getDownloadSubdir(kind)
    } catch {
      defaultPath = ''
    }
    const chosen = await dialog.open({ multiple: false, directory: false, filters: [filter], ...(defaultPath ? { defaultPath } : {}) })
    const path = Array.isArray(chosen) ? chosen[0] : chosen
    return typeof path === 'string' && path ? path : null
  } catch {
    return null
  }
}

/**
 * Downloads a result link into the output folder under `fileName` (never over an existing file).
 * Answers the saved path, or undefined when no place was chosen. A link that is not http/https
 * fails with `badLinkText`.
 */
export async function saveResult(url: string, fileName: string, badLinkText: string): Promise<string | undefined> {
  const link = resultLink(url)
  if (!link) throw new Error(badLinkText)
  return downloadUrlToFolder(link, fileName, 'output')
}

/** Names of saved results; `ms` the current time in milliseconds, `i` the picture's place from 1. */
export const savedNames = {
  video: (base: string, ms: number) => `${base}-${ms}.mp4`,
  image: (base: string, ms: number, i: number) => `${base}-${ms}-${i}.png`,
  extended: (base: string, ms: number) => `${base}-延长-${ms}.mp4`,
  edited: (base: string, ms: number, i: number) => `${base}-编辑-${ms}-${i}.png`,
  processed: (base: string, ms: number, i: number) => `${base}-处理-${ms}-${i}.png`,
}

/** Saves a result and reports it: "已保存到：<path>", or "保存失败：<error or the page's default>". */
export async function saveWithNotice(url: string, fileName: string, failDefault: string): Promise<void> {
  try {
    const path = await saveResult(url, fileName, failDefault)
    if (path) ElMessage.success(`已保存到：${path}`)
  } catch (e) {
    ElMessage.error(`保存失败：${errorMessage(e) || failDefault}`)
  }
}
