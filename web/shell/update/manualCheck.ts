// The manual update check of the settings dialog: asks the backend with the user-agent platform,
// and on confirmation downloads the installer into the user's download folder under a free name.
// It never runs the installer and leaves the store "update" alone.

import { ElMessage, ElMessageBox } from 'element-plus'
import { downloadUrlToFolder, errorMessage } from '@/shell/api'
import {
  assertHttpsInstaller,
  manualInstallerName,
  notesOf,
  readCheckAnswer,
  requestCheck,
  verifyInstaller,
  versionLabelOf,
} from '@/shell/update/check'
import { userAgentPlatform } from '@/shell/update/platform'

export const UP_TO_DATE = '已是最新版本'

/** Runs one manual check; answers the status text to show ("" when there is none). */
export async function runManualCheck(): Promise<string> {
  try {
    const result = readCheckAnswer(await requestCheck(userAgentPlatform()))
    if (result.kind === 'none') {
      ElMessage.success(UP_TO_DATE)
      return UP_TO_DATE
    }
    const notes = notesOf(result.latest)
    if (result.kind === 'no-url') {
      ElMessage.warning('发现新版本，但下载地址暂未配置')
      return ''
    }
    const title = `发现新版本 ${versionLabelOf(result.latest) || 'latest'}`
    try {
      await ElMessageBox.confirm(notes, title, {
        confirmButtonText: '下载更新',
        cancelButtonText: result.force ? '退出' : '稍后',
        distinguishCancelAndClose: false,
      })
    } catch {
      return '' // cancelled: nothing else happens
    }
    const url = String(result.latest.download_url)
    assertHttpsInstaller(url)
    const dest = await downloadUrlToFolder(url, manualInstallerName(result.latest))
    if (!dest) return '' // the save dialog was cancelled
    await verifyInstaller(dest, result.latest)
    ElMessage.success(`安装包已下载到：${dest}，请手动运行安装`)
    return ''
  } catch (e) {
    ElMessage.error(`检查更新失败：${errorMessage(e, String(e))}`)
    return ''
  }
}
