// The one poller of the interface: waits for something that finishes later (a job, a task) by
// asking again at a fixed pace until it answers "done", an error ends it, the deadline passes or
// the caller cancels.
//
//   const output = await poll({
//     interval: 3000,                       // between checks (and before the first, unless firstDelay)
//     deadline: 12 * 60_000,                // ms of run time from the start of the poll (see runTime)
//     onError: retryAll,                    // which failed checks end the poll, which count as running
//     timeoutError: () => new Error('…超时'),
//     signal,                               // AbortSignal: cancels the wait (also on unmount, see unmountSignal)
//     check: async () => (finished ? { done: true, value } : { done: false }),
//   })
//
// Only setTimeout and performance.now are used, so Vitest's fake timers drive it (and their
// setSystemTime moves the wall clock alone, as a suspend of the computer does).

import { getCurrentInstance, onBeforeUnmount } from 'vue'

export type PollStep<T> = { done: true; value: T } | { done: false }

/** What a failed check means: "fail" ends the poll with that error, "retry" counts as still running. */
export type PollErrorPolicy = (error: unknown) => 'fail' | 'retry'

export interface PollOptions<T> {
  /** One look at the state; throws when the look itself failed (the policy decides what that means). */
  check: (signal: AbortSignal) => Promise<PollStep<T>>
  /** Pause between two checks, in ms. */
  interval: number
  /** Pause before the first check, in ms (default: `interval`). */
  firstDelay?: number
  /** Run time allowed from the start of the poll, in ms (see runTime); none = no limit. */
  deadline?: number
  /** The error of a poll whose deadline has passed. */
  timeoutError?: () => unknown
  /** Explicit per caller: which errors end the poll and which count as still running. */
  onError: PollErrorPolicy
  signal?: AbortSignal
}

/** The error a cancelled poll (or wait) rejects with. */
export class PollAborted extends Error {
  constructor() {
    super('已取消')
    this.name = 'AbortError'
  }
}

export function isAbortError(e: unknown): boolean {
  return e instanceof PollAborted || (e instanceof Error && e.name === 'AbortError')
}

/** A pause that ends early, with PollAborted, when the signal fires. */
export function pause(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(new PollAborted())
      return
    }
    const onAbort = () => {
      clearTimeout(timer)
      reject(new PollAborted())
    }
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort)
      resolve()
    }, Math.max(0, ms))
    signal?.addEventListener('abort', onAbort, { once: true })
  })
}

/** The numeric `status` of a failure (an ApiError's HTTP status), undefined when it has none. */
export function statusOf(e: unknown): number | undefined {
  const s = e && typeof e === 'object' ? (e as { status?: unknown }).status : undefined
  return typeof s === 'number' ? s : undefined
}

/** Every failed check counts as still running (the job ends only by its state or the deadline). */
export const retryAll: PollErrorPolicy = () => 'retry'

/** Every failed check ends the poll with its error. */
export const failAll: PollErrorPolicy = () => 'fail'

/**
 * An answer with a client-error status (400–499) ends the poll, except 408 (timeout) and 429
 * (rate limit), which say nothing about the job and count as still running, as do transport
 * failures (status 0 or none) and server errors (5xx).
 */
export const failOnClientError: PollErrorPolicy = (e) => {
  const s = statusOf(e)
  if (s === undefined || s < 400 || s > 499) return 'retry'
  return s === 408 || s === 429 ? 'retry' : 'fail'
}

/**
 * The clock deadlines are counted on: milliseconds the program has run (a monotonic clock). The
 * wall clock is no measure of a wait: it is set by hand or by the network, and it jumps ahead by
 * the whole sleep when the computer wakes, which would time out at its next look a job that kept
 * running on the server all along.
 */
export function runTime(): number {
  return performance.now()
}

export async function poll<T>(opts: PollOptions<T>): Promise<T> {
  const { signal } = opts
  const started = runTime()
  const end = opts.deadline === undefined ? Infinity : started + opts.deadline
  let wait = opts.firstDelay ?? opts.interval
  for (;;) {
    await pause(wait, signal)
    wait = opts.interval
    const asked = runTime()
    let step: PollStep<T> | undefined
    try {
      step = await opts.check(signal ?? new AbortController().signal)
    } catch (e) {
      if (signal?.aborted) throw new PollAborted()
      if (opts.onError(e) === 'fail') throw e
    }
    if (signal?.aborted) throw new PollAborted()
    if (step?.done) return step.value
    // The deadline is tested after the state, so a job that finishes on the last look still counts;
    // and against the time the look was sent: a look sent before the deadline whose answer came
    // after it is followed by one more, so a job fails only on an answer asked past its deadline.
    if (asked > end) throw opts.timeoutError ? opts.timeoutError() : new Error('timed out')
  }
}

/**
 * An AbortSignal that fires when the calling component unmounts (call it in setup). Outside a
 * component it never fires.
 */
export function unmountSignal(): AbortSignal {
  const ctrl = new AbortController()
  if (getCurrentInstance()) onBeforeUnmount(() => ctrl.abort())
  return ctrl.signal
}

/** Runs a page's follow-up step while the page is shown (see pageFollowUps). */
export type FollowUp = (step: () => unknown) => Promise<void>

/**
 * The follow-ups of work a page started that may outlive it (an import, a delete, a generation, a
 * job): the work reports its own outcome wherever the user is, but what it then does to its page
 * (reads a list again, opens the record it made) runs only while the page is shown. Once the page
 * is gone the step does not run at all, so a failure of it can never show on the page the user
 * went to. Call it in setup; outside a component the steps always run.
 *
 *   const followUp = pageFollowUps()
 *   await importItem(...); ElMessage.success('已导入'); void followUp(() => loadPage(1))
 */
export function pageFollowUps(): FollowUp {
  const gone = unmountSignal()
  return async (step) => {
    if (gone.aborted) return
    await step()
  }
}
