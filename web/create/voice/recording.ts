// Timing texts of a microphone recording.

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

/** What the recorder hands to its owner when a recording stops. */
export interface RecordingResult {
  blob: Blob
  ext: 'wav'
  seconds: number
  size: number
  sampleRate: number
}
