// The store "update": the automatic update check, the background installer download (at most one
// at a time) and the hand-off to the installer. In memory only.

import { computed, ref } from 'vue'
import { defineStore } from 'pinia'
import { errorMessage, runInstaller } from '@/shell/api'
import { invoke, path as shellPath } from '@/shell/native'
import {
  assertHttpsInstaller,
  autoInstallerName,
  notesOf,
  readCheckAnswer,
  requestCheck,
  verifyInstaller,
  versionLabelOf,
  type LatestRelease,
} from '@/shell/update/check'
import { buildPlatform } from '@/shell/update/platform'

export const INSTALL_FALLBACK_ERROR = '安装包下载失败，请重试'

/** Downloads the installer into "updates" of the application data folder and checks it. */
async function fetchInstaller(latest: LatestRelease): Promise<string> {
  const url = String(latest.download_url ?? '')
  assertHttpsInstaller(url)
  const dataDir = await shellPath.appDataDir()
  const dest = await shellPath.join(dataDir, 'updates', autoInstallerName(latest))
  await invoke('download_file', { url, token: '', dest })
  await verifyInstaller(dest, latest)
  return dest
}

export const useUpdateStore = defineStore('update', () => {
  const hasUpdate = ref(false)
  const force = ref(false)
  const latest = ref<LatestRelease | null>(null)
  const downloading = ref(false)
  const downloaded = ref('')
  const installing = ref(false)
  const error = ref('')

  const readyToInstall = computed(() => hasUpdate.value && !force.value && downloaded.value !== '')
  const versionLabel = computed(() => versionLabelOf(latest.value))
  const notes = computed(() => notesOf(latest.value))

  // The one installer download in flight; later callers get its result.
  let inflight: Promise<string> | null = null

  function autoDownload(): Promise<string> {
    if (downloaded.value) return Promise.resolve(downloaded.value)
    if (inflight) return inflight
    const release = latest.value
    if (!release || !release.download_url) return Promise.resolve('')
    downloading.value = true
    error.value = ''
    const run = (async () => {
      await null // the in-flight mark below is set before anything can finish
      try {
        const dest = await fetchInstaller(release)
        downloaded.value = dest
        return dest
      } catch (e) {
        error.value = errorMessage(e, String(e))
        return ''
      } finally {
        downloading.value = false
        inflight = null
      }
    })()
    inflight = run
    return run
  }

  async function check(): Promise<void> {
    try {
      const result = readCheckAnswer(await requestCheck(await buildPlatform()))
      if (result.kind !== 'update') {
        hasUpdate.value = false
        return
      }
      hasUpdate.value = true
      force.value = result.force
      latest.value = result.latest
      void autoDownload()
    } catch {
      /* the automatic check is silent; the store stays as it was */
    }
  }

  async function install(): Promise<void> {
    const path = downloaded.value || (await autoDownload())
    if (!path) throw new Error(error.value || INSTALL_FALLBACK_ERROR)
    installing.value = true
    try {
      await runInstaller(path)
    } catch (e) {
      installing.value = false
      throw new Error(errorMessage(e, String(e)))
    }
  }

  return {
    hasUpdate,
    force,
    latest,
    downloading,
    downloaded,
    installing,
    error,
    readyToInstall,
    versionLabel,
    notes,
    check,
    autoDownload,
    install,
  }
})
