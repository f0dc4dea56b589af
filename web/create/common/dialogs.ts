// The two dialogs the creation pages share: asking before a deletion and picking one local file.

import { ElMessageBox } from 'element-plus'
import { ensureDownloadSubdir } from '@/shell/api'
import { dialog } from '@/shell/native'

/** Asks before deleting (buttons "删除" / "取消", a warning): true once confirmed, false when cancelled or closed. */
export async function confirmDelete(message: string, title: string): Promise<boolean> {
  try {
    await ElMessageBox.confirm(message, title, {
      confirmButtonText: '删除',
      cancelButtonText: '取消',
      type: 'warning',
    })
    return true
  } catch {
    return false
  }
}

/**
 * A single-file dialog with one filter (default "视频") starting in the download subfolder `kind`
 * (no start folder when that cannot be made); nothing when cancelled.
 */
export async function pickFile(extensions: string[], filterName = '视频', kind = 'video'): Promise<string | undefined> {
  let defaultPath: string | undefined
  try {
    defaultPath = await ensureDownloadSubdir(kind)
  } catch {
    defaultPath = undefined
  }
  const chosen = await dialog.open({ multiple: false, directory: false, defaultPath, filters: [{ name: filterName, extensions }] })
  const path = Array.isArray(chosen) ? chosen[0] : chosen
  return typeof path === 'string' && path ? path : undefined
}
