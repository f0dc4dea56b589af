// State of the fake AI provider: accepted keys, jobs with their scripted state sequences,
// scripted answers and the request log. One instance per server.

import { refillState, scriptedState } from '../fake-http.mjs'

export function createState() {
  return {
    /** Keys accepted as "Bearer <key>"; null = any non-empty key. */
    validKeys: null,
    ...scriptedState(),
    jobs: new Map(), // task id -> { kind, body, steps: [output, ...], polls }
    /** State sequences for the next submitted jobs, taken in order (one list per job). */
    scripts: [],
    nextTask: 1,
    nextVoice: 1,
    chatReply: null, // fixed chat answer text, or null for the echo
    /** Bytes served for result videos (/__files/video/…), e.g. a real MP4; null: placeholder bytes. */
    video: null,
  }
}

export function resetState(state) {
  refillState(state, createState())
}

export function keyAccepted(state, key) {
  if (!key) return false
  return state.validKeys === null || state.validKeys.includes(key)
}
