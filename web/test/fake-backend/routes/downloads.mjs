// Link export of the download page: POST /api/export/<toolId> { url } resolves a share link into
// a file the backend delivers at /api/export/files/<id> (token in the query key `token` or the
// bearer header), and a public copy on the archive path /archive/<id>.mp4 (no token).
//
// Tests steer it through `downloadsState(state)`: `file` (the bytes served), `result` (fields
// merged into every export answer), `fileFails` (the token download answers 502).
import { detail, json } from '../respond.mjs'
import { familyState, userOfRequest } from '../state.mjs'

function downloadsState(state) {
  return familyState(state, 'downloads', () => ({
    file: Buffer.from('FAKE-MP4-BYTES'),
    result: {},
    fileFails: false,
    exports: new Map(), // id -> { tool, url }
    seq: 0,
  }))
}

function tokenOk(state, req, query) {
  const token = query.get('token')
  if (token && state.tokens.has(token)) return true
  return !!userOfRequest(state, req)
}

export const downloadRoutes = [
  {
    method: 'POST',
    prefix: '/api/export/',
    auth: true,
    handle: ({ state, path, body, baseUrl }) => {
      const s = downloadsState(state)
      const tool = decodeURIComponent(path.slice('/api/export/'.length))
      if (!state.tools.some((t) => t.id === tool)) return detail(404, '不支持的平台')
      const link = String(body?.url ?? '').trim()
      if (!/^https?:\/\//.test(link)) return detail(400, '链接无法解析')
      const id = String(++s.seq)
      s.exports.set(id, { tool, url: link })
      return json(200, {
        title: '春日 vlog',
        nickname: '小鹿',
        size: s.file.length,
        download: `/api/export/files/${id}?fmt=mp4`,
        archived_url: `${baseUrl}/archive/${id}.mp4`,
        filename: `${tool}-${id}.mp4`,
        ...s.result,
      })
    },
  },
  {
    method: 'GET',
    prefix: '/api/export/files/',
    handle: ({ state, req, path, query }) => {
      const s = downloadsState(state)
      if (!tokenOk(state, req, query)) return detail(401, '登录已失效，请重新登录')
      if (!s.exports.has(path.split('/')[4])) return detail(404, 'Not Found')
      if (s.fileFails) return detail(502, '文件暂不可用')
      return { status: 200, body: s.file, contentType: 'video/mp4' }
    },
  },
  {
    method: 'GET',
    prefix: '/archive/',
    handle: ({ state, path }) => {
      const s = downloadsState(state)
      const id = path.slice('/archive/'.length).replace(/\.mp4$/, '')
      if (!s.exports.has(id)) return detail(404, 'Not Found')
      return { status: 200, body: s.file, contentType: 'video/mp4' }
    },
  },
]

export { downloadsState }
