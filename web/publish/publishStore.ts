// The publish run: busy flag and log of the current run. It lives in a store rather than in the
// page, so leaving the page during a run and coming back shows the run still busy with its
// whole log; the progress events are followed from the start of a run until its end.

import { defineStore } from 'pinia'
import { ref } from 'vue'
import { ElMessage } from 'element-plus'
import { errorMessage } from '@/shell/api'
import { invoke, listen, type UnlistenFn } from '@/shell/native'

export interface PublishProgress {
  message: string
  done: boolean
  ok: boolean
}

export interface PublishArgs {
  platform: string
  platformName: string
  files: string[]
  title: string
  body: string
  tags: string[]
  aiLabel: boolean
  autoSubmit: boolean
}

export const usePublishStore = defineStore('publish-run', () => {
  const publishing = ref(false)
  const log = ref<string[]>([])
  let unlisten: UnlistenFn | undefined
  let listening: Promise<void> | undefined

  function onProgress(p: PublishProgress): void {
    if (!p || typeof p !== 'object') return
    if (p.message) log.value.push(String(p.message))
    if (p.done) {
      publishing.value = false
      if (p.ok) ElMessage.success(p.message || '已完成')
      else ElMessage.error(p.message || '发布失败')
    }
  }

  /** Follows publish-progress (once); a shell without events leaves the log to the call's answer. */
  function follow(): Promise<void> {
    listening ??= listen<PublishProgress>('publish-progress', (e) => onProgress(e.payload))
      .then((stop) => {
        unlisten = stop
      })
      .catch(() => {
        listening = undefined
      })
    return listening
  }

  function stopFollowing(): void {
    unlisten?.()
    unlisten = undefined
    listening = undefined
  }

  async function publish(args: PublishArgs): Promise<void> {
    if (publishing.value) return
    publishing.value = true
    log.value = [`准备发布到${args.platformName}…`]
    await follow()
    try {
      await invoke('platform_publish', {
        platform: args.platform,
        files: args.files,
        title: args.title,
        body: args.body,
        tags: args.tags,
        aiLabel: args.aiLabel,
        autoSubmit: args.autoSubmit,
      })
      // Without the progress events (a shell that cannot deliver them) the answer ends the run.
      if (!unlisten) publishing.value = false
    } catch (e) {
      publishing.value = false
      ElMessage.error(errorMessage(e, '发布失败'))
    } finally {
      // The final event comes before the call's answer; nothing of this run follows.
      if (!publishing.value) stopFollowing()
    }
  }

  return { publishing, log, publish, onProgress }
})
