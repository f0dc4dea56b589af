// State of the fake AI provider: accepted keys, jobs with their scripted state sequences,
// scripted answers and the request log. One instance per server.

export function createState() {
  return {
    /** Keys accepted as "Bearer <key>"; null = any non-empty key. */
    validKeys: null,
    queues: new Map(), // "METHOD path" -> [answer, ...]
    overrides: new Map(), // "METHOD path" -> answer given every time (until reset)
    requests: [],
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
  const fresh = createState()
  for (const key of Object.keys(fresh)) state[key] = fresh[key]
}

export function queueAnswer(state, method, path, answers) {
  const key = `${method.toUpperCase()} ${path}`
  const list = state.queues.get(key) ?? []
  for (const a of Array.isArray(answers) ? answers : [answers]) list.push(a)
  state.queues.set(key, list)
}

/** The next scripted answer for a request ("*" as method matches any): queued first, then overrides. */
export function takeQueued(state, method, path) {
  for (const key of [`${method} ${path}`, `* ${path}`]) {
    const list = state.queues.get(key)
    if (list && list.length) return list.shift()
  }
  for (const key of [`${method} ${path}`, `* ${path}`]) {
    if (state.overrides.has(key)) return state.overrides.get(key)
  }
  return undefined
}

/** The key of a request's bearer header, or null when it has none. */
export function keyOfRequest(req) {
  const m = /^Bearer (.+)$/.exec(req.headers.authorization ?? '')
  return m ? m[1] : null
}

export function keyAccepted(state, key) {
  if (!key) return false
  return state.validKeys === null || state.validKeys.includes(key)
}
