// POST /api/video-rewrite/ephemeral-upload: multipart upload of one file in the field "file",
// answering { url } — a short-lived address served back by GET /ephemeral/<id>/<name>.
import { randomBytes } from 'node:crypto'
import { detail, json } from '../respond.mjs'

/** Finds one part of a multipart body by field name. */
export function multipartPart(contentType, raw, field) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType ?? '')
  if (!m) return null
  const boundary = Buffer.from('--' + (m[1] ?? m[2]).trim())
  let pos = raw.indexOf(boundary)
  while (pos !== -1) {
    const start = pos + boundary.length
    const next = raw.indexOf(boundary, start)
    if (next === -1) break
    const part = raw.subarray(start, next)
    const headEnd = part.indexOf('\r\n\r\n')
    if (headEnd !== -1) {
      const head = part.subarray(0, headEnd).toString('utf8')
      const name = /name="([^"]*)"/i.exec(head)?.[1]
      if (name === field) {
        const filename = /filename="([^"]*)"/i.exec(head)?.[1] ?? ''
        const type = /content-type:\s*([^\r\n]+)/i.exec(head)?.[1] ?? 'application/octet-stream'
        let data = part.subarray(headEnd + 4)
        if (data.subarray(-2).toString() === '\r\n') data = data.subarray(0, -2)
        return { filename, contentType: type, data }
      }
    }
    pos = next
  }
  return null
}

export const uploadRoutes = [
  {
    method: 'POST',
    path: '/api/video-rewrite/ephemeral-upload',
    auth: true,
    handle: ({ state, req, raw, baseUrl }) => {
      const part = multipartPart(req.headers['content-type'], raw, 'file')
      if (!part) return detail(422, [{ loc: ['body', 'file'], msg: 'Field required', type: 'missing' }])
      const id = randomBytes(6).toString('hex')
      const name = part.filename || 'upload.bin'
      state.uploads.set(id, { ...part, filename: name })
      return json(200, { url: `${baseUrl}/ephemeral/${id}/${encodeURIComponent(name)}` })
    },
  },
  {
    method: 'GET',
    prefix: '/ephemeral/',
    handle: ({ state, path }) => {
      const id = path.split('/')[2]
      const file = state.uploads.get(id)
      if (!file) return detail(404, 'Not Found')
      return { status: 200, body: file.data, contentType: file.contentType }
    },
  },
]
