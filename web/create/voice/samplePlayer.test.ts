import { afterEach, describe, expect, test, vi } from 'vitest'
import { useSamplePlayer } from './samplePlayer'

class FakeAudio {
  static last: FakeAudio
  static nextPlay: () => Promise<void> = () => Promise.resolve()
  onended: (() => void) | null = null
  onerror: (() => void) | null = null
  paused = false
  src: string
  constructor(src: string) {
    this.src = src
    FakeAudio.last = this
  }
  play = vi.fn(() => FakeAudio.nextPlay())
  pause(): void {
    this.paused = true
  }
  removeAttribute(name: string): void {
    if (name === 'src') this.src = ''
  }
}

afterEach(() => vi.unstubAllGlobals())

describe('voice sample player', () => {
  test('one sample at a time; a stopped one is detached', () => {
    vi.stubGlobal('Audio', FakeAudio)
    const p = useSamplePlayer()
    const failed = { load: vi.fn(), play: vi.fn() }
    p.play('a', 'https://x/a.mp3', failed)
    const first = FakeAudio.last
    expect(p.playingId.value).toBe('a')
    p.play('b', 'https://x/b.mp3', failed)
    expect(first.paused).toBe(true)
    expect(first.onerror).toBeNull()
    expect(first.src).toBe('')
    expect(p.playingId.value).toBe('b')
    FakeAudio.last.onended?.()
    expect(p.playingId.value).toBe('')
  })

  test('a load error stops the player, then reports', () => {
    vi.stubGlobal('Audio', FakeAudio)
    const p = useSamplePlayer()
    const failed = { load: vi.fn(() => expect(p.playingId.value).toBe('')), play: vi.fn() }
    p.play('a', 'https://x/a.mp3', failed)
    FakeAudio.last.onerror?.()
    expect(failed.load).toHaveBeenCalledOnce()
  })

  test('a refused play reports only while the sample is still current', async () => {
    vi.stubGlobal('Audio', FakeAudio)
    const p = useSamplePlayer()
    const failed = { load: vi.fn(), play: vi.fn() }
    FakeAudio.nextPlay = () => Promise.reject(new Error('refused'))
    p.play('a', 'https://x/a.mp3', failed)
    p.stop()
    p.play('b', 'https://x/b.mp3', failed)
    FakeAudio.nextPlay = () => Promise.resolve()
    await vi.waitFor(() => expect(failed.play).toHaveBeenCalledOnce())
    expect(failed.play.mock.calls[0]![0]).toEqual(new Error('refused'))
    expect(p.playingId.value).toBe('')
  })
})
