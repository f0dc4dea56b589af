// The history list of a hotspot page's side drawer (rewrite tasks, broadcast records): read on
// mount and after each run. The drawer tells a list still loading, a list that could not be read
// and an empty one apart; a failed reload keeps the entries read before.
import { ref, type Ref } from 'vue'
import { errorMessage } from '@/shell/api'
import { createLatest } from '@/create/common/latest'

export interface HistoryList<T> {
  items: Ref<T[]>
  /** A read is running. */
  loading: Ref<boolean>
  /** The text of the last failed read ("" after a success). */
  error: Ref<string>
  /** Reads the list again; only the newest read counts. */
  load(): Promise<void>
  /** Drops the running read (its answer is ignored). */
  cancel(): void
}

export function useHistoryList<T>(read: () => Promise<{ items: T[] }>): HistoryList<T> {
  const items = ref<T[]>([]) as Ref<T[]>
  const loading = ref(false)
  const error = ref('')
  const latest = createLatest()
  async function load(): Promise<void> {
    loading.value = true
    try {
      const got = await latest.run(() => read())
      if (!got.current) return
      items.value = got.value.items
      error.value = ''
      loading.value = false
    } catch (e) {
      error.value = errorMessage(e, '加载失败')
      loading.value = false
    }
  }
  function cancel(): void {
    latest.cancel()
    loading.value = false
  }
  return { items, loading, error, load, cancel }
}
