// The state and run of the two pages that share the backend's watermark endpoints (watermark
// removal and the media toolbox): limits, the chosen file, the job run (presign, PUT, start,
// poll) as the page's running job, the result, the error and the recent jobs.

import { computed, onMounted, ref } from 'vue'
import { ElMessage } from 'element-plus'
import { backend, errorMessage } from '@/shell/api'
import { usePageJob } from '@/create/common/jobRegistry'
import {
  MEDIA_API,
  MEDIA_QUOTA_CUTS,
  MIB,
  emptyMediaLimits,
  fileNameOf,
  loadRecentMediaJobs,
  localUrl,
  minutesOf,
  readMediaLimits,
  saveResult,
  sizeOf,
  startServerJob,
  uploadSource,
  waitMediaJob,
  type MediaJob,
  type MediaLimits,
  type PickedFile,
} from './jobFlow'
import { pickFile } from '@/create/common/dialogs'

export interface MediaRunTexts {
  uploading: string
  submitting: string
  processing: string
  failed: string
}

export interface MediaRun {
  /** The start body, built when the run begins (after the upload). */
  body: (file: PickedFile, progress: (t: string) => void) => Promise<unknown>
  texts: MediaRunTexts
}

const PICK_TYPES = ['mp4', 'mov', 'm4v']

export interface MediaPageTexts {
  tooLong: (minutes: number, max: number) => string
  succeeded: string
}

export function useMediaJobPage(pageKey: string, pageTexts: MediaPageTexts) {
  const limits = ref<MediaLimits>(emptyMediaLimits())
  const path = ref('')
  const fileName = ref('')
  const fileUrl = ref('')
  const size = ref(0)
  const duration = ref(0)
  const recent = ref<MediaJob[]>([])
  // Why the recent jobs could not be loaded ("" after a load that worked).
  const recentError = ref('')
  const result = ref<MediaJob | null>(null)
  const error = ref('')
  const job = usePageJob<MediaJob>(pageKey)

  const busy = computed(() => job.busy.value)
  const progress = computed(() => job.progress.value)
  const minutes = computed(() => minutesOf(duration.value))
  const tooLong = computed(() =>
    duration.value > 0 && minutes.value > limits.value.max_minutes ? pageTexts.tooLong(minutes.value, limits.value.max_minutes) : '',
  )
  const sizeError = computed(() =>
    path.value && size.value > limits.value.max_mb * MIB ? `文件超过 ${limits.value.max_mb}MB 上限` : '',
  )
  const canStart = computed(
    () => !busy.value && limits.value.enabled && !!path.value && duration.value > 0 && !tooLong.value,
  )

  async function loadLimits(): Promise<void> {
    try {
      limits.value = readMediaLimits(await backend.get(`${MEDIA_API}/quota`, undefined, { keepFirst: MEDIA_QUOTA_CUTS }))
    } catch {
      /* the previous limits stay */
    }
  }

  async function loadRecent(): Promise<void> {
    try {
      recent.value = await loadRecentMediaJobs()
      recentError.value = ''
    } catch (e) {
      // The list stays as it was; the page says that the load failed and offers a retry.
      recentError.value = errorMessage(e, '未知错误')
    }
  }

  async function choose(onReset?: () => void): Promise<void> {
    if (busy.value) return
    const chosen = await pickFile(PICK_TYPES)
    if (!chosen) return
    path.value = chosen
    fileName.value = fileNameOf(chosen)
    fileUrl.value = localUrl(chosen)
    duration.value = 0
    result.value = null
    error.value = ''
    onReset?.()
    size.value = await sizeOf(chosen)
    if (sizeError.value) ElMessage.error(sizeError.value)
  }

  function onDuration(seconds: number): void {
    duration.value = Number.isFinite(seconds) && seconds > 0 ? seconds : 0
  }

  function run(spec: MediaRun): void {
    if (!canStart.value) return
    const file: PickedFile = { path: path.value, name: fileName.value, size: size.value }
    result.value = null
    error.value = ''
    job.start(async ({ progress: report, signal }) => {
      report(spec.texts.uploading)
      const id = await uploadSource(MEDIA_API, file)
      const body = await spec.body(file, report)
      report(spec.texts.submitting)
      await startServerJob(MEDIA_API, id, body)
      report(spec.texts.processing)
      const done = await waitMediaJob(id, signal)
      if (done.status !== 'success') throw new Error(done.error || spec.texts.failed)
      return done
    })
  }

  job.onFinish((outcome) => {
    if (outcome.ok) {
      result.value = outcome.value
      ElMessage.success(pageTexts.succeeded)
    } else {
      error.value = errorMessage(outcome.error, '处理失败')
    }
    void loadLimits()
    void loadRecent()
  })

  async function save(item: MediaJob, name: string): Promise<void> {
    try {
      const saved = await saveResult(item.video_url, name, 'output')
      if (saved) ElMessage.success(`已保存到：${saved}`)
    } catch (e) {
      ElMessage.error(`保存失败：${errorMessage(e, '链接可能已过期')}`)
    }
  }

  onMounted(() => {
    void loadLimits()
    void loadRecent()
  })

  return {
    limits,
    path,
    fileName,
    fileUrl,
    size,
    duration,
    recent,
    recentError,
    loadRecent,
    result,
    error,
    busy,
    progress,
    minutes,
    tooLong,
    sizeError,
    canStart,
    choose,
    onDuration,
    run,
    save,
  }
}

export type MediaJobPage = ReturnType<typeof useMediaJobPage>
