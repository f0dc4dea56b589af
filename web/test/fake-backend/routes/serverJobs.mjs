// Server jobs: upscaling (/api/video-upscale/…) and watermark removal with the media toolbox
// (/api/video-watermark/…). A presign answers a PUT target on this same loopback server
// (/put/<family>/<id>?sig=…); the job starts only once its file arrived there, moves one stage
// per state read and ends with a result address served from /results/<family>/<id>.
//
// Tests steer the jobs through the family state: `familyState(state, 'serverJobs', …)` holds
// `upscaleLimits`, `watermarkLimits`, `readsToFinish` (state reads until success) and `failWith`
// (an error text: jobs then end failed).
import { randomBytes } from 'node:crypto'
import { detail, json } from '../respond.mjs'
import { familyState } from '../state.mjs'

export const TOOLBOX = [
  { key: 'h2v', label: '横转竖', desc: '横屏视频智能转竖屏', cat: 'video', out: 'video' },
  { key: 'caption', label: '字幕提取', desc: '识别画面字幕导出 SRT', cat: 'video', out: 'text' },
  { key: 'cover', label: '智能封面', desc: '挑选精彩画面做封面', cat: 'video', out: 'image' },
  { key: 'matting', label: '绿幕抠像', desc: '绿幕素材换背景', cat: 'video', out: 'video' },
  { key: 'beauty', label: '美颜', desc: '美白磨皮瘦脸', cat: 'video', out: 'video' },
  { key: 'denoise', label: '语音降噪', desc: '去掉底噪留人声', cat: 'audio', out: 'audio' },
]

const UPSCALE_STAGES = ['uploading_oss', 'super_resolving', 'transferring']

function jobsState(state) {
  return familyState(state, 'serverJobs', () => ({
    upscaleLimits: { enabled: true, max_mb: 1024, max_seconds: 300 },
    watermarkLimits: { enabled: true, max_mb: 500, max_minutes: 30, toolbox: TOOLBOX },
    readsToFinish: 2,
    failWith: '',
    upscale: new Map(), // id -> job
    media: new Map(),
    puts: new Map(), // "<family>/<id>" -> { sig, data }
    seq: 0,
  }))
}

function newJob(s, family, body, baseUrl) {
  const id = family === 'upscale' ? String(++s.seq) : 'm' + ++s.seq
  const sig = randomBytes(8).toString('hex')
  const job = {
    id,
    filename: String(body?.filename ?? ''),
    size: Number(body?.size ?? 0),
    status: 'pending',
    stage: 'uploaded',
    created_at: new Date(Date.now() + s.seq * 1000).toISOString().slice(0, 19),
    reads: 0,
    start: null,
  }
  s.puts.set(`${family}/${id}`, { sig, data: null })
  ;(family === 'upscale' ? s.upscale : s.media).set(id, job)
  return { id, put_url: `${baseUrl}/put/${family}/${id}?sig=${sig}` }
}

function uploaded(s, family, id) {
  return !!s.puts.get(`${family}/${id}`)?.data
}

/** One state read: the job moves a stage, and ends after `readsToFinish` reads. */
function advance(s, family, job, baseUrl) {
  if (job.status !== 'running') return
  job.reads++
  if (family === 'upscale') job.stage = UPSCALE_STAGES[Math.min(job.reads, UPSCALE_STAGES.length - 1)]
  if (job.reads < s.readsToFinish) return
  if (s.failWith) {
    job.status = 'failed'
    job.error = s.failWith
    return
  }
  job.status = 'success'
  if (family === 'upscale') job.stage = 'done'
  job.video_url = `${baseUrl}/results/${family}/${job.id}`
}

function publicJob(job) {
  const { reads, start, size, ...rest } = job
  return rest
}

// /api/video-<family>/jobs/<id>[/start]
function parseJobPath(path, prefix) {
  const rest = path.slice(prefix.length).split('/')
  return { id: decodeURIComponent(rest[0] ?? ''), action: rest[1] ?? '' }
}

function jobRoutes(family, prefix) {
  const jobs = (s) => (family === 'upscale' ? s.upscale : s.media)
  return [
    {
      method: 'POST',
      path: `${prefix}presign`,
      auth: true,
      handle: ({ state, body, baseUrl }) => {
        if (!body?.filename) return detail(422, [{ loc: ['body', 'filename'], msg: 'Field required', type: 'missing' }])
        return json(200, newJob(jobsState(state), family, body, baseUrl))
      },
    },
    {
      method: 'GET',
      path: `${prefix}jobs`,
      auth: true,
      handle: ({ state, query }) => {
        const limit = Number(query.get('limit') ?? 8)
        const offset = Number(query.get('offset') ?? 0)
        const all = [...jobs(jobsState(state)).values()]
        all.reverse()
        return json(200, { rows: all.slice(offset, offset + limit).map(publicJob), total: all.length })
      },
    },
    {
      method: 'GET',
      prefix: `${prefix}jobs/`,
      auth: true,
      handle: ({ state, path, baseUrl }) => {
        const s = jobsState(state)
        const job = jobs(s).get(parseJobPath(path, `${prefix}jobs/`).id)
        if (!job) return detail(404, '任务不存在')
        advance(s, family, job, baseUrl)
        return json(200, publicJob(job))
      },
    },
    {
      method: 'POST',
      prefix: `${prefix}jobs/`,
      auth: true,
      handle: ({ state, path, body }) => {
        const s = jobsState(state)
        const { id, action } = parseJobPath(path, `${prefix}jobs/`)
        const job = jobs(s).get(id)
        if (!job || action !== 'start') return detail(404, '任务不存在')
        if (!uploaded(s, family, id)) return detail(400, '源视频尚未上传')
        if (family === 'upscale' && body?.mode === 'cyok' && !(body.access_key_id && body.access_key_secret)) {
          return detail(400, '缺少 AccessKey')
        }
        job.start = body ?? {}
        job.status = 'running'
        if (family === 'upscale') job.stage = 'uploading_oss'
        else job.mode_label = TOOLBOX.find((t) => t.key === body?.mode)?.label ?? ''
        return json(200, family === 'upscale' ? { status: job.status, stage: job.stage } : { ok: true })
      },
    },
    {
      method: 'DELETE',
      prefix: `${prefix}jobs/`,
      auth: true,
      handle: ({ state, path }) => {
        const s = jobsState(state)
        const { id } = parseJobPath(path, `${prefix}jobs/`)
        if (!jobs(s).delete(id)) return detail(404, '任务不存在')
        return json(200, { ok: true })
      },
    },
  ]
}

export const serverJobRoutes = [
  {
    method: 'GET',
    path: '/api/video-upscale/quota',
    auth: true,
    handle: ({ state }) => json(200, jobsState(state).upscaleLimits),
  },
  {
    method: 'GET',
    path: '/api/video-watermark/quota',
    auth: true,
    handle: ({ state }) => json(200, jobsState(state).watermarkLimits),
  },
  ...jobRoutes('upscale', '/api/video-upscale/'),
  ...jobRoutes('watermark', '/api/video-watermark/'),
  {
    // The presigned PUT target: no bearer token, the signature of the presign instead.
    method: 'PUT',
    prefix: '/put/',
    handle: ({ state, path, query, raw }) => {
      const s = jobsState(state)
      const [, , family, id] = path.split('/')
      const slot = s.puts.get(`${family}/${id}`)
      if (!slot || query.get('sig') !== slot.sig) return { status: 403, body: 'SignatureDoesNotMatch' }
      slot.data = raw
      return { status: 200 }
    },
  },
  {
    method: 'GET',
    prefix: '/results/',
    handle: ({ state, path }) => {
      const s = jobsState(state)
      const [, , family, id] = path.split('/')
      const slot = s.puts.get(`${family}/${id}`)
      if (!slot?.data) return detail(404, 'Not Found')
      return { status: 200, body: slot.data, contentType: 'video/mp4' }
    },
  },
]

/** The family state of the server jobs, for tests that steer or inspect them. */
export function serverJobsState(state) {
  return jobsState(state)
}
