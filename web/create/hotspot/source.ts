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
    if (type === 'TOPIC') {
      const detail = await hsApi.topic(id)
      return String(detail?.topic?.topic_name ?? detail?.topic_name ?? '')
    }
    const detail = await hsApi.content(id)
    return String(detail?.content?.title ?? detail?.title ?? '')
  } catch {
    return '（来源已不存在）'
  }
}
