// The shared side of the picture and video generation pages: readiness, the page's one job
// (attached again when the page is mounted while it runs), the pending entry that lets a job
// survive a reload, history records, batch runs with their stop rule, and the mode-bar and
// history refresh after each job.

import { onMounted, reactive, ref, type Ref } from 'vue'
import { ElMessage } from 'element-plus'
import { errorMessage } from '@/shell/api'
import { usePageJob, type JobContext } from '@/create/common/jobRegistry'
import { MAX_RESULT_IMAGES, resultLink, resultLinks, resultOfKind } from '@/create/common/resultLink'
import { isAiReady, warnMissingKey } from '@/create/keys/readiness'
import { HISTORY_NOT_SAVED, addGenRecord, clearPendingTask, loadPendingTask, resumeGenTask, savePendingTask } from '@/create/history/genHistory'
import { batchReport, runBatch } from './batch'
import { batchLines, summaryOf } from './text'
import { proxyReady, type ReadinessQuery } from './access'

export type ResultKind = 'video' | 'images'
export type GenResult = string | string[]

export interface RecordFields {
  summary: string
  params: Record<string, unknown>
}

/** The page's shown result and error; shared by every mount of the page while its job runs. */
export interface GenView {
  result: GenResult | undefined
  error: string
  batchRunning: boolean
  stop: boolean
}

const views = new Map<string, GenView>()

type Notice = { kind: 'success' | 'error'; text: string } | null

export interface GenPageOptions {
  pageKey: string
  resultKind: ResultKind
  /** Busy-line text while a stored job is fetched back. */
  resumeText: string
  /** Success notice of a fetched-back job. */
  resumeSuccess: string
  /** History fields of a fetched-back job's result (from the form as it stands). */
  resumeRecord: () => RecordFields
}

/** Only http/https links count as a result. */
function checkedResult(kind: ResultKind, value: GenResult): GenResult {
  return resultOfKind(kind, resultLinks(value, MAX_RESULT_IMAGES), resultLink(value))
}

export function useGenPage(opts: GenPageOptions) {
  const { pageKey, resultKind } = opts
  const job = usePageJob<Notice>(pageKey)
  let view = views.get(pageKey)
  if (!job.attached.value || !view) {
    view = reactive<GenView>({ result: undefined, error: '', batchRunning: false, stop: false })
    views.set(pageKey, view)
  }
  const v = view
  // The page's frame (mode bar and history), bound with ref="frame".
  const frame = ref<{ refresh?: () => void; refreshHistory?: () => void } | null>(null)
  const { busy, progress } = job

  job.onFinish((outcome) => {
    frame.value?.refresh?.()
    frame.value?.refreshHistory?.()
    const notice = outcome.ok ? outcome.value : null
    if (notice) ElMessage[notice.kind](notice.text)
  })

  /** Records a result; a storage that cannot take it is reported once per job (`job.warned`). */
  function record(fields: RecordFields, result: GenResult, job: { warned: boolean }): void {
    const stored = addGenRecord({
      page: pageKey,
      kind: resultKind,
      summary: fields.summary,
      ...(resultKind === 'video' ? { url: result as string } : { urls: result as string[] }),
      params: fields.params,
    })
    if (stored || job.warned) return
    job.warned = true
    ElMessage.warning(HISTORY_NOT_SAVED)
  }

  /** The not-ready warning (and the settings on their model section); answers false when not ready. */
  function requireReady(): boolean {
    if (isAiReady()) return true
    warnMissingKey()
    return false
  }

  function jobContext(ctx: JobContext) {
    return {
      progress: (text: string) => ctx.progress(text),
      onTask: (taskId: string) => savePendingTask(pageKey, taskId, resultKind),
    }
  }

  type Work = (c: ReturnType<typeof jobContext>) => Promise<GenResult>

  /**
   * Starts one job (output cleared): the work, its result shown and recorded with the fields
   * read once it is there, or its failure text shown; the pending entry cleared either way.
   */
  function startOne(o: {
    firstProgress: string
    work: (ctx: JobContext) => Promise<GenResult>
    fields: () => RecordFields
    successText: (r: GenResult) => string
    failure: (e: unknown) => string
  }): void {
    v.result = undefined
    v.error = ''
    job.start(async (ctx) => {
      ctx.progress(o.firstProgress)
      try {
        const result = checkedResult(resultKind, await o.work(ctx))
        v.result = result
        record(o.fields(), result, { warned: false })
        return { kind: 'success', text: o.successText(result) }
      } catch (e) {
        v.error = o.failure(e)
        return null
      } finally {
        clearPendingTask(pageKey)
      }
    })
  }

  /**
   * One job: readiness check, then (busy) the work, the result shown and recorded, the pending
   * entry cleared. `fields` is taken when the job starts, so edits meanwhile do not change it.
   */
  async function runSingle(o: {
    readiness: ReadinessQuery
    firstProgress: string
    work: Work
    fields: RecordFields
    successText: (r: GenResult) => string
    failText: string
  }): Promise<void> {
    if (busy.value) return
    if (!(await proxyReady(o.readiness))) return
    if (busy.value) return
    startOne({
      firstProgress: o.firstProgress,
      work: (ctx) => o.work(jobContext(ctx)),
      fields: () => o.fields,
      successText: o.successText,
      failure: (e) => errorMessage(e) || o.failText,
    })
  }

  /** A batch: one job per line, one after another, until done or stopped. */
  async function runLines(o: {
    lines: string[]
    readiness: ReadinessQuery
    work: (line: string, c: ReturnType<typeof jobContext>) => Promise<GenResult>
    fields: (line: string) => RecordFields
    failText: string
    successTail: string
  }): Promise<void> {
    if (busy.value) return
    if (!(await proxyReady({ ...o.readiness, count: o.lines.length }))) return
    if (busy.value) return
    v.batchRunning = true
    v.stop = false
    v.result = undefined
    v.error = ''
    job.start(async (ctx) => {
      const recorded = { warned: false }
      try {
        const outcome = await runBatch(o.lines, {
          stopRequested: () => v.stop,
          failureText: o.failText,
          run: (line, _i, label) => {
            ctx.progress(`${label} · 提交生成任务…`)
            const c = jobContext(ctx)
            return o
              .work(line, { ...c, progress: (t) => ctx.progress(`${label} · ${t}`) })
              .then((r) => checkedResult(resultKind, r))
          },
          onSuccess: (result, line) => {
            v.result = result
            record(o.fields(line), result, recorded)
          },
          onItemEnd: () => clearPendingTask(pageKey),
        })
        const report = batchReport(outcome, o.successTail)
        if (report.errorLine) v.error = report.errorLine
        return { kind: report.kind, text: report.text }
      } finally {
        v.batchRunning = false
        v.stop = false
      }
    })
  }

  /**
   * A prompt page's run: with the batch switch on, one job per line of the prompt (none without a
   * line); else one job for the prompt as typed. History records carry the line's summary.
   */
  async function runPrompt(o: {
    prompt: string
    batch: boolean
    readiness: ReadinessQuery
    work: (prompt: string, c: ReturnType<typeof jobContext>) => Promise<GenResult>
    params: (prompt: string) => Record<string, unknown>
    successText: (r: GenResult) => string
    successTail: string
  }): Promise<void> {
    const fields = (p: string): RecordFields => ({ summary: summaryOf(p), params: o.params(p) })
    if (o.batch) {
      const lines = batchLines(o.prompt)
      if (!lines.length) return void ElMessage.warning('请每行填写一条提示词')
      return runLines({ lines, readiness: o.readiness, work: o.work, fields, failText: '生成失败', successTail: o.successTail })
    }
    const text = o.prompt
    return runSingle({
      readiness: o.readiness,
      firstProgress: '提交生成任务…',
      work: (c) => o.work(text, c),
      fields: fields(text),
      successText: o.successText,
      failText: '生成失败',
    })
  }

  function stopBatch(): void {
    if (v.batchRunning) v.stop = true
  }

  /** Fetches back a job that a closed or reloaded page left running. */
  function resumePending(): void {
    if (job.attached.value || busy.value) return
    const pending = loadPendingTask(pageKey)
    if (!pending) return
    startOne({
      firstProgress: opts.resumeText,
      work: (ctx) => resumeGenTask({ taskId: pending.taskId, kind: resultKind, mode: pending.mode, onProgress: (t: string) => ctx.progress(t) }),
      fields: opts.resumeRecord,
      successText: () => opts.resumeSuccess,
      failure: (e) => `上次任务：${errorMessage(e) || '未能取回'}`,
    })
  }

  onMounted(resumePending)

  /** A new source file: result and error are cleared (not while a job runs). */
  function clearOutput(): void {
    if (busy.value) return
    v.result = undefined
    v.error = ''
  }

  /** The picker's handler for a source file kept in `field`: the file taken, the output cleared. */
  function pickInto(field: Ref<string>): (path: string) => void {
    return (path) => {
      field.value = path
      clearOutput()
    }
  }

  return {
    view: v,
    busy,
    progress,
    frame,
    requireReady,
    runSingle,
    runPrompt,
    stopBatch,
    clearOutput,
    pickInto,
  }
}

export type GenPage = ReturnType<typeof useGenPage>

/** Resets the shared page views (tests). */
export function resetGenViews(): void {
  views.clear()
}
