// Playback of one voice sample at a time: which sample plays, starting one (the previous one
// stops) and stopping it. A stopped player is detached, so it reports nothing afterwards.

import { ref, type Ref } from 'vue'

export interface SampleFailures {
  /** The sample could not be loaded (the player has stopped). */
  load: () => void
  /** Playback was refused while the sample was still the current one (the player has stopped). */
  play: (e: unknown) => void
}

export interface SamplePlayer {
  /** The id of the playing sample; "" when none plays. */
  playingId: Ref<string>
  play: (id: string, src: string, failed: SampleFailures) => void
  stop: () => void
}

export function useSamplePlayer(): SamplePlayer {
  const playingId = ref('')
  let player: HTMLAudioElement | null = null

  function stop(): void {
    if (player) {
      player.onended = null
      player.onerror = null
      player.pause()
      player.removeAttribute('src')
    }
    player = null
    playingId.value = ''
  }

  function play(id: string, src: string, failed: SampleFailures): void {
    stop()
    const audio = new Audio(src)
    player = audio
    playingId.value = id
    audio.onended = () => stop()
    audio.onerror = () => {
      stop()
      failed.load()
    }
    audio.play().catch((e) => {
      if (player !== audio) return
      stop()
      failed.play(e)
    })
  }

  return { playingId, play, stop }
}
