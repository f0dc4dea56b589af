import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { describe, expect, test } from 'vitest'
import { encodeWav, encodeWavBytes, pcm16 } from './wav'
import { formatClock, isShortRecording, wholeSeconds } from './recording'

describe('WAV encoding', () => {
  test('header fields of a 16-bit mono file', () => {
    const bytes = encodeWavBytes([new Float32Array([0, 0.5]), new Float32Array([-0.5])], 48000)
    const view = new DataView(bytes.buffer)
    const ascii = (at: number) => String.fromCharCode(...bytes.subarray(at, at + 4))
    expect(bytes.length).toBe(44 + 6)
    expect([ascii(0), ascii(8), ascii(12), ascii(36)]).toEqual(['RIFF', 'WAVE', 'fmt ', 'data'])
    expect({
      riffSize: view.getUint32(4, true),
      fmtSize: view.getUint32(16, true),
      format: view.getUint16(20, true),
      channels: view.getUint16(22, true),
      rate: view.getUint32(24, true),
      byteRate: view.getUint32(28, true),
      blockAlign: view.getUint16(32, true),
      bits: view.getUint16(34, true),
      dataSize: view.getUint32(40, true),
    }).toEqual({ riffSize: 42, fmtSize: 16, format: 1, channels: 1, rate: 48000, byteRate: 96000, blockAlign: 2, bits: 16, dataSize: 6 })
    expect([view.getInt16(44, true), view.getInt16(46, true), view.getInt16(48, true)]).toEqual([0, 16383, -16384])
  })

  test.each([
    [1, 32767],
    [-1, -32768],
    [2.5, 32767],
    [-7, -32768],
    [0.99999, 32766],
    [-0.00001, 0],
    [NaN, 0],
  ])('sample %d is stored as %d', (sample, value) => {
    expect(pcm16(sample)).toBe(value)
  })

  test('an empty recording is a valid header alone; the blob is audio/wav', () => {
    expect(encodeWavBytes([], 44100).length).toBe(44)
    expect(encodeWav([], 44100).type).toBe('audio/wav')
  })

  test('ffprobe reads a written file as 16-bit PCM mono at the rate and length given', () => {
    const rate = 16000
    const tone = new Float32Array(rate * 2).map((_, i) => 0.6 * Math.sin((2 * Math.PI * 440 * i) / rate))
    const dir = mkdtempSync(path.join(os.tmpdir(), 'qv-wav-'))
    try {
      const file = path.join(dir, 'tone.wav')
      writeFileSync(file, encodeWavBytes([tone.subarray(0, 4096), tone.subarray(4096)], rate))
      const out = JSON.parse(
        execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-show_format', '-of', 'json', file], { encoding: 'utf8' }),
      )
      const stream = out.streams[0]
      expect(stream).toMatchObject({ codec_name: 'pcm_s16le', channels: 1, sample_rate: String(rate), bits_per_sample: 16 })
      expect(Number(out.format.duration)).toBeCloseTo(2, 3)
      expect(out.format.format_name).toBe('wav')
    } finally {
      rmSync(dir, { recursive: true, force: true })
    }
  })
})

describe('recording timing', () => {
  test.each([
    [7.25, 7, true],
    [7.5, 8, false],
    [0, 0, true],
    [15.75, 16, false],
  ])('stopped at %d s: %d s, short %s', (elapsed, seconds, short) => {
    expect(wholeSeconds(elapsed)).toBe(seconds)
    expect(isShortRecording(wholeSeconds(elapsed))).toBe(short)
  })

  test.each([
    [0, '00:00'],
    [7.75, '00:07'],
    [75.5, '01:15'],
    [3600, '60:00'],
  ])('clock at %d s reads %s', (elapsed, text) => {
    expect(formatClock(elapsed)).toBe(text)
  })
})
