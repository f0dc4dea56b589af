// The generation proxy: /api/proxy/status, quote, generation jobs and their state, chat, speech
// recognition, vision prompt, voice enrolment, speech synthesis and lip-sync tasks.
//
// Job ids are "pjob-<n>" and "retalk-<n>" in submission order, so a test can script a job's
// state answers with fake.queue('GET', '/api/proxy/gen/tasks/pjob-1', [...]). Without a script a
// job answers PENDING, RUNNING, then SUCCEEDED with links for its kind. `proxyConfig(state)`
// holds the switches (enabled, key configured, the prices table) a test may change, and the
// bytes the result video links serve (`video`).

import { detail, json } from '../respond.mjs'
import { familyState } from '../state.mjs'

export const DEFAULT_PRICES = {
  'wanx2.1-t2v-plus': 1.2,
  'wanx2.1-t2v-turbo': 0.6,
  'wanx2.1-i2v-plus': 1.2,
  'wanx2.1-i2v-turbo': 0.6,
  'wanx2.1-t2i-plus': 0.2,
  'wanx2.1-t2i-turbo': 0.14,
  'wanx2.1-imageedit': 0.14,
  'qwen-plus': 0.01,
  'qwen-vl-max': 0.02,
  'fun-asr': 0.01,
}

/** The family's state: switches, prices, jobs and counters. */
export function proxyConfig(state) {
  return familyState(state, 'proxy', () => ({
    enabled: true,
    keyConfigured: true,
    prices: { ...DEFAULT_PRICES },
    jobs: new Map(), // id -> { kind, body, polls }
    retalks: new Map(),
    next: 1,
    /** Bytes served for result videos (/__proxy-files/….mp4), e.g. a real MP4; null: placeholder bytes. */
    video: null,
  }))
}

const IMAGE_KINDS = new Set(['t2i', 'imageedit', 'imgproc'])
const JOB_KINDS = new Set(['t2v', 'i2v', 't2i', 'video_extend', 'imageedit', 'imgproc'])

function jobResult(kind, id, body, baseUrl) {
  if (IMAGE_KINDS.has(kind)) {
    const n = Math.max(1, Math.min(4, Number(body?.parameters?.n) || 1))
    return { image_urls: Array.from({ length: n }, (_, i) => `${baseUrl}/__proxy-files/${id}-${i + 1}.png`) }
  }
  return { video_url: `${baseUrl}/__proxy-files/${id}.mp4` }
}

function progressAnswer(polls, done) {
  if (polls === 0) return { task_status: 'PENDING' }
  if (polls === 1) return { task_status: 'RUNNING' }
  return { task_status: 'SUCCEEDED', message: '', ...done }
}

function requireText(body, field) {
  return typeof body?.[field] === 'string' && body[field] ? null : detail(422, `${field} 不能为空`)
}

export const proxyRoutes = [
  {
    method: 'GET',
    path: '/api/proxy/status',
    auth: true,
    handle: ({ state }) => {
      const c = proxyConfig(state)
      return json(200, { enabled: c.enabled, prices: c.prices })
    },
  },
  {
    method: 'POST',
    path: '/api/proxy/quote',
    auth: true,
    handle: ({ state, body }) => {
      const c = proxyConfig(state)
      const unit = Number(c.prices[body?.model] ?? 0)
      const count = Number(body?.count ?? 1) || 1
      return json(200, { enabled: c.enabled, key_configured: c.keyConfigured, price: unit * count })
    },
  },
  {
    method: 'POST',
    path: '/api/proxy/gen/submit',
    auth: true,
    handle: ({ state, body }) => {
      const c = proxyConfig(state)
      if (!c.enabled) return detail(403, '代理模式暂未开放')
      if (!JOB_KINDS.has(body?.kind)) return detail(422, `不支持的任务类型：${body?.kind}`)
      const id = `pjob-${c.next++}`
      c.jobs.set(id, { kind: body.kind, body, polls: 0 })
      return json(200, { task_id: id })
    },
  },
  {
    method: 'GET',
    prefix: '/api/proxy/gen/tasks/',
    auth: true,
    handle: ({ state, path, baseUrl }) => {
      const id = decodeURIComponent(path.slice('/api/proxy/gen/tasks/'.length))
      const job = proxyConfig(state).jobs.get(id)
      if (!job) return detail(404, '任务不存在')
      const answer = progressAnswer(job.polls++, jobResult(job.kind, id, job.body, baseUrl))
      return json(200, { task_id: id, ...answer })
    },
  },
  {
    method: 'POST',
    path: '/api/proxy/chat',
    auth: true,
    handle: ({ body }) => requireText(body, 'model') ?? json(200, { content: `代理回复：${String(body?.user ?? '').slice(0, 40)}` }),
  },
  {
    method: 'POST',
    path: '/api/proxy/asr',
    auth: true,
    handle: ({ body }) => requireText(body, 'file_url') ?? json(200, { text: '大家好，今天给大家分享三个剪辑小技巧。' }),
  },
  {
    method: 'POST',
    path: '/api/proxy/vl-prompt',
    auth: true,
    handle: ({ body }) => {
      if (!body?.file_url && !body?.image_url) return detail(422, 'file_url 或 image_url 不能为空')
      return json(200, { content: body.image_url ? '代理文案：一款简洁耐用的产品。' : '一个人在海边慢慢走过，镜头缓慢跟随。' })
    },
  },
  {
    method: 'POST',
    path: '/api/proxy/voice-enroll',
    auth: true,
    handle: ({ state, body }) => {
      const bad = requireText(body, 'sample_url')
      if (bad) return bad
      const c = proxyConfig(state)
      return json(200, { voice_id: `${body.target_model ?? 'voice'}-${body.prefix ?? 'qovra'}-${c.next++}` })
    },
  },
  {
    method: 'POST',
    path: '/api/proxy/tts',
    auth: true,
    handle: ({ state, body, baseUrl }) => {
      const bad = requireText(body, 'text') ?? requireText(body, 'voice')
      if (bad) return bad
      const c = proxyConfig(state)
      return json(200, { audio_url: `${baseUrl}/__proxy-files/tts-${c.next++}.${body.format ?? 'wav'}` })
    },
  },
  {
    method: 'POST',
    path: '/api/proxy/retalk/submit',
    auth: true,
    handle: ({ state, body }) => {
      const bad = requireText(body, 'video_url') ?? requireText(body, 'audio_url')
      if (bad) return bad
      const c = proxyConfig(state)
      const id = `retalk-${c.next++}`
      c.retalks.set(id, { polls: 0 })
      return json(200, { task_id: id })
    },
  },
  {
    method: 'GET',
    prefix: '/api/proxy/retalk/task/',
    auth: true,
    handle: ({ state, path, baseUrl }) => {
      const id = decodeURIComponent(path.slice('/api/proxy/retalk/task/'.length))
      const task = proxyConfig(state).retalks.get(id)
      if (!task) return detail(404, '任务不存在')
      return json(200, { task_id: id, ...progressAnswer(task.polls++, { video_url: `${baseUrl}/__proxy-files/${id}.mp4` }) })
    },
  },
  {
    method: 'GET',
    prefix: '/__proxy-files/',
    handle: ({ state, path }) => {
      const video = proxyConfig(state).video
      if (video && path.endsWith('.mp4')) return { status: 200, body: video, contentType: 'video/mp4' }
      return { status: 200, body: Buffer.from('fake proxy file'), contentType: 'application/octet-stream' }
    },
  },
]
