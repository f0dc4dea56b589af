import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import { mount } from '@vue/test-utils'
import { cutText, cutTrimmed, codePointLength } from './textCut'
import { MAX_LINK_LENGTH, isHttpLink, resultLink, resultLinks } from './resultLink'
import { createLatest } from './latest'
import { failAll, failOnClientError, isAbortError, pageFollowUps, poll, retryAll, unmountSignal, type FollowUp, type PollStep } from './poller'
import { isJobRunning, jobFor, resetJobs, startJob, usePageJob, clearJob } from './jobRegistry'

describe('code-point cuts', () => {
  it.each([
    ['abc', 2, 'ab'],
    ['abc', 5, 'abc'],
    ['abc', 0, ''],
    // 🎬 is two UTF-16 units: a cut right after it keeps it whole, a cut inside it never splits it
    ['a🎬b', 2, 'a🎬'],
    ['🎬🎬🎬', 1, '🎬'],
    ['𠮷野家', 2, '𠮷野'],
    ['中文字符', 3, '中文字'],
  ])('cutText(%j, %i) = %j', (text, max, want) => {
    expect(cutText(text, max)).toBe(want)
  })

  it('never leaves a lone surrogate at the cut; trimmed cuts trim first', () => {
    const text = '😀'.repeat(70)
    const cut = cutText(text, 60)
    expect(codePointLength(cut)).toBe(60)
    expect(cut).toBe('😀'.repeat(60))
    expect(/[\uD800-\uDBFF]$/.test(cut)).toBe(false)
    expect(cutTrimmed('   一只猫在跳舞   ', 4)).toBe('一只猫在')
    expect(cutTrimmed(undefined, 4)).toBe('')
  })
})

describe('result links', () => {
  it.each([
    ['https://cdn.example.com/a.mp4?x=1', true],
    ['http://127.0.0.1:9/v.mp4', true],
    ['  https://cdn.example.com/a.png  ', true],
    ['HTTPS://CDN.EXAMPLE.COM/A.PNG', true],
    ['javascript:alert(1)', false],
    ['data:image/png;base64,AAAA', false],
    ['file:///etc/passwd', false],
    ['ftp://h/x', false],
    ['ws://h/x', false],
    ['blob:https://x/1', false],
    ['/relative/a.mp4', false],
    ['https://', false],
    ['', false],
    [null, false],
    [42, false],
  ])('%j usable: %s', (value, ok) => {
    expect(isHttpLink(value)).toBe(ok)
    expect(resultLink(value)).toBe(ok ? String(value).trim() : '')
  })

  // The length bound (rows by length, so the test names stay short); white space around is not counted.
  it.each([
    [MAX_LINK_LENGTH, true],
    [MAX_LINK_LENGTH + 1, false],
    [5_200_000, false],
  ])('an https link of %i characters usable: %s', (length, ok) => {
    const head = 'https://cdn.example.com/'
    const link = head + 'a'.repeat(length - head.length)
    expect(isHttpLink(` ${link} `)).toBe(ok)
    expect(resultLink(link)).toBe(ok ? link : '')
  })

  it('a list keeps only the usable links, in order; a non-list has none', () => {
    expect(resultLinks(['https://a/1', 'javascript:x', null, 'http://b/2'])).toEqual(['https://a/1', 'http://b/2'])
    expect(resultLinks('https://a/1')).toEqual([])
    // A job answering far more pictures than asked keeps the first usable ones up to the cap.
    const many = ['javascript:x', ...Array.from({ length: 50000 }, (_, i) => ` https://a/${i} `)]
    expect(resultLinks(many, 4)).toEqual(['https://a/0', 'https://a/1', 'https://a/2', 'https://a/3'])
  })
})

describe('latest answer wins', () => {
  it('drops the answer and the failure of a superseded load, and aborts it', async () => {
    const latest = createLatest()
    let resolveFirst!: (v: string) => void
    let firstSignal!: AbortSignal
    const first = latest.run((signal) => {
      firstSignal = signal
      return new Promise<string>((r) => (resolveFirst = r))
    })
    const second = latest.run(async () => 'second')
    expect(firstSignal.aborted).toBe(true)
    resolveFirst('first')
    expect(await first).toEqual({ current: false })
    expect(await second).toEqual({ current: true, value: 'second' })

    const failing = latest.run(() => Promise.reject(new Error('old')))
    const third = latest.run(async () => 3)
    await expect(failing).resolves.toEqual({ current: false })
    await expect(third).resolves.toEqual({ current: true, value: 3 })
    await expect(latest.run(() => Promise.reject(new Error('now')))).rejects.toThrow('now')

    const cancelled = latest.run(async () => 'late')
    latest.cancel()
    expect(await cancelled).toEqual({ current: false })
  })
})

describe('poller', () => {
  afterEach(() => vi.useRealTimers())

  function script(steps: Array<'running' | 'done' | Error>) {
    const times: number[] = []
    let i = 0
    const check = async (): Promise<PollStep<string>> => {
      times.push(Date.now())
      const s = steps[Math.min(i++, steps.length - 1)]
      if (s instanceof Error) throw s
      return s === 'done' ? { done: true, value: 'ok' } : { done: false }
    }
    return { check, times }
  }

  it('waits the first delay, then the interval, until done', async () => {
    vi.useFakeTimers({ now: 0 })
    const { check, times } = script(['running', 'running', 'done'])
    const p = poll({ check, firstDelay: 1500, interval: 2500, onError: failAll })
    await vi.advanceTimersByTimeAsync(7000)
    await expect(p).resolves.toBe('ok')
    expect(times).toEqual([1500, 4000, 6500])
  })

  it('ends at the deadline with the timeout error, but a job finishing on the last look counts', async () => {
    vi.useFakeTimers({ now: 0 })
    const late = script(['running'])
    const p = poll({ check: late.check, interval: 3000, deadline: 9000, onError: retryAll, timeoutError: () => new Error('超时') })
    const caught = p.catch((e) => e)
    await vi.advanceTimersByTimeAsync(20000)
    expect(((await caught) as Error).message).toBe('超时')
    // looks at 3 s, 6 s, 9 s (not past), 12 s (past: ends)
    expect(late.times).toEqual([3000, 6000, 9000, 12000])

    const onTime = script(['running', 'running', 'running', 'done'])
    const q = poll({ check: onTime.check, interval: 3000, deadline: 9000, onError: retryAll })
    await vi.advanceTimersByTimeAsync(13000)
    await expect(q).resolves.toBe('ok')
  })

  // Looks: each answers after `takes` ms of its own; `wall` moves the wall clock alone right after
  // that look (a suspend of the computer, or the clock set back), the run-time clock not at all.
  type Look = { state: 'running' | 'done'; takes?: number; wall?: number }
  it.each<[string, Look[], string | null, number[]]>([
    [
      'the wall clock jumps 13 minutes ahead between two looks (the computer slept): the job goes on and finishes',
      [{ state: 'running', wall: 13 * 60_000 }, { state: 'running' }, { state: 'done' }],
      null,
      [3000, 6000, 9000],
    ],
    [
      'the wall clock set back an hour: the deadline still ends the poll on time',
      [{ state: 'running', wall: -3_600_000 }, { state: 'running' }],
      '超时',
      [3000, 6000, 9000, 12000],
    ],
    [
      'a look sent before the deadline answers after it: it is asked once more, and that look counts',
      [{ state: 'running' }, { state: 'running', takes: 5000 }, { state: 'done' }],
      null,
      [3000, 6000, 14000],
    ],
    [
      'a look sent before the deadline answers after it, the one after still runs: timeout',
      [{ state: 'running' }, { state: 'running', takes: 5000 }, { state: 'running' }],
      '超时',
      [3000, 6000, 14000],
    ],
  ])('deadline on the run-time clock: %s', async (_name, looks, error, sent) => {
    vi.useFakeTimers({ now: 1_800_000_000_000 })
    const t0 = performance.now()
    const times: number[] = []
    let i = 0
    const check = async (): Promise<PollStep<string>> => {
      times.push(performance.now() - t0)
      const look = looks[Math.min(i++, looks.length - 1)]
      if (look.takes) await new Promise((r) => setTimeout(r, look.takes))
      if (look.wall) vi.setSystemTime(Date.now() + look.wall)
      return look.state === 'done' ? { done: true, value: 'ok' } : { done: false }
    }
    let outcome: unknown = 'still polling'
    void poll({ check, interval: 3000, deadline: 9000, onError: retryAll, timeoutError: () => new Error('超时') }).then(
      (v) => (outcome = { v }),
      (e: Error) => (outcome = { e: e.message }),
    )
    await vi.advanceTimersByTimeAsync(30_000)
    expect(outcome).toEqual(error === null ? { v: 'ok' } : { e: error })
    expect(times).toEqual(sent)
  })

  it.each([
    [0, 'retry'],
    [undefined, 'retry'],
    [408, 'retry'],
    [429, 'retry'],
    [500, 'retry'],
    [502, 'retry'],
    [400, 'fail'],
    [401, 'fail'],
    [404, 'fail'],
  ])('client-error policy: status %s → %s', (status, want) => {
    const e = Object.assign(new Error('x'), status === undefined ? {} : { status })
    expect(failOnClientError(e)).toBe(want)
  })

  it('the policy decides: retried failures keep polling, a failing one ends with its error', async () => {
    vi.useFakeTimers({ now: 0 })
    const err = (status: number) => Object.assign(new Error(`HTTP ${status}`), { status })
    const { check } = script([err(502), err(429), err(408), 'done'])
    const p = poll({ check, interval: 4000, onError: failOnClientError })
    await vi.advanceTimersByTimeAsync(16000)
    await expect(p).resolves.toBe('ok')

    const ends = script([err(502), err(404), 'done'])
    const q = poll({ check: ends.check, interval: 4000, onError: failOnClientError }).catch((e) => e)
    await vi.advanceTimersByTimeAsync(16000)
    expect(((await q) as Error).message).toBe('HTTP 404')
    expect(ends.times).toHaveLength(2)
  })

  it('cancels through its signal, also from a component unmount, and looks no more', async () => {
    vi.useFakeTimers({ now: 0 })
    const ctrl = new AbortController()
    const { check, times } = script(['running'])
    const p = poll({ check, interval: 1000, onError: retryAll, signal: ctrl.signal }).catch((e) => e)
    await vi.advanceTimersByTimeAsync(2500)
    ctrl.abort()
    expect(isAbortError(await p)).toBe(true)
    await vi.advanceTimersByTimeAsync(5000)
    expect(times).toHaveLength(2)

    let signal!: AbortSignal
    const w = mount(defineComponent({ setup: () => ((signal = unmountSignal()), () => h('div')) }))
    const looks = script(['running'])
    const q = poll({ check: looks.check, interval: 1000, onError: retryAll, signal }).catch((e) => e)
    await vi.advanceTimersByTimeAsync(1500)
    w.unmount()
    expect(isAbortError(await q)).toBe(true)
    await vi.advanceTimersByTimeAsync(5000)
    expect(looks.times).toHaveLength(1)
  })
})

describe('follow-ups of a page', () => {
  it('run while the page is shown and never once it is gone; a step that was waited on counts once', async () => {
    let followUp!: FollowUp
    const w = mount(defineComponent({ setup: () => ((followUp = pageFollowUps()), () => h('div')) }))
    const ran: string[] = []
    await followUp(async () => {
      ran.push('shown')
    })
    // A step that fails while shown fails its caller (the page shows it).
    await expect(followUp(() => Promise.reject(new Error('读取失败')))).rejects.toThrow('读取失败')
    w.unmount()
    await followUp(() => {
      ran.push('gone')
      throw new Error('stray')
    })
    expect(ran).toEqual(['shown'])
  })

  it('outside a component the steps always run', async () => {
    const followUp = pageFollowUps()
    let ran = 0
    await followUp(() => ran++)
    expect(ran).toBe(1)
  })
})

describe('job registry', () => {
  afterEach(() => resetJobs())

  function deferred<T>() {
    let resolve!: (v: T) => void
    let reject!: (e: unknown) => void
    const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)))
    return { promise, resolve, reject }
  }

  const Page = defineComponent({
    props: { log: { type: Array, required: true } },
    setup(props) {
      const job = usePageJob<string>('text-to-video')
      job.onFinish((o) => (props.log as unknown[]).push(o))
      return () => h('div', [h('i', job.attached.value ? 'attached' : 'fresh'), h('b', job.busy.value ? job.progress.value : job.result.value ?? '')])
    },
  })

  it('a page mounted again attaches to its running job: progress and result, one outcome per live page', async () => {
    const work = deferred<string>()
    let runs = 0
    const firstLog: unknown[] = []
    const first = mount(Page, { props: { log: firstLog } })
    expect(first.find('i').text()).toBe('fresh')
    const entry = startJob('text-to-video', async ({ progress }) => {
      runs++
      progress('云端生成中…')
      return work.promise
    })
    await nextTick()
    first.unmount()

    const againLog: unknown[] = []
    const again = mount(Page, { props: { log: againLog } })
    expect(again.find('i').text()).toBe('attached')
    expect(again.find('b').text()).toBe('云端生成中…')
    expect(isJobRunning('text-to-video')).toBe(true)
    expect(() => startJob('text-to-video', async () => 'x')).toThrow()

    work.resolve('https://cdn/v.mp4')
    await entry.promise
    await nextTick()
    expect(again.find('b').text()).toBe('https://cdn/v.mp4')
    expect(againLog).toEqual([{ ok: true, value: 'https://cdn/v.mp4' }])
    expect(firstLog).toEqual([])
    expect(runs).toBe(1)
    again.unmount()

    // A finished job is not re-shown as running to a page mounted later; a new one may start.
    const laterLog: unknown[] = []
    const later = mount(Page, { props: { log: laterLog } })
    expect(later.find('i').text()).toBe('fresh')
    later.unmount()
    expect(jobFor('text-to-video')?.state.done).toBe(true)
    clearJob('text-to-video')
    expect(jobFor('text-to-video')).toBeUndefined()
  })

  it('a failed job reports its error (also a thrown undefined) without an unhandled rejection', async () => {
    const entry = startJob('image-editor', async () => {
      throw new Error('百炼生成失败：x')
    })
    await entry.promise.catch(() => undefined)
    expect(entry.state).toMatchObject({ busy: false, done: true, failed: true })
    expect((entry.state.error as Error).message).toBe('百炼生成失败：x')
    const odd = startJob('image-editor', () => Promise.reject(undefined))
    await odd.promise.catch(() => undefined)
    expect(odd.state.failed).toBe(true)
  })

  it('cancel fires the work signal', async () => {
    let seen!: AbortSignal
    const entry = startJob('video-extend', ({ signal }) => {
      seen = signal
      return new Promise((_, reject) => signal.addEventListener('abort', () => reject(new Error('cancelled'))))
    })
    entry.cancel()
    await entry.promise.catch(() => undefined)
    expect(seen.aborted).toBe(true)
    expect(isJobRunning('video-extend')).toBe(false)
  })
})
