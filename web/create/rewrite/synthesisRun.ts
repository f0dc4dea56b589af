// One synthesis run of the rewrite page as a job of the page key: the pipeline, its messages and
// the automatic save of the finished video all belong to the run, so a run that ends while the
// page is closed is still announced and saved, and a page opened later shows its outcome.

import { reactive } from 'vue'
import { ElMessage } from 'element-plus'
import { downloadUrlToFolder, errorMessage } from '@/shell/api'
import { jobFor, type JobContext, type JobEntry } from '@/create/common/jobRegistry'
import { resultLink } from '@/create/common/resultLink'
import { failureText, runSynthesis, type SynthesisInput } from './synthesis'

export const SYNTH_PAGE = 'video-rewrite'

/** The finished video of a run and the state of its save (reactive: pages bind to it). */
export interface RunOutcome {
  url: string
  /** The name the video is saved under ("<stem>-合成.mp4"). */
  fileName: string
  /** True while the automatic save runs. */
  autoSaving: boolean
  /** Where the video was saved; empty until a save succeeded. */
  savedPath: string
  /** Set when the automatic save failed: "下载成片" retries it. */
  saveWarning: string
}

export type SynthesisResult = { status: 'running' | 'success' | 'failed'; video_url: string; error: string }

/** What a page shows for a run: running, its finished video, or its failure. */
export function resultOf(job: JobEntry<RunOutcome> | undefined): SynthesisResult | null {
  if (!job) return null
  const s = job.state
  if (s.busy) return { status: 'running', video_url: '', error: '' }
  if (s.failed) return { status: 'failed', video_url: '', error: failureText(s.error) }
  return { status: 'success', video_url: s.result?.url ?? '', error: '' }
}

/** The last run kept by the registry (running or finished), if any. */
export function lastRun(): JobEntry<RunOutcome> | undefined {
  return jobFor<RunOutcome>(SYNTH_PAGE)
}

// Saves in flight, per outcome: a second request while one runs joins it instead of downloading
// the video a second time.
const saving = new WeakMap<RunOutcome, Promise<string | undefined>>()

/**
 * Downloads the finished video into the "合成后" download subfolder under a free name (an earlier
 * file is never replaced) and marks the outcome saved. Nothing when no place was chosen.
 */
export function saveOutcome(outcome: RunOutcome): Promise<string | undefined> {
  const inflight = saving.get(outcome)
  if (inflight) return inflight
  const work = (async () => {
    const url = resultLink(outcome.url)
    if (!url) throw new Error('成片地址无效')
    const path = await downloadUrlToFolder(url, outcome.fileName, 'output')
    if (path) {
      outcome.savedPath = path
      outcome.saveWarning = ''
    }
    return path
  })()
  saving.set(outcome, work)
  const done = () => {
    if (saving.get(outcome) === work) saving.delete(outcome)
  }
  work.then(done, done)
  return work
}

async function autoSave(outcome: RunOutcome): Promise<void> {
  outcome.autoSaving = true
  try {
    const path = await saveOutcome(outcome)
    if (path) ElMessage.success('已存到「合成后」，成片库里随时可取。')
  } catch (e) {
    console.error('[VideoRewrite] 自动保存失败', e)
    outcome.saveWarning = `自动保存失败：${errorMessage(e, String(e))}，可点「下载成片」重试`
    ElMessage.warning(outcome.saveWarning)
  } finally {
    outcome.autoSaving = false
  }
}

/**
 * The work of one run: the pipeline with the inputs taken at its start, then "合成完成" and the
 * automatic save (started, not awaited: the run's outcome shows while the save goes on).
 */
export function synthesisWork(
  input: Omit<SynthesisInput, 'onProgress' | 'signal'>,
  fileName: string,
): (ctx: JobContext) => Promise<RunOutcome> {
  return async ({ progress, signal }) => {
    let url: string
    try {
      url = await runSynthesis({ ...input, onProgress: progress, signal })
    } catch (e) {
      ElMessage.error(failureText(e))
      throw e
    }
    const outcome = reactive<RunOutcome>({ url, fileName, autoSaving: false, savedPath: '', saveWarning: '' })
    ElMessage.success('合成完成')
    void autoSave(outcome)
    return outcome
  }
}
