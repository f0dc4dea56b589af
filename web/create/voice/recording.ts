// Timing and size texts of a microphone recording.

/** Below this many whole seconds a recording is flagged as short. */
export const SHORT_RECORDING_SECONDS = 8
/** The recording timer's step. */
export const TICK_MS = 250

/** The recorded length in whole seconds, to the nearest integer. */
export function wholeSeconds(elapsed: number): number {
  return Math.round(Math.max(0, elapsed))
}

export function isShortRecording(seconds: number): boolean {
  return seconds < SHORT_RECORDING_SECONDS
}

/** Two-digit minutes and seconds of the whole elapsed seconds: 75.5 → "01:15". */
export function formatClock(elapsed: number): string {
  const total = Math.floor(Math.max(0, elapsed))
  const mm = String(Math.floor(total / 60)).padStart(2, '0')
  const ss = String(total % 60).padStart(2, '0')
  return `${mm}:${ss}`
}

/** Size in KB without decimals, or in MB with one decimal from 1,024 KB on. */
export function formatSize(bytes: number): string {
  const kb = Math.max(0, bytes) / 1024
  if (kb >= 1024) return `${(kb / 1024).toFixed(1)} MB`
  return `${Math.round(kb)} KB`
}

/** What the recorder hands to its owner when a recording stops. */
export interface RecordingResult {
  blob: Blob
  ext: 'wav'
  seconds: number
  size: number
  sampleRate: number
}
