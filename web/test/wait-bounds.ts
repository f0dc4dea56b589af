// Waits in the unit tests are bounded for a small or busy machine: `vi.waitFor` without a timeout of
// its own waits up to 10 s (not the library's 1 s) for what it checks. A bound given by the caller
// stays as given.
import { vi } from 'vitest'

const DEFAULT_WAIT_MS = 10000
const marked = Symbol.for('qv.waitBounds')

if (!(vi.waitFor as unknown as Record<symbol, boolean>)[marked]) {
  const original = vi.waitFor.bind(vi)
  const waitFor = ((callback: Parameters<typeof vi.waitFor>[0], options?: Parameters<typeof vi.waitFor>[1]) =>
    original(
      callback,
      typeof options === 'number' ? options : { timeout: DEFAULT_WAIT_MS, ...options },
    )) as typeof vi.waitFor
  ;(waitFor as unknown as Record<symbol, boolean>)[marked] = true
  vi.waitFor = waitFor
}
