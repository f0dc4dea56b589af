// 16-bit PCM mono WAV encoding of recorded float samples.

/** Total number of samples of a list of recorded blocks. */
function sampleCount(blocks: readonly Float32Array[]): number {
  let n = 0
  for (const b of blocks) n += b.length
  return n
}

function writeAscii(view: DataView, offset: number, text: string): void {
  for (let i = 0; i < text.length; i++) view.setUint8(offset + i, text.charCodeAt(i))
}

/** One float sample as a signed 16-bit value: clamped to [-1, 1], scaled, fraction dropped. */
export function pcm16(sample: number): number {
  const s = Number.isNaN(sample) ? 0 : Math.max(-1, Math.min(1, sample))
  return Math.trunc(s < 0 ? s * 32768 : s * 32767) | 0
}

/**
 * The bytes of a WAV file holding the blocks in order: a 44-byte RIFF header (PCM, one channel,
 * 16 bits, the given rate) followed by the samples, all little-endian.
 */
export function encodeWavBytes(blocks: readonly Float32Array[], sampleRate: number): Uint8Array {
  const samples = sampleCount(blocks)
  const dataLength = samples * 2
  const buffer = new ArrayBuffer(44 + dataLength)
  const view = new DataView(buffer)
  const rate = Math.max(0, Math.round(sampleRate)) >>> 0
  writeAscii(view, 0, 'RIFF')
  view.setUint32(4, 36 + dataLength, true)
  writeAscii(view, 8, 'WAVE')
  writeAscii(view, 12, 'fmt ')
  view.setUint32(16, 16, true)
  view.setUint16(20, 1, true) // PCM
  view.setUint16(22, 1, true) // mono
  view.setUint32(24, rate, true)
  view.setUint32(28, rate * 2, true) // byte rate
  view.setUint16(32, 2, true) // block align
  view.setUint16(34, 16, true) // bits per sample
  writeAscii(view, 36, 'data')
  view.setUint32(40, dataLength, true)
  let offset = 44
  for (const block of blocks) {
    for (let i = 0; i < block.length; i++, offset += 2) view.setInt16(offset, pcm16(block[i]!), true)
  }
  return new Uint8Array(buffer)
}

/** The WAV file as a blob of type "audio/wav". */
export function encodeWav(blocks: readonly Float32Array[], sampleRate: number): Blob {
  return new Blob([encodeWavBytes(blocks, sampleRate) as BlobPart], { type: 'audio/wav' })
}
