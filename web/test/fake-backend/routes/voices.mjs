// Voices the backend knows for the digital-human pages: the system voices every user may use
// and the user's own cloned voices (both listed by GET /api/dh/sources), and their preview
// samples, served as short real WAV files by GET /__voice-samples/<voice id>.wav.
//
// `voiceLists(state)` holds { presets, mine }; a test may replace either list.

import { detail } from '../respond.mjs'
import { familyState } from '../state.mjs'
import { wavFile } from '../../fake-http.mjs'

export const DEFAULT_PRESET_VOICES = [
  { voice_id: 'longxiaochun_v2', name: '龙小淳', dialect: '普通话', tone: '温柔知性女声', model: 'cosyvoice-v2' },
  { voice_id: 'longlaotie_v2', name: '龙老铁', dialect: '东北话', tone: '直爽幽默男声', model: 'cosyvoice-v2' },
]

export function voiceLists(state) {
  return familyState(state, 'voices', () => ({
    presets: DEFAULT_PRESET_VOICES.map((v) => ({ ...v })),
    mine: [],
  }))
}

/** The voices as GET /api/dh/sources lists them, each with a preview sample on this server. */
export function listedVoices(state, baseUrl) {
  const withSample = (v) => ({ ...v, sample_url: v.sample_url ?? `${baseUrl}/__voice-samples/${encodeURIComponent(v.voice_id)}.wav` })
  const lists = voiceLists(state)
  return { voices: lists.mine.map(withSample), preset_voices: lists.presets.map(withSample) }
}

/** Half a second of a quiet 440 Hz tone, 16-bit mono at 8 kHz. */
export function sampleWav() {
  const rate = 8000
  return wavFile(rate, rate / 2, (i) => Math.round(3000 * Math.sin((2 * Math.PI * 440 * i) / rate)))
}

export const voiceRoutes = [
  {
    method: 'GET',
    prefix: '/__voice-samples/',
    handle: ({ state, path }) => {
      const id = decodeURIComponent(path.slice('/__voice-samples/'.length)).replace(/\.wav$/, '')
      const { presets, mine } = voiceLists(state)
      if (![...presets, ...mine].some((v) => v.voice_id === id)) return detail(404, 'Not Found')
      return { status: 200, body: sampleWav(), contentType: 'audio/wav' }
    },
  },
]
