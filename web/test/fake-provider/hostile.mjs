// Hostile answers of the fake provider for the lists the clients read: job states whose result
// lists hold nulls, texts, numbers and objects whose toString is not a function next to one
// well-formed entry, fields of the wrong type, and transcripts of the same kind. Used as job
// scripts (fake.scriptJob) and as queued answers of a transcript file.

/** An object whose toString is not a function: text made of it must not call it. */
const NOT_TEXT = { toString: 1, valueOf: 1 }
const JUNK = [null, 'x', 5, true, [], NOT_TEXT]

/** Job scripts by what they end with; `link` is the one well-formed result link. */
export function hostileJobs(link) {
  return {
    video: [
      { task_status: NOT_TEXT },
      { task_status: 'SUCCEEDED', video_url: NOT_TEXT, results: [...JUNK, { video_url: NOT_TEXT, url: 5 }, { url: link }] },
    ],
    images: [{ task_status: 'SUCCEEDED', results: [...JUNK, { url: NOT_TEXT, image_url: [] }, { image_url: link }] }],
    failed: [{ task_status: 'FAILED', code: NOT_TEXT, message: NOT_TEXT, results: [NOT_TEXT, null] }],
  }
}

/** A transcript file whose list holds junk next to two readable sentences. */
export function hostileTranscript() {
  return { transcripts: [...JUNK, { text: NOT_TEXT }, { text: '第一句。' }, { text: 7 }] }
}
