// Voices the backend knows for the digital-human pages: the system voices every user may use
// and the user's own cloned voices (both listed by GET /api/dh/sources), and their preview
// samples, served as short real WAV files by GET /__voice-samples/<voice id>.wav.
//
// `voiceLists(state)` holds { presets, mine }; a test may replace either list.

import { detail } from '../respond.mjs'
import { familyState } from '../state.mjs'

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
  const n = rate / 2
  const buf = Buffer.alloc(44 + n * 2)
  buf.write('RIFF', 0)
  buf.writeUInt32LE(36 + n * 2, 4)
  buf.write('WAVEfmt ', 8)
  buf.writeUInt32LE(16, 16)
  buf.writeUInt16LE(1, 20)
  buf.writeUInt16LE(1, 22)
  buf.writeUInt32LE(rate, 24)
  buf.writeUInt32LE(rate * 2, 28)
  buf.writeUInt16LE(2, 32)
  buf.writeUInt16LE(16, 34)
  buf.write('data', 36)
  buf.writeUInt32LE(n * 2, 40)
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(3000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2)
  return buf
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
