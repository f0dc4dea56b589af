// The video-to-text run: the items of one list worked by two workers that each take the next
// item in list order. Every run is tied to a claim on the list: once the claim ends (the list
// was cleared or a new run started), its workers take no new item and none of its results,
// progress texts or counts reach the screen.

import { errorMessage } from '@/shell/api'

export type ItemStatus = 'pending' | 'running' | 'success' | 'failed'

export interface ExtractItem {
  url: string
  status: ItemStatus
  progress: string
  transcript: string
  error: string
}

export const EXTRACT_WORKERS = 2

export function pendingItem(url: string): ExtractItem {
  return { url, status: 'pending', progress: '', transcript: '', error: '' }
}

/** Turns one item's link into its transcript; progress texts go to `progress`. Throws to fail the item. */
export type ExtractWork = (item: ExtractItem, progress: (text: string) => void) => Promise<string>

export interface ExtractCounts {
  succeeded: number
  failed: number
}

/** Ownership of the list: each run takes a new token; clearing the list takes one too. */
export class RunClaim {
  private token = 0

  /** Starts a new claim (ending any earlier one) and answers the test of whether it still holds. */
  take(): () => boolean {
    const mine = ++this.token
    return () => this.token === mine
  }

  /** Ends the current claim without starting a run. */
  end(): void {
    this.token++
  }
}

/**
 * Works the items with at most `workers` in flight, in list order. Resolves with the counts of
 * the list when the run still holds its claim at the end, or null when it was superseded.
 */
export async function runExtraction(
  items: ExtractItem[],
  work: ExtractWork,
  holds: () => boolean,
  workers = EXTRACT_WORKERS,
): Promise<ExtractCounts | null> {
  let next = 0
  const worker = async (): Promise<void> => {
    while (holds() && next < items.length) {
      const item = items[next++]
      item.status = 'running'
      item.progress = '正在解析链接…'
      item.error = ''
      try {
        const text = await work(item, (p) => {
          if (holds()) item.progress = p
        })
        if (!holds()) return
        if (String(text ?? '').trim() === '') {
          item.status = 'failed'
          item.error = '没有识别到文本（可能无人声）'
        } else {
          item.transcript = text
          item.status = 'success'
        }
      } catch (e) {
        if (!holds()) return
        item.status = 'failed'
        item.error = errorMessage(e) || '提取失败'
      } finally {
        if (holds()) item.progress = ''
      }
    }
  }
  const count = Math.max(1, Math.min(workers, items.length))
  await Promise.all(Array.from({ length: count }, worker))
  if (!holds()) return null
  return {
    succeeded: items.filter((i) => i.status === 'success').length,
    failed: items.filter((i) => i.status === 'failed').length,
  }
}

/** The closing notice of a run. */
export function extractionReport(c: ExtractCounts): { kind: 'success' | 'error'; text: string } {
  if (c.succeeded > 0) {
    return { kind: 'success', text: `提取完成：${c.succeeded} 条${c.failed > 0 ? `，失败 ${c.failed} 条` : ''}` }
  }
  return { kind: 'error', text: `提取失败 ${c.failed} 条` }
}
