import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { buildPlanRequest, canPlan, createPlanner, defaultVoiceId, hintLine, type DhSelection } from './dhPage'
import type { DhPlan, DhPlanRequest } from './dhClient'

const sel = (over: Partial<DhSelection> = {}): DhSelection => ({
  script: '你好',
  portraitId: 3,
  actorId: 4,
  audioId: 0,
  productIds: [1, 2],
  voiceId: 'v1',
  faceMode: 'ai',
  facePrompt: '',
  size: '720*1280',
  ...over,
})

describe('plan request', () => {
  test.each([
    ['ai', 0, 0],
    ['portrait', 0, 3],
    ['actor', 4, 0],
  ] as const)('face mode %s sends actor %d and portrait %d', (faceMode, actor, portrait) => {
    const req = buildPlanRequest(sel({ faceMode }), [{ voice_id: 'v1', name: 'n', model: 'cosyvoice-v2' }])
    expect(req).toEqual({
      script: '你好',
      actor_id: actor,
      portrait_id: portrait,
      audio_id: 0,
      product_ids: [1, 2],
      voice_id: 'v1',
      voice_model: 'cosyvoice-v2',
      size: '720*1280',
      face_prompt: '',
    })
  })

  test.each([
    [{ script: '   ', audioId: 0, voiceId: 'v' }, false],
    [{ script: '', audioId: 5, voiceId: '' }, true],
    [{ script: 'x', audioId: 0, voiceId: '' }, false],
    [{ script: 'x', audioId: 0, voiceId: 'v' }, true],
  ])('can plan %j: %s', (s, can) => {
    expect(canPlan(s)).toBe(can)
  })

  test('default voice: first system voice, else the user\'s first, else none', () => {
    const v = (id: string) => ({ voice_id: id, name: id })
    expect(defaultVoiceId([v('p1'), v('p2')], [v('m1')])).toBe('p1')
    expect(defaultVoiceId([], [v('m1')])).toBe('m1')
    expect(defaultVoiceId([], [])).toBe('')
  })

  test.each([
    [{ script: ' ', audioId: 0, voiceId: 'v', anyVoices: true }, '先写一段文案——想让数字人说什么'],
    [{ script: 'x', audioId: 0, voiceId: '', anyVoices: false }, '还差声音：复刻一个自己的音色，或上传一段已经录好的口播'],
    [{ script: 'x', audioId: 0, voiceId: '', anyVoices: true }, '还差声音：在上面「声音」里选一个'],
    [{ script: '', audioId: 2, voiceId: '', anyVoices: false, planError: '算不出' }, '算不出'],
  ])('hint for %j', (a, text) => {
    expect(hintLine({ planning: false, planError: '', plan: null, ...a })).toBe(text)
  })
})

describe('planner', () => {
  const plan = (title: string): DhPlan => ({ ops: [{ op: 'tts', title, model: 'm', input: {}, produces: 'x' }], warnings: [] })
  let requests: Array<{ req: DhPlanRequest; resolve: (p: DhPlan) => void; reject: (e: unknown) => void }>
  let plans: Array<DhPlan | null>
  let errors: string[]
  let prepared: DhPlanRequest | null

  function make() {
    return createPlanner({
      prepare: () => prepared,
      request: (req) => new Promise((resolve, reject) => requests.push({ req, resolve, reject })),
      onStart: () => {},
      onPlan: (p) => plans.push(p),
      onError: (m) => errors.push(m),
    })
  }

  beforeEach(() => {
    vi.useFakeTimers()
    requests = []
    plans = []
    errors = []
    prepared = buildPlanRequest(sel(), [])
  })
  afterEach(() => vi.useRealTimers())

  test('three quick changes within 400 ms make one request, 400 ms after the last', async () => {
    const p = make()
    p.schedule()
    vi.advanceTimersByTime(150)
    p.schedule()
    vi.advanceTimersByTime(150)
    p.schedule()
    vi.advanceTimersByTime(399)
    expect(requests).toHaveLength(0)
    vi.advanceTimersByTime(1)
    expect(requests).toHaveLength(1)
  })

  test('an older answer that arrives last is ignored, and so is its failure', async () => {
    const p = make()
    p.schedule()
    vi.advanceTimersByTime(400)
    p.schedule()
    vi.advanceTimersByTime(400)
    expect(requests).toHaveLength(2)
    requests[1]!.resolve(plan('new'))
    await vi.runAllTimersAsync()
    requests[0]!.resolve(plan('old'))
    await vi.runAllTimersAsync()
    expect(plans).toEqual([plan('new')])

    p.schedule()
    vi.advanceTimersByTime(400)
    p.schedule()
    vi.advanceTimersByTime(400)
    requests[3]!.resolve(plan('newest'))
    requests[2]!.reject(new Error('late failure'))
    await vi.runAllTimersAsync()
    expect(plans).toEqual([plan('new'), plan('newest')])
    expect(errors).toEqual([])
  })

  test('nothing to plan clears the plan without a request and drops a running answer', async () => {
    const p = make()
    p.schedule()
    vi.advanceTimersByTime(400)
    prepared = null
    p.schedule()
    vi.advanceTimersByTime(400)
    expect(plans).toEqual([null])
    requests[0]!.resolve(plan('stale'))
    await vi.runAllTimersAsync()
    expect(plans).toEqual([null])
    expect(requests).toHaveLength(1)
  })

  test('a failure clears the plan and keeps its text, or the fallback', async () => {
    const p = make()
    p.schedule()
    vi.advanceTimersByTime(400)
    requests[0]!.reject(new Error('素材不存在'))
    await vi.runAllTimersAsync()
    p.schedule()
    vi.advanceTimersByTime(400)
    requests[1]!.reject(new Error(''))
    await vi.runAllTimersAsync()
    expect(plans).toEqual([null, null])
    expect(errors).toEqual(['素材不存在', '暂时算不出合成方案'])
  })
})
