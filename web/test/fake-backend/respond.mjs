// Writing answers, including the scripted shapes: JSON, text, HTML, empty bodies, delays and
// dropped connections.

/**
 * An answer: { status = 200, reason, json, body, html, contentType, headers, delayMs, drop }.
 * reason     -> the status line's reason phrase (Node's own when absent); it and header values go
 *               out one byte per character (raw UTF-8 bytes: Buffer.from(text).toString('latin1'))
 * json       -> JSON body with "application/json"
 * body       -> text (or Buffer) with contentType (default "text/plain; charset=utf-8")
 * html       -> text with "text/html; charset=utf-8"
 * (none)     -> empty body, no content type
 * delayMs    -> wait before answering
 * drop: true -> close the connection without any answer
 * drop: 'mid-body' -> send the status line, headers and part of the body, then close
 * hang: true -> take the request and never answer (the connection stays open until the client
 *               gives up or the fake closes)
 * stream: { first, piece, everyMs = 0 } -> status, headers and `first` at once, then `piece` every
 *               `everyMs` ms (0: as fast as the client takes them) for ever, until the client closes
 *               the connection (openStreams counts the streams still running)
 */
export async function writeAnswer(req, res, answer) {
  const a = answer ?? {}
  if (a.delayMs) await new Promise((r) => setTimeout(r, a.delayMs))
  if (a.drop === true) {
    req.socket.destroy()
    return
  }
  if (a.hang === true) return
  if (a.stream) {
    writeStream(req, res, a)
    return
  }
  const status = a.status ?? 200
  // Open to any origin, so a page served by the dev server in a plain browser can use the fake too.
  const headers = { 'access-control-allow-origin': '*', ...(a.headers ?? {}) }
  let payload = null
  if (a.json !== undefined) {
    payload = Buffer.from(JSON.stringify(a.json))
    headers['content-type'] ??= 'application/json'
  } else if (a.html !== undefined) {
    payload = Buffer.from(String(a.html))
    headers['content-type'] ??= 'text/html; charset=utf-8'
  } else if (a.body !== undefined) {
    payload = Buffer.isBuffer(a.body) ? a.body : Buffer.from(String(a.body))
    headers['content-type'] ??= a.contentType ?? 'text/plain; charset=utf-8'
  }
  if (a.drop === 'mid-body') {
    const data = payload ?? Buffer.from('{"partial":')
    headers['content-length'] = String(data.length + 64)
    res.writeHead(status, headers)
    res.write(data.subarray(0, Math.max(1, Math.floor(data.length / 2))))
    setTimeout(() => req.socket.destroy(), 10)
    return
  }
  if (payload) headers['content-length'] = String(payload.length)
  if (a.reason !== undefined) res.writeHead(status, a.reason, headers)
  else res.writeHead(status, headers)
  res.end(payload ?? undefined)
}

export const json = (status, value) => ({ status, json: value })
export const detail = (status, d) => ({ status, json: { detail: d } })

let streams = 0

/** The endless answers still being sent (each ends only when its client closes the connection). */
export function openStreams() {
  return streams
}

function writeStream(req, res, a) {
  const { first = '', piece, everyMs = 0 } = a.stream
  const chunk = Buffer.isBuffer(piece) ? piece : Buffer.from(String(piece))
  res.writeHead(a.status ?? 200, { 'content-type': a.contentType ?? 'application/json', ...(a.headers ?? {}) })
  streams++
  let ended = false
  let timer
  const end = () => {
    if (ended) return
    ended = true
    streams--
    clearTimeout(timer)
  }
  res.on('close', end)
  req.socket.on('close', end)
  const next = () => {
    if (ended) return
    // With a pace, one piece per tick; without, as much as the client takes (paused while it does not read).
    if (everyMs > 0) {
      res.write(chunk)
      timer = setTimeout(next, everyMs)
    } else if (res.write(chunk)) {
      setImmediate(next)
    } else {
      res.once('drain', next)
    }
  }
  if (first) res.write(first)
  next()
}
