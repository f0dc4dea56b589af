// The batch run of the text pages: one job per line, one after another, until the lines are
// done or a stop was asked for (the running item always ends normally).

import { errorMessage } from '@/shell/api'

export interface BatchHooks<T> {
  /** Runs one item; `label` is "批量 <i>/<n>". */
  run: (line: string, index: number, label: string) => Promise<T>
  /** Called with each item's result. */
  onSuccess: (result: T, line: string, index: number) => void
  /** Called after each item, successful or not. */
  onItemEnd?: (index: number) => void
  /** Read before each item: true ends the batch there. */
  stopRequested: () => boolean
  /** Default text of a failed item. */
  failureText?: string
}

export interface BatchOutcome {
  succeeded: number
  failures: string[]
  stopped: boolean
}

export function batchLabel(index: number, total: number): string {
  return `批量 ${index}/${total}`
}

export async function runBatch<T>(lines: readonly string[], hooks: BatchHooks<T>): Promise<BatchOutcome> {
  let succeeded = 0
  const failures: string[] = []
  const n = lines.length
  for (let i = 0; i < n; i++) {
    if (hooks.stopRequested()) break
    const index = i + 1
    try {
      const result = await hooks.run(lines[i], index, batchLabel(index, n))
      hooks.onSuccess(result, lines[i], index)
      succeeded++
    } catch (e) {
      failures.push(`第 ${index} 条：${errorMessage(e) || hooks.failureText || '生成失败'}`)
    } finally {
      hooks.onItemEnd?.(index)
    }
  }
  return { succeeded, failures, stopped: hooks.stopRequested() }
}

export interface BatchReport {
  kind: 'success' | 'error'
  text: string
  /** The error line: the failures joined by "；", or "" without failures. */
  errorLine: string
}

/** The closing notice of a batch; `tail` is appended to a success ("，成片见下方「最近生成」，请及时保存"). */
export function batchReport(outcome: BatchOutcome, tail: string): BatchReport {
  const m = outcome.failures.length
  let text = `批量${outcome.stopped ? '已停止' : '完成'}：成功 ${outcome.succeeded} 条`
  if (m > 0) text += `，失败 ${m} 条`
  const errorLine = outcome.failures.join('；')
  return outcome.succeeded > 0 ? { kind: 'success', text: text + tail, errorLine } : { kind: 'error', text, errorLine }
}
