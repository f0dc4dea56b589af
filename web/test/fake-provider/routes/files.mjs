// Result files the fake hands out links to: transcription results (the fixture), audio (a short
// silent WAV), pictures (a 1×1 PNG) and videos (placeholder bytes). No key needed, like the
// provider's temporary public links.

import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { wavFile } from '../../fake-http.mjs'

// (A plain path join: bundlers rewrite `new URL(…, import.meta.url)`.)
const here = dirname(fileURLToPath(import.meta.url))
const TRANSCRIPTION = readFileSync(join(here, '..', 'fixtures', 'transcription.json'))

/** A WAV file of `ms` milliseconds of silence, 16 kHz mono 16-bit. */
export function silentWav(ms = 200) {
  const rate = 16000
  return wavFile(rate, Math.round((rate * ms) / 1000))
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
