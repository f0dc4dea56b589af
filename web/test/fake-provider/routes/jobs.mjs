// Asynchronous jobs: submissions on the native base (answering output.task_id) and their state
// under /api/v1/tasks/<id>. Each job walks through a state sequence: the one scripted for it
// (fake.scriptJob) or the default PENDING, RUNNING, SUCCEEDED with a result for its kind. Every
// state request takes the next step; the last one repeats.

import { json } from '../../fake-backend/respond.mjs'

const SUBMISSIONS = [
  { path: '/api/v1/services/aigc/video-generation/video-synthesis', kind: 'video' },
  { path: '/api/v1/services/aigc/text2image/image-synthesis', kind: 'images' },
  { path: '/api/v1/services/aigc/image2image/image-synthesis', kind: 'images' },
  { path: '/api/v1/services/aigc/image2video/video-synthesis', kind: 'video' },
  { path: '/api/v1/services/audio/asr/transcription', kind: 'transcription' },
]

/** The finished output of a job of a kind, with links served by this fake. */
export function defaultResult(kind, id, body, baseUrl) {
  if (kind === 'video') return { video_url: `${baseUrl}/__files/video/${id}.mp4` }
  if (kind === 'images') {
    const n = Math.max(1, Math.min(4, Number(body?.parameters?.n) || 1))
    return { results: Array.from({ length: n }, (_, i) => ({ url: `${baseUrl}/__files/image/${id}-${i + 1}.png` })) }
  }
  const fileUrl = body?.input?.file_urls?.[0] ?? ''
  return {
    results: [
      { file_url: fileUrl, transcription_url: `${baseUrl}/__files/transcription/${id}.json`, subtask_status: 'SUCCEEDED' },
    ],
  }
}

function defaultSteps(kind, id, body, baseUrl) {
  return [
    { task_status: 'PENDING' },
    { task_status: 'RUNNING' },
    { task_status: 'SUCCEEDED', ...defaultResult(kind, id, body, baseUrl) },
  ]
}

function missingModel(body) {
  if (typeof body?.model === 'string' && body.model) return null
  return json(400, { code: 'InvalidParameter', message: 'Model not specified', request_id: 'fake' })
}

const submissionRoutes = SUBMISSIONS.map(({ path, kind }) => ({
  method: 'POST',
  path,
  auth: true,
  handle: ({ state, req, body, baseUrl }) => {
    if (req.headers['x-dashscope-async'] !== 'enable') {
      return json(403, { code: 'AccessDenied', message: 'current user api does not support synchronous calls' })
    }
    const bad = missingModel(body)
    if (bad) return bad
    const id = `task-${state.nextTask++}`
    const script = state.scripts.shift()
    // A scripted step may name `result: true` to get the kind's default result merged in.
    const steps = (script ?? defaultSteps(kind, id, body, baseUrl)).map((s) =>
      s && s.result === true ? { ...defaultResult(kind, id, body, baseUrl), ...s, result: undefined } : s,
    )
    state.jobs.set(id, { kind, body, steps, polls: 0 })
    return json(200, { request_id: `req-${id}`, output: { task_id: id, task_status: 'PENDING' } })
  },
}))

const taskRoute = {
  method: 'GET',
  prefix: '/api/v1/tasks/',
  auth: true,
  handle: ({ state, path }) => {
    const id = decodeURIComponent(path.slice('/api/v1/tasks/'.length))
    const job = state.jobs.get(id)
    if (!job) return json(200, { request_id: 'fake', output: { task_id: id, task_status: 'UNKNOWN' } })
    const step = job.steps[Math.min(job.polls, job.steps.length - 1)]
    job.polls++
    // A step with `status` is a whole scripted answer (a failing state request).
    if (step && typeof step.status === 'number') return step
    return json(200, { request_id: `req-${id}`, output: { task_id: id, ...step } })
  },
}

export const jobRoutes = [...submissionRoutes, taskRoute]
