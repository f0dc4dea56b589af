// Running jobs by page key, kept in memory for the life of the window. A page that is left while
// its job runs and mounted again attaches to that job (busy state, progress, result) instead of
// starting or resuming it a second time; the job's own code (history record, pending-entry
// cleanup) runs once, whatever happens to the pages that show it.
//
//   // in a page's setup
//   const job = usePageJob<string>('text-to-video')
//   if (!job.attached.value) { /* nothing runs for this page: maybe resume a stored job */ }
//   job.start(async ({ progress, signal }) => { … return url })
//   job.onFinish((outcome) => { … })      // only while this page instance is mounted
//   // template: job.busy / job.progress / job.result / job.error

import { computed, getCurrentInstance, onBeforeUnmount, reactive, shallowRef, watch, type ComputedRef, type ShallowRef } from 'vue'

export interface JobState<T> {
  /** True while the work runs. */
  busy: boolean
  /** The latest progress text the work reported. */
  progress: string
  /** The work's result once it succeeded. */
  result: T | undefined
  /** The work's failure once it failed. */
  error: unknown
  /** True once the work ended, either way. */
  done: boolean
  /** True when it ended by a failure. */
  failed: boolean
}

export interface JobContext {
  /** Fires when the job is cancelled. */
  signal: AbortSignal
  /** Reports a progress text (shown by every page attached to the job). */
  progress(text: string): void
}

export interface JobEntry<T> {
  readonly key: string
  /** Reactive: pages bind to it directly. */
  readonly state: JobState<T>
  /** Settles with the work (never rejects unhandled: a failure also lands in `state.error`). */
  readonly promise: Promise<T>
  cancel(): void
}

const jobs = new Map<string, JobEntry<any>>()

/** The job of a page key: a running one, or the last finished one until it is cleared. */
export function jobFor<T = unknown>(key: string): JobEntry<T> | undefined {
  return jobs.get(key)
}

/** True while a job of this page key runs. */
export function isJobRunning(key: string): boolean {
  return jobs.get(key)?.state.busy === true
}

/**
 * Starts the work as the job of the page key. A finished job of that key is replaced; a running
 * one is not (that is a caller's fault: the page is busy) and makes this throw.
 */
export function startJob<T>(key: string, work: (ctx: JobContext) => Promise<T>): JobEntry<T> {
  if (isJobRunning(key)) throw new Error(`a job is already running for ${key}`)
  const ctrl = new AbortController()
  const state = reactive({ busy: true, progress: '', result: undefined, error: undefined, done: false, failed: false }) as JobState<T>
  const ctx: JobContext = {
    signal: ctrl.signal,
    progress: (text) => {
      state.progress = text
    },
  }
  const promise = (async () => work(ctx))()
  promise.then(
    (value) => {
      state.result = value as any
      state.busy = false
      state.done = true
    },
    (e) => {
      state.error = e
      state.failed = true
      state.busy = false
      state.done = true
    },
  )
  const entry: JobEntry<T> = { key, state, promise, cancel: () => ctrl.abort() }
  jobs.set(key, entry)
  return entry
}

/** Forgets the finished job of a page key (a running one is kept). */
export function clearJob(key: string): void {
  if (!isJobRunning(key)) jobs.delete(key)
}

/** Drops every job (tests). Running work is cancelled. */
export function resetJobs(): void {
  for (const j of jobs.values()) j.cancel()
  jobs.clear()
}

export type JobOutcome<T> = { ok: true; value: T } | { ok: false; error: unknown }

export interface PageJob<T> {
  /** The job this page instance shows (attached at setup, or started by it). */
  job: ShallowRef<JobEntry<T> | undefined>
  /** True when, at setup, a job of the key was running: the page attached to it. */
  attached: ShallowRef<boolean>
  busy: ComputedRef<boolean>
  progress: ComputedRef<string>
  result: ComputedRef<T | undefined>
  error: ComputedRef<unknown>
  start(work: (ctx: JobContext) => Promise<T>): JobEntry<T>
  /** Runs the handler when the shown job ends, only while this component is mounted. */
  onFinish(handler: (outcome: JobOutcome<T>) => void): void
}

/**
 * A page's view of the job of its key. At setup it attaches to a running job of that key. A job
 * that finished while no page showed it is not re-shown: its outcome went to its own code.
 */
export function usePageJob<T>(key: string): PageJob<T> {
  const running = isJobRunning(key) ? jobFor<T>(key) : undefined
  const job = shallowRef<JobEntry<T> | undefined>(running)
  const attached = shallowRef(running !== undefined)
  const handlers: Array<(o: JobOutcome<T>) => void> = []
  let live = true
  if (getCurrentInstance()) onBeforeUnmount(() => (live = false))

  const stop = watch(
    () => job.value?.state.done,
    (done) => {
      const j = job.value
      if (!done || !j || !live) return
      const outcome: JobOutcome<T> =
        j.state.failed ? { ok: false, error: j.state.error } : { ok: true, value: j.state.result as T }
      for (const h of handlers) h(outcome)
    },
    { flush: 'sync' },
  )
  if (getCurrentInstance()) onBeforeUnmount(stop)

  return {
    job,
    attached,
    busy: computed(() => job.value?.state.busy === true),
    progress: computed(() => job.value?.state.progress ?? ''),
    result: computed(() => job.value?.state.result),
    error: computed(() => job.value?.state.error),
    start(work) {
      const entry = startJob(key, work)
      job.value = entry
      return entry
    },
    onFinish(handler) {
      handlers.push(handler)
    },
  }
}
