// The source of the rewrite and broadcast pages: a topic or an item named in the route query.
import type { LocationQuery } from 'vue-router'
import { hsApi, routeId } from './hsApi'

export type SourceType = 'TOPIC' | 'CONTENT'

/** The session-storage key the video rewrite page reads a handed-over script from. */
export const SCRIPT_PREFILL_KEY = 'dh_script_prefill'

/** `sourceType` ("TOPIC" unless "CONTENT") and `sourceId` (0 = no source, also for a non-integer). */
export function sourceOfQuery(query: LocationQuery): { type: SourceType; id: number } {
  const type = query.sourceType === 'CONTENT' ? 'CONTENT' : 'TOPIC'
  return { type, id: routeId(query.sourceId) ?? 0 }
}

/** A topic's name or an item's title; "（来源已不存在）" when it cannot be read. */
export async function sourceTitleOf(type: SourceType, id: number): Promise<string> {
  try {
    if (type === 'TOPIC') return (await hsApi.topic(id)).topic?.topic_name ?? ''
    return (await hsApi.content(id)).content?.title ?? ''
  } catch {
    return '（来源已不存在）'
  }
}

/** The source line's title: "加载中…" until it is read, "（无标题）" for a source without one. */
export function sourceTitleText(title: string, known: boolean): string {
  if (title) return title
  return known ? '（无标题）' : '加载中…'
}
