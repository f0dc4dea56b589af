// Source videos of the video rewrite page: /api/video-rewrite/assets (list, multipart upload,
// delete, preview with the token), their short-lived and signed public addresses, and the
// resolution of a share link (transcribe-link/ephemeral-url). Public addresses point back at
// this loopback server (/public/<id>), so the page's reachability check can be exercised.
//
// `rewriteState(state)` holds `assets` (id -> { id, filename, duration, data }) and `ephemeral`
// ("ok", or a status number the ephemeral-url request fails with).
import { detail, json } from '../respond.mjs'
import { familyState, userOfRequest } from '../state.mjs'
import { multipartPart } from './uploads.mjs'

function rewriteState(state) {
  return familyState(state, 'rewrite', () => ({
    assets: new Map(),
    ephemeral: 'ok',
    links: [], // links resolved by transcribe-link
    seq: 0,
  }))
}

const PREFIX = '/api/video-rewrite/assets/'

function assetOf(s, path) {
  const id = decodeURIComponent(path.slice(PREFIX.length).split('/')[0] ?? '')
  return s.assets.get(id)
}

function actionOf(path) {
  return path.slice(PREFIX.length).split('/')[1] ?? ''
}

export const rewriteRoutes = [
  {
    method: 'GET',
    path: '/api/video-rewrite/assets',
    auth: true,
    handle: ({ state }) => {
      const rows = [...rewriteState(state).assets.values()].reverse().map(({ data, ...row }) => row)
      return json(200, { rows })
    },
  },
  {
    method: 'POST',
    path: '/api/video-rewrite/assets/upload',
    auth: true,
    handle: ({ state, req, raw }) => {
      const part = multipartPart(req.headers['content-type'], raw, 'file')
      if (!part) return detail(422, [{ loc: ['body', 'file'], msg: 'Field required', type: 'missing' }])
      const s = rewriteState(state)
      const id = String(++s.seq)
      s.assets.set(id, { id, filename: part.filename || 'video.mp4', duration: 12.4, data: part.data })
      return json(200, { id })
    },
  },
  {
    method: 'POST',
    path: '/api/video-rewrite/transcribe-link/ephemeral-url',
    auth: true,
    handle: ({ state, body, baseUrl }) => {
      const s = rewriteState(state)
      const link = String(body?.url ?? '')
      if (!/^https?:\/\//.test(link)) return detail(400, '无法解析该链接')
      s.links.push(link)
      return json(200, { url: `${baseUrl}/public/link-${s.links.length}.mp4` })
    },
  },
  {
    method: 'DELETE',
    prefix: PREFIX,
    auth: true,
    handle: ({ state, path }) => {
      const s = rewriteState(state)
      const asset = assetOf(s, path)
      if (!asset) return detail(404, '素材不存在')
      s.assets.delete(asset.id)
      return json(200, { ok: true })
    },
  },
  {
    method: 'POST',
    prefix: PREFIX,
    auth: true,
    handle: ({ state, path, baseUrl }) => {
      const s = rewriteState(state)
      const asset = assetOf(s, path)
      if (!asset || actionOf(path) !== 'ephemeral-url') return detail(404, 'Not Found')
      if (s.ephemeral !== 'ok') return detail(Number(s.ephemeral), '未配置 OSS 直传')
      return json(200, { url: `${baseUrl}/public/${asset.id}` })
    },
  },
  {
    method: 'GET',
    prefix: PREFIX,
    // The preview also takes the token as a query key, so the auth check is made here.
    handle: ({ state, req, path, query, baseUrl }) => {
      const s = rewriteState(state)
      const user = userOfRequest(state, req) ?? (state.tokens.has(query.get('token')) ? {} : null)
      if (!user) return detail(401, '登录已失效，请重新登录')
      const asset = assetOf(s, path)
      if (!asset) return detail(404, '素材不存在')
      const action = actionOf(path)
      if (action === 'preview') return { status: 200, body: asset.data, contentType: 'video/mp4' }
      if (action === 'public-url') return json(200, { url: `${baseUrl}/public/${asset.id}?signed=1` })
      return detail(404, 'Not Found')
    },
  },
  {
    method: 'HEAD',
    prefix: '/public/',
    handle: () => ({ status: 200 }),
  },
  {
    method: 'GET',
    prefix: '/public/',
    handle: ({ state, path }) => {
      const asset = rewriteState(state).assets.get(path.slice('/public/'.length))
      return asset ? { status: 200, body: asset.data, contentType: 'video/mp4' } : { status: 200, body: 'FAKE-LINK-VIDEO' }
    },
  },
]

export { rewriteState }
