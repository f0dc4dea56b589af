// The digital-human endpoints: materials (GET /api/dh/sources, POST /api/dh/assets,
// DELETE /api/dh/assets/<id>, files served back by GET /__dh-files/<id>/<name>), the planner
// (POST /api/dh/plan) and product scripts (POST /api/dh/product-script).
//
// The planner answers the steps the page runs through the generation proxy (routes/proxy.mjs):
// a face clip (the user's on-camera clip as it is, image-to-video from a portrait, or
// text-to-video), speech (the user's recording as it is, or speech synthesis of the script), then
// lip-sync into the slot `result_url`. `dhState(state)` holds the assets; a test may script any
// answer with fake.queue as usual.

import { detail, json } from '../respond.mjs'
import { familyState } from '../state.mjs'
import { multipartPart } from './uploads.mjs'
import { listedVoices } from './voices.mjs'

export const DH_KINDS = ['portrait', 'product', 'audio', 'actor', 'reference']

export function dhState(state) {
  return familyState(state, 'digitalHuman', () => ({ assets: new Map(), nextId: 1 }))
}

function publicAsset(a) {
  return { id: a.id, url: a.url, name: a.name }
}

function sources(state, baseUrl) {
  const assets = Object.fromEntries(DH_KINDS.map((k) => [k, []]))
  for (const a of [...dhState(state).assets.values()].reverse()) assets[a.kind].push(publicAsset(a))
  return { assets, ...listedVoices(state, baseUrl) }
}

function assetOf(state, id, kind) {
  const a = dhState(state).assets.get(Number(id))
  return a && (!kind || a.kind === kind) ? a : null
}

const DEFAULT_FACE = '正对镜头、镜头固定的近景主播'

/** The steps for a plan request, or an error answer. */
export function planFor(state, body) {
  const script = typeof body?.script === 'string' ? body.script : ''
  const audio = body?.audio_id ? assetOf(state, body.audio_id, 'audio') : null
  const actor = body?.actor_id ? assetOf(state, body.actor_id, 'actor') : null
  const portrait = body?.portrait_id ? assetOf(state, body.portrait_id, 'portrait') : null
  if (body?.audio_id && !audio) return detail(404, '录音不存在')
  if (body?.actor_id && !actor) return detail(404, '出镜视频不存在')
  if (body?.portrait_id && !portrait) return detail(404, '人物图不存在')
  if (!script.trim() && !audio) return detail(422, '请先写文案或选择录音')
  if (!body?.voice_id && !audio) return detail(422, '请先选择音色')

  const ops = []
  const warnings = []
  let video
  if (actor) {
    video = actor.url
  } else if (portrait) {
    ops.push({ op: 'i2v', title: '照片生成出镜视频', model: 'wanx2.1-i2v-turbo', input: { img_url: portrait.url, prompt: body.face_prompt || DEFAULT_FACE }, parameters: { size: body.size || '720*1280' }, produces: 'face' })
    video = '$face'
  } else {
    ops.push({ op: 't2v', title: '生成出镜形象', model: 'wanx2.1-t2v-turbo', input: { prompt: body?.face_prompt || DEFAULT_FACE }, parameters: { size: body?.size || '720*1280' }, produces: 'face' })
    video = '$face'
  }
  let speech
  if (audio) {
    speech = audio.url
    if (script.trim()) warnings.push('已选录音，文案不会再合成语音')
  } else {
    ops.push({ op: 'tts', title: '合成配音', model: body.voice_model || 'cosyvoice-v3.5-flash', input: { text: script, voice: body.voice_id }, produces: 'speech' })
    speech = '$speech'
  }
  ops.push({ op: 'retalk', title: '对口型合成', model: 'videoretalk', input: { video_url: video, audio_url: speech }, parameters: { video_extension: true }, produces: 'result_url' })
  return json(200, { ops, warnings })
}

export const digitalHumanRoutes = [
  {
    method: 'GET',
    path: '/api/dh/sources',
    auth: true,
    handle: ({ state, baseUrl }) => json(200, sources(state, baseUrl)),
  },
  {
    method: 'POST',
    path: '/api/dh/assets',
    auth: true,
    handle: ({ state, req, raw, query, baseUrl }) => {
      const kind = query.get('kind') ?? ''
      if (!DH_KINDS.includes(kind)) return detail(422, `不支持的素材类型：${kind}`)
      let meta = null
      if (query.has('meta')) {
        try {
          meta = JSON.parse(query.get('meta'))
        } catch {
          return detail(422, 'meta 不是 JSON')
        }
      }
      const part = multipartPart(req.headers['content-type'], raw, 'file')
      if (!part) return detail(422, [{ loc: ['body', 'file'], msg: 'Field required', type: 'missing' }])
      const s = dhState(state)
      const id = s.nextId++
      const name = query.get('name') || part.filename || `asset-${id}`
      const asset = {
        id,
        kind,
        name,
        meta,
        data: part.data,
        contentType: part.contentType,
        url: `${baseUrl}/__dh-files/${id}/${encodeURIComponent(name)}`,
      }
      s.assets.set(id, asset)
      return json(200, publicAsset(asset))
    },
  },
  {
    method: 'DELETE',
    prefix: '/api/dh/assets/',
    auth: true,
    handle: ({ state, path }) => {
      const id = Number(decodeURIComponent(path.slice('/api/dh/assets/'.length)))
      if (!dhState(state).assets.delete(id)) return detail(404, '素材不存在')
      return json(200, { ok: true })
    },
  },
  {
    method: 'GET',
    prefix: '/__dh-files/',
    handle: ({ state, path }) => {
      const a = assetOf(state, path.split('/')[2])
      if (!a) return detail(404, 'Not Found')
      return { status: 200, body: a.data, contentType: a.contentType }
    },
  },
  {
    method: 'POST',
    path: '/api/dh/plan',
    auth: true,
    handle: ({ state, body }) => planFor(state, body),
  },
  {
    method: 'POST',
    path: '/api/dh/product-script',
    auth: true,
    handle: ({ state, body }) => {
      const ids = Array.isArray(body?.product_ids) ? body.product_ids : []
      if (!ids.length) return detail(422, '请先选择产品图')
      const names = ids.map((id) => assetOf(state, id, 'product')?.name ?? `产品${id}`)
      const points = String(body?.selling_points ?? '').trim()
      return json(200, {
        script: `给大家看看这${names.length}件好东西：${names.join('、')}。${points ? `重点说一下：${points}。` : ''}用了一段时间，真心觉得值。`,
      })
    },
  },
]
