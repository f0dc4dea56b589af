import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import VoiceCloneRecorder from './VoiceCloneRecorder.vue'
import type { RecordingResult } from './recording'

// Stand-ins of the microphone and Web Audio: the test feeds blocks through the processor.
class FakeTrack {
  stopped = false
  stop() {
    this.stopped = true
  }
}

let track: FakeTrack
let processor: { onaudioprocess: ((e: unknown) => void) | null; connect: () => void; disconnect: ReturnType<typeof vi.fn> }
let context: { state: string; closed: boolean; sampleRate: number }
let processorArgs: unknown[]

class FakeAudioContext {
  state = 'running'
  sampleRate = 16000
  closed = false
  destination = {}
  constructor() {
    context = this
  }
  createMediaStreamSource() {
    return { connect: () => {}, disconnect: vi.fn() }
  }
  createScriptProcessor(...args: unknown[]) {
    processorArgs = args
    processor = { onaudioprocess: null, connect: () => {}, disconnect: vi.fn() }
    return processor
  }
  async resume() {}
  async close() {
    this.closed = true
    this.state = 'closed'
  }
}

function feed(samples: number[]) {
  processor.onaudioprocess!({ inputBuffer: { getChannelData: () => new Float32Array(samples) } })
}

let getUserMedia: ReturnType<typeof vi.fn>

beforeEach(() => {
  vi.useFakeTimers()
  track = new FakeTrack()
  getUserMedia = vi.fn(async () => ({ getTracks: () => [track] }))
  Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia }, configurable: true })
  vi.stubGlobal('AudioContext', FakeAudioContext)
  URL.createObjectURL = vi.fn(() => 'blob:preview')
  URL.revokeObjectURL = vi.fn()
  document.querySelectorAll('.el-message').forEach((m) => m.remove())
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

function mountRecorder() {
  const results: Array<RecordingResult | null> = []
  const w = mount(VoiceCloneRecorder, {
    props: { modelValue: null, 'onUpdate:modelValue': (v: RecordingResult | null) => results.push(v) },
    global: { plugins: [ElementPlus] },
  })
  return { w, results }
}

describe('recorder', () => {
  test.each([
    [29, 7, true], // 7.25 s
    [30, 8, false], // 7.5 s
  ])('stopped after %d ticks: %d seconds, short warning %s', async (ticks, seconds, short) => {
    const { w, results } = mountRecorder()
    await w.find('[data-action="start-recording"]').trigger('click')
    await flushPromises()
    expect(getUserMedia).toHaveBeenCalledWith({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true } })
    expect(processorArgs).toEqual([4096, 1, 1])
    feed([0.5, -0.5])
    feed([1])
    vi.advanceTimersByTime(250 * ticks)
    await flushPromises()
    expect(w.find('[data-action="stop-recording"]').text()).toBe(`停止（00:0${Math.floor(ticks / 4)}）`)
    await w.find('[data-action="stop-recording"]').trigger('click')
    await flushPromises()

    const result = results.at(-1)!
    expect(result).toMatchObject({ ext: 'wav', seconds, size: 44 + 6, sampleRate: 16000 })
    expect(result.blob.type).toBe('audio/wav')
    const bytes = new DataView(await result.blob.arrayBuffer())
    expect([bytes.getInt16(44, true), bytes.getInt16(46, true), bytes.getInt16(48, true)]).toEqual([16383, -16384, 32767])
    expect(track.stopped).toBe(true)
    expect(context.closed).toBe(true)
    expect(w.text().includes('录音偏短，建议 10~20 秒，重录一下效果更好。')).toBe(short)
    expect(w.find('[data-action="start-recording"]').text()).toBe('重新录制')

    // Recording again first hands the owner an empty value and releases the old preview.
    await w.find('[data-action="start-recording"]').trigger('click')
    await flushPromises()
    expect(results.at(-1)).toBeNull()
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:preview')
    w.unmount()
  })

  test('a refused microphone shows the permission text; no Web Audio releases the microphone', async () => {
    getUserMedia.mockRejectedValueOnce(new Error('NotAllowedError'))
    const { w } = mountRecorder()
    await w.find('[data-action="start-recording"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-field="recorder-error"]').text()).toBe('无法访问麦克风：请在系统设置中允许本应用使用麦克风后重试。')

    vi.stubGlobal('AudioContext', undefined)
    await w.find('[data-action="start-recording"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-field="recorder-error"]').text()).toBe('当前环境不支持录音（Web Audio 不可用）。')
    expect(track.stopped).toBe(true)
  })

  test('leaving while recording stops the timer and releases microphone and context', async () => {
    const { w } = mountRecorder()
    await w.find('[data-action="start-recording"]').trigger('click')
    await flushPromises()
    w.unmount()
    expect(track.stopped).toBe(true)
    expect(context.closed).toBe(true)
    expect(processor.disconnect).toHaveBeenCalled()
    expect(vi.getTimerCount()).toBe(0)
  })
})
