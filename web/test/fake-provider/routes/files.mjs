// Result files the fake hands out links to: transcription results (the fixture), audio (a short
// silent WAV), pictures (a 1×1 PNG) and videos (placeholder bytes). No key needed, like the
// provider's temporary public links.

import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

// (A plain path join: bundlers rewrite `new URL(…, import.meta.url)`.)
const here = dirname(fileURLToPath(import.meta.url))
const TRANSCRIPTION = readFileSync(join(here, '..', 'fixtures', 'transcription.json'))

/** A WAV file of `ms` milliseconds of silence, 16 kHz mono 16-bit. */
export function silentWav(ms = 200) {
  const rate = 16000
  const samples = Math.round((rate * ms) / 1000)
  const data = samples * 2
  const buf = Buffer.alloc(44 + data)
  buf.write('RIFF', 0)
  buf.writeUInt32LE(36 + data, 4)
  buf.write('WAVE', 8)
  buf.write('fmt ', 12)
  buf.writeUInt32LE(16, 16)
  buf.writeUInt16LE(1, 20)
  buf.writeUInt16LE(1, 22)
  buf.writeUInt32LE(rate, 24)
  buf.writeUInt32LE(rate * 2, 28)
  buf.writeUInt16LE(2, 32)
  buf.writeUInt16LE(16, 34)
  buf.write('data', 36)
  buf.writeUInt32LE(data, 40)
  return buf
}

const PNG_1X1 = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
)

export const fileRoutes = [
  {
    method: 'GET',
    prefix: '/__files/transcription/',
    handle: () => ({ status: 200, body: TRANSCRIPTION, contentType: 'application/json' }),
  },
  { method: 'GET', prefix: '/__files/audio/', handle: () => ({ status: 200, body: silentWav(), contentType: 'audio/wav' }) },
  { method: 'GET', prefix: '/__files/image/', handle: () => ({ status: 200, body: PNG_1X1, contentType: 'image/png' }) },
  {
    method: 'GET',
    prefix: '/__files/video/',
    handle: ({ state }) => ({ status: 200, body: state.video ?? Buffer.from('fake video bytes'), contentType: 'video/mp4' }),
  },
]

export const TRANSCRIPTION_FIXTURE = JSON.parse(TRANSCRIPTION.toString('utf8'))
