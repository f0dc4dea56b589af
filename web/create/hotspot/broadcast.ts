// Rules of the spoken-news page that do not need the page: the script task, the length check of
// the anchor video, and what opening a record from the history means for an unfinished run.

import type { SourceType } from './source'

/** The body of the script task: a news-style text meant to be read aloud by a digital human. */
export function scriptTaskBody(type: SourceType, id: number): Record<string, unknown> {
  return {
    source_type: type,
    source_id: id,
    rewrite_mode: 'ORIGINAL_TOPIC',
    target_format: 'NEWS_BROADCAST',
    tone: '专业、可信、口语化',
    custom_requirement: '面向数字人配音，正文只保留要念出来的文字。',
  }
}

/**
 * The warning shown when the anchor video is shorter than 0.9 × the script's reading time
 * (4 characters a second); empty when the duration is unknown, the script empty or long enough.
 */
export function lengthWarning(script: string, duration: number | null | undefined): string {
  const text = script.trim()
  if (!text || typeof duration !== 'number' || !Number.isFinite(duration)) return ''
  const estimate = [...text].length / 4
  if (duration >= 0.9 * estimate) return ''
  return `出镜视频 ${duration.toFixed(0)} 秒，而这段稿子念完约需 ${estimate.toFixed(0)} 秒——短于配音时长时成片可能被截断，建议换一段更长的出镜素材，或把稿子改短。`
}

export const STALE_RUN_TEXT = '合成在完成前被中断，请重新生成'

/**
 * What to do with a record opened from the history: "resume" the lip-sync wait of a run that got
 * as far as submitting it, mark an earlier cut-off run "stale", or just "show" a finished one.
 */
export function broadcastOutcome(record: any): 'resume' | 'stale' | 'show' {
  const status = record?.status
  if (status === 'SUCCESS' || status === 'FAILED') return 'show'
  if (activeRuns.has(record?.id)) return 'show'
  if (record?.stage === 'retalking' && record?.task_ref) return 'resume'
  return 'stale'
}

/**
 * Records whose run is going on in this window right now (also after the page was left and
 * opened again): opening one of them from the history must neither resume nor fail it.
 */
export const activeRuns = new Set<unknown>()
