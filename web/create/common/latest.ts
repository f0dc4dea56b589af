// Latest answer wins: for loads started by a change (a selection, a typed filter), only the
// answer of the most recent load is used. An older load still running when a newer one starts
// is aborted (through its signal) and its answer, or its failure, is dropped.
//
//   const latest = createLatest()
//   watch(selected, async (id) => {
//     const got = await latest.run((signal) => loadDetails(id, signal))
//     if (got.current) details.value = got.value
//   })

export type LatestOutcome<T> = { current: true; value: T } | { current: false }

export interface Latest {
  /** Runs a load; resolves { current: true, value } when no newer load started meanwhile. A
   *  failure of the current load is thrown; a failure of a superseded one is dropped. */
  run<T>(load: (signal: AbortSignal) => Promise<T>): Promise<LatestOutcome<T>>
  /** Makes every running load stale (e.g. on unmount). */
  cancel(): void
}

export function createLatest(): Latest {
  let seq = 0
  let ctrl: AbortController | undefined
  return {
    async run<T>(load: (signal: AbortSignal) => Promise<T>): Promise<LatestOutcome<T>> {
      ctrl?.abort()
      const mine = new AbortController()
      ctrl = mine
      const id = ++seq
      try {
        const value = await load(mine.signal)
        return id === seq ? { current: true, value } : { current: false }
      } catch (e) {
        if (id !== seq) return { current: false }
        throw e
      }
    },
    cancel() {
      seq++
      ctrl?.abort()
      ctrl = undefined
    },
  }
}
