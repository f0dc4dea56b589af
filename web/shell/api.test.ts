import { beforeEach, describe, expect, it, vi } from 'vitest'
import { native } from '@/test/native-fake'
import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import {
  ApiError,
  appPlatform,
  backend,
  backendRequest,
  checkHealth,
  chooseSavePath,
  downloadBackendFile,
  downloadUpdate,
  downloadUrlToFolder,
  ensureDownloadDirs,
  ensureDownloadSubdir,
  fetchBackendBlobUrl,
  fetchBlobUrl,
  getDownloadDirs,
  listVideos,
  openExternal,
  putFile,
  runInstaller,
  saveBytesToFolder,
  saveFileAs,
  statFile,
  uploadToBackend,
  uploadEphemeral,
} from '@/shell/api'

import { transportAnswers } from '@/test/fake-backend/hostile.mjs'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

useFakeBackend()

async function failure(p: Promise<unknown>): Promise<ApiError> {
  try {
    await p
  } catch (e) {
    return e as ApiError
  }
  throw new Error('expected a failure')
}

describe('request shapes', () => {
  it.each([
    ['POST with an empty object', () => backend.post('/echo', {}), 'POST', '{}', 'application/json'],
    ['POST without body', () => backend.post('/echo'), 'POST', '', undefined],
    ['PUT with body', () => backend.put('/echo', { a: 1 }), 'PUT', '{"a":1}', 'application/json'],
    ['PATCH with body', () => backend.patch('/echo', { b: [2] }), 'PATCH', '{"b":[2]}', 'application/json'],
    ['GET', () => backend.get('/echo'), 'GET', '', undefined],
    ['DELETE', () => backend.del('/echo'), 'DELETE', '', undefined],
  ])('%s', async (_name, call, method, bodyText, contentType) => {
    fake.queue('*', '/echo', { json: { ok: true } })
    await expect(call()).resolves.toEqual({ ok: true })
    const [req] = fake.requestsTo(method, '/echo')
    expect(req.bodyText).toBe(bodyText)
    expect(req.headers['content-type']).toBe(contentType)
  })

  it.each([
    ['/q', { b: 2, a: 'x y' }, '?b=2&a=x+y'],
    ['/q', {}, ''],
    ['/q?z=1', { a: 1 }, '?z=1&a=1'],
    ['/q', undefined, ''],
  ])('path %j with query %j asks %j', async (path, query, search) => {
    fake.queue('GET', '/q', { json: null })
    await backend.get(path, query as Record<string, unknown> | undefined)
    expect(fake.requestsTo('GET', '/q')[0].search).toBe(search)
  })

  it('sends the bearer token only when one is stored, read at each request', async () => {
    fake.queue('GET', '/t', [{ json: 1 }, { json: 2 }])
    await backend.get('/t')
    localStorage.setItem('vt_token', 'abc')
    await backend.get('/t')
    const [first, second] = fake.requestsTo('GET', '/t')
    expect(first.headers.authorization).toBeUndefined()
    expect(second.headers.authorization).toBe('Bearer abc')
  })

  it('reads JSON by content type only: JSON text without it comes back as text', async () => {
    fake.queue('GET', '/x', [{ body: '{"a":1}', contentType: 'text/plain' }, { json: { a: 1 } }])
    await expect(backend.get('/x')).resolves.toBe('{"a":1}')
    await expect(backend.get('/x')).resolves.toEqual({ a: 1 })
  })
})

describe('list cuts', () => {
  it('pass the cuts they are given to the shell, and none otherwise', async () => {
    fake.queue('GET', '/l', [{ json: 1 }, { json: 2 }, { json: 3 }])
    const keepFirst = [{ path: ['items'], max: 400 }]
    await backend.get('/l', { page: 2 }, { keepFirst })
    expect(native.fetches.at(-1)!.init).toMatchObject({ method: 'GET', keepFirst })
    await backend.get('/l')
    await backendRequest('GET', '/l', undefined, undefined, { keepFirst: [] })
    expect(native.fetches.slice(-2).map((f) => (f.init as { keepFirst?: unknown }).keepFirst)).toEqual([undefined, undefined])
    expect(fake.requestsTo('GET', '/l')[0].search).toBe('?page=2')
  })

  // What the shell does with them, as the native fake does it.
  it.each([
    ['a list inside objects', { data: { items: [1, 2, 3, 4] }, n: [1, 2, 3] }, ['data', 'items'], 2, { data: { items: [1, 2] }, n: [1, 2, 3] }],
    ['the root list', [{ a: 1 }, { a: 2 }, { a: 3 }], [], 1, [{ a: 1 }]],
    ['a list to nothing', { items: ['x'] }, ['items'], 0, { items: [] }],
    ['a list shorter than the cut', { items: [1, 2] }, ['items'], 5, { items: [1, 2] }],
    ['a path to an object', { items: { a: [1, 2] } }, ['items'], 1, { items: { a: [1, 2] } }],
    ['a path through a list', { items: [[1, 2, 3]] }, ['items', '0'], 1, { items: [[1, 2, 3]] }],
    ['a path to nothing', { items: [1, 2] }, ['rows'], 1, { items: [1, 2] }],
  ])('%s', async (_name, json, path, max, expected) => {
    fake.queue('GET', '/c', { json })
    await expect(backend.get('/c', undefined, { keepFirst: [{ path, max }] })).resolves.toEqual(expected)
  })

  it('leave an answer that is not JSON as it came', async () => {
    fake.queue('GET', '/c', { body: '{"items":[1,2,3]}', contentType: 'text/plain' })
    await expect(backend.get('/c', undefined, { keepFirst: [{ path: ['items'], max: 1 }] })).resolves.toBe('{"items":[1,2,3]}')
  })
})

describe('failure texts', () => {
  it.each([
    ['detail text', { status: 400, json: { detail: '用户名或密码错误' } }, '用户名或密码错误', 400],
    [
      'detail list with a middle item without msg',
      { status: 422, json: { detail: [{ msg: 'a' }, { loc: ['x'] }, { msg: 'c' }] } },
      'a; ; c',
      422,
    ],
    ['HTML body', { status: 500, html: '<html><body>Internal Server Error</body></html>' }, '请求失败（HTTP 500）', 500],
    ['empty body', { status: 502 }, '请求失败（HTTP 502）', 502],
    ['JSON without detail', { status: 404, json: { error: 'x' } }, '请求失败（HTTP 404）', 404],
    ['empty detail', { status: 400, json: { detail: '' } }, '请求失败（HTTP 400）', 400],
    ['detail object', { status: 409, json: { detail: { code: 1 } } }, '请求失败（HTTP 409）', 409],
    ['detail list whose msg is an object with no callable toString', { status: 422, json: { detail: [{ msg: { toString: 1 } }, { msg: 'b' }] } }, '; b', 422],
    ['detail without JSON content type', { status: 403, body: '{"detail":"禁止"}' }, '禁止', 403],
  ])('%s', async (_n, answer, text, status) => {
    fake.queue('GET', '/fail', answer)
    const e = await failure(backend.get('/fail'))
    expect(e).toBeInstanceOf(ApiError)
    expect(e.message).toBe(text)
    expect(e.status).toBe(status)
  })

  it.each([
    ['a dropped connection', { drop: true as const }],
    ['a connection dropped inside the body', { drop: 'mid-body' as const, json: { a: 'bcdefgh' } }],
  ])('no answer: %s fails with the connection text and status 0', async (_n, answer) => {
    fake.queue('GET', '/gone', answer)
    const e = await failure(backend.get('/gone'))
    expect(e).toBeInstanceOf(ApiError)
    expect(e.status).toBe(0)
    expect(e.message.startsWith(`无法连接后端（${fake.url}）：`)).toBe(true)
    expect(e.message.length).toBeGreaterThan(`无法连接后端（${fake.url}）：`.length)
  })

  it.each([
    ['cut mid-text', 200, '{"token":"abc'],
    ['an HTML page under a JSON content type', 200, '<!doctype html><h1>502</h1>'],
    ['cut in a created answer', 201, '{"items":[{"id":1},'],
  ])('a JSON answer %s fails with one Chinese text, never the parser\'s', async (_n, status, body) => {
    fake.queue('POST', '/cut', { status, body, contentType: 'application/json; charset=utf-8' })
    const e = await failure(backend.post('/cut', {}))
    expect(e).toBeInstanceOf(ApiError)
    expect(e.message).toBe(`服务器返回的数据无法解析（HTTP ${status}）`)
    expect(e.status).toBe(status)
  })

  it("every load the fake's cut-json mode spoils fails with the unreadable-answer text", async () => {
    fake.hostile('cut-json')
    const loads = Object.keys(transportAnswers('cut-json'))
    expect(loads.length).toBeGreaterThan(3)
    for (const load of loads) {
      const [method, path] = load.split(' ')
      const e = await failure(backendRequest(method!, path!, method === 'POST' ? {} : undefined))
      expect(e.message, load).toBe('服务器返回的数据无法解析（HTTP 200）')
    }
  })

  it('an unreachable base names the base in the text', async () => {
    localStorage.setItem('vt_api_base', 'http://127.0.0.1:1/')
    const e = await failure(backendRequest('GET', '/health'))
    expect(e.status).toBe(0)
    expect(e.message).toMatch(/^无法连接后端（http:\/\/127\.0\.0\.1:1）：.+/)
  })
})

describe('status 401', () => {
  it('clears the token, then fires vt-unauthorized, then rejects with the answer text', async () => {
    localStorage.setItem('vt_token', 'stale')
    const order: string[] = []
    const onEvent = () => order.push(`event token=${localStorage.getItem('vt_token')}`)
    window.addEventListener('vt-unauthorized', onEvent)
    fake.queue('GET', '/api/me', { status: 401, json: { detail: '登录已失效' } })
    const e = await failure(
      backend.get('/api/me').catch((err) => {
        order.push('rejected')
        throw err
      }),
    )
    window.removeEventListener('vt-unauthorized', onEvent)
    expect(order).toEqual(['event token=null', 'rejected'])
    expect(e.message).toBe('登录已失效')
    expect(e.status).toBe(401)
  })

  it('a 401 without detail still logs out and fails with the status text', async () => {
    localStorage.setItem('vt_token', 'stale')
    fake.queue('POST', '/x', { status: 401 })
    const e = await failure(backend.post('/x', {}))
    expect(e.message).toBe('请求失败（HTTP 401）')
    expect(localStorage.getItem('vt_token')).toBeNull()
  })

  it('the blob fetch of a backend path does not log out on 401', async () => {
    localStorage.setItem('vt_token', 'keep')
    fake.queue('GET', '/file', { status: 401, json: { detail: [{ msg: 'no' }] } })
    const e = await failure(fetchBackendBlobUrl('/file'))
    expect(e.message).toBe('no')
    expect(localStorage.getItem('vt_token')).toBe('keep')
  })
})

describe('health and blobs', () => {
  it('checks health without token on the given base', async () => {
    localStorage.setItem('vt_token', 'abc')
    await expect(checkHealth(fake.url + '//')).resolves.toEqual({ status: 'ok' })
    const [req] = fake.requestsTo('GET', '/health')
    expect(req.headers.authorization).toBeUndefined()
    fake.queue('GET', '/health', { status: 503, json: { detail: 'down' } })
    expect((await failure(checkHealth())).message).toBe('HTTP 503')
  })

  it('blob fetches answer object URLs; a failed full-URL fetch fails with the status', async () => {
    localStorage.setItem('vt_token', 'abc')
    fake.queue('GET', '/img', { body: 'PNGDATA', contentType: 'image/png' })
    const url = await fetchBackendBlobUrl('/img', { w: 1 })
    expect(url).toMatch(/^blob:/)
    expect(fake.requestsTo('GET', '/img')[0].headers.authorization).toBe('Bearer abc')
    fake.queue('GET', '/pub', { status: 404, json: { detail: 'x' } })
    expect((await failure(fetchBlobUrl(fake.url + '/pub'))).message).toBe('HTTP 404')
    expect(fake.requestsTo('GET', '/pub')[0].headers.authorization).toBeUndefined()
  })
})

describe('upload to the backend', () => {
  it.each([
    ['parsed JSON', { status: 200, ok: true, body: '{"url":"https://x/y"}' }, { url: 'https://x/y' }],
    ['empty body', { status: 200, ok: true, body: '' }, {}],
    ['not JSON', { status: 201, ok: true, body: 'fine' }, {}],
  ])('success with %s', async (_n, result, parsed) => {
    localStorage.setItem('vt_token', 'tk')
    native.commands.upload_file = () => result
    await expect(uploadToBackend('/api/video-rewrite/ephemeral-upload', '/m/a.mp4')).resolves.toEqual(parsed)
    expect(native.calls).toEqual([
      {
        cmd: 'upload_file',
        args: { url: fake.url + '/api/video-rewrite/ephemeral-upload', token: 'tk', filePath: '/m/a.mp4' },
      },
    ])
  })

  it.each([
    ['detail', { status: 400, ok: false, body: '{"detail":"文件过大"}' }, '文件过大', 400],
    ['no detail', { status: 500, ok: false, body: '<html>' }, '上传失败（HTTP 500）', 500],
    ['401', { status: 401, ok: false, body: '{"detail":"登录已失效"}' }, '登录已失效', 401],
  ])('failure with %s', async (_n, result, text, status) => {
    localStorage.setItem('vt_token', 'tk')
    let events = 0
    const onEvent = () => events++
    window.addEventListener('vt-unauthorized', onEvent)
    native.commands.upload_file = () => result
    const e = await failure(uploadToBackend('/u', '/m/a.mp4'))
    window.removeEventListener('vt-unauthorized', onEvent)
    expect([e.message, e.status]).toEqual([text, status])
    expect(events).toBe(status === 401 ? 1 : 0)
    expect(localStorage.getItem('vt_token')).toBe(status === 401 ? null : 'tk')
  })

  it.each([
    ['a link', '{"url":"https://tmp.example/a.mp4"}', 'https://tmp.example/a.mp4'],
    ['no link', '{}', null],
    ['an empty link', '{"url":""}', null],
    ['a link that is not text', '{"url":42}', null],
    ['no body', '', null],
  ])('the short-lived upload with %s', async (_n, body, link) => {
    native.commands.upload_file = () => ({ status: 200, ok: true, body })
    const got = uploadEphemeral('/m/a.mp4', '样本上传失败')
    if (link) await expect(got).resolves.toBe(link)
    else await expect(got).rejects.toThrow('样本上传失败')
    expect(native.calls[0].args.url).toBe(fake.url + '/api/video-rewrite/ephemeral-upload')
  })

  it('a failing command passes its text through unchanged', async () => {
    native.commands.upload_file = () => {
      throw '读取文件失败：No such file or directory (os error 2)'
    }
    await expect(uploadToBackend('/u', '/missing')).rejects.toBe('读取文件失败：No such file or directory (os error 2)')
  })

  it('the real fake backend accepts a multipart upload', async () => {
    // Shape of what the shell sends for upload_file, sent here over plain HTTP.
    const token = (fake.addUser({ username: 'u', password: 'p' }), fake.issueToken('u'))
    const boundary = 'XyZ'
    const body =
      `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="a.mp4"\r\n` +
      `Content-Type: video/mp4\r\n\r\nDATA\r\n--${boundary}--\r\n`
    const { fetch } = await import('@/test/native-fake')
    const res = await fetch(fake.url + '/api/video-rewrite/ephemeral-upload', {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': `multipart/form-data; boundary=${boundary}` },
      body,
    })
    const { url } = (await res.json()) as { url: string }
    const served = await fetch(url)
    expect(await served.text()).toBe('DATA')
  })
})

describe('download folders', () => {
  it('with no folder setting uses the system download folder and its subfolders', async () => {
    expect(await getDownloadDirs()).toEqual({
      base: '/home/u/Downloads',
      video: '/home/u/Downloads/video',
      audio: '/home/u/Downloads/audio',
      output: '/home/u/Downloads/合成后',
    })
    localStorage.setItem('vt_download_dir', '/data/dl')
    expect((await getDownloadDirs()).output).toBe('/data/dl/合成后')
  })

  it('no folder known at all gives empty paths and no ensure calls', async () => {
    native.downloadDir = null
    native.commands.ensure_dir = () => null
    expect(await ensureDownloadDirs()).toEqual({ base: '', video: '', audio: '', output: '' })
    expect(await ensureDownloadSubdir('audio')).toBeUndefined()
    expect(native.callsOf('ensure_dir')).toEqual([])
  })

  it('ensures the video, audio and output folders and ignores failures', async () => {
    native.commands.ensure_dir = (a) => {
      if (String(a.path).endsWith('audio')) throw '创建目录失败：Permission denied (os error 13)'
      return null
    }
    await ensureDownloadDirs()
    expect(native.callsOf('ensure_dir').map((c) => c.args.path).sort()).toEqual([
      '/home/u/Downloads/audio',
      '/home/u/Downloads/video',
      '/home/u/Downloads/合成后',
    ])
    await expect(ensureDownloadSubdir()).resolves.toBe('/home/u/Downloads/video')
  })
})

describe('save paths for outside names', () => {
  let existing: Set<string>
  beforeEach(() => {
    existing = new Set()
    native.commands.stat_file = (a) => {
      if (existing.has(String(a.path))) return 10
      throw '读取文件信息失败：No such file or directory (os error 2)'
    }
  })

  it('output kind goes to <download folder>/合成后/<name> without asking', async () => {
    await expect(chooseSavePath('成片.mp4', 'output')).resolves.toBe('/home/u/Downloads/合成后/成片.mp4')
    await expect(chooseSavePath('a.png', 'unknown-kind')).resolves.toBe('/home/u/Downloads/a.png')
    expect(native.saveDialog).toEqual([])
  })

  it.each([
    ['../x1', '/home/u/Downloads/video/x1'],
    ['/etc/x2', '/home/u/Downloads/video/x2'],
    ['..\\..\\evil.bat', '/home/u/Downloads/video/evil.bat'],
    ['..', '/home/u/Downloads/video/file'],
    ['a:b?.mp4', '/home/u/Downloads/video/a_b_.mp4'],
    // a title of 90 Chinese characters: cut to 255 bytes, extension kept
    ['中'.repeat(90) + '.mp4', '/home/u/Downloads/video/' + '中'.repeat(83) + '.mp4'],
  ])('name %j stays inside the folder: %j', async (name, dest) => {
    await expect(chooseSavePath(name, 'video')).resolves.toBe(dest)
  })

  it('never picks an existing file', async () => {
    existing.add('/home/u/Downloads/video/clip.mp4')
    existing.add('/home/u/Downloads/video/clip-1.mp4')
    await expect(chooseSavePath('clip.mp4', 'video')).resolves.toBe('/home/u/Downloads/video/clip-2.mp4')
  })

  it('two overlapping saves of one name get two paths; a finished save frees its name for the existence check', async () => {
    const [a, b] = await Promise.all([chooseSavePath('same.mp4', 'video'), chooseSavePath('same.mp4', 'video')])
    expect([a, b].sort()).toEqual(['/home/u/Downloads/video/same-1.mp4', '/home/u/Downloads/video/same.mp4'])

    const finish: Array<() => void> = []
    native.commands.download_file = (args) =>
      new Promise((r) => finish.push(() => (existing.add(String(args.dest)), r(1))))
    const first = downloadUrlToFolder('https://cdn.example/o.mp4', 'o.mp4', 'output')
    await vi.waitFor(() => expect(native.callsOf('download_file')).toHaveLength(1))
    const second = downloadUrlToFolder('https://cdn.example/o2.mp4', 'o.mp4', 'output')
    await vi.waitFor(() => expect(native.callsOf('download_file')).toHaveLength(2))
    finish[0]()
    await expect(first).resolves.toBe('/home/u/Downloads/合成后/o.mp4')
    finish[1]()
    await expect(second).resolves.toBe('/home/u/Downloads/合成后/o-1.mp4')
    await expect(chooseSavePath('o.mp4', 'output')).resolves.toBe('/home/u/Downloads/合成后/o-2.mp4')
  })

  it('a second save of the same thing while the first, dialog included, is under way does nothing', async () => {
    native.downloadDir = null
    native.saveAnswer = '/chosen/x.mp4'
    native.commands.download_file = () => 1
    native.commands.copy_file = () => 1
    native.commands.save_bytes_as = () => 1
    const bytes = new Uint8Array([1])
    const twice = (save: () => Promise<string | undefined>) => Promise.all([save(), save()])
    expect(await twice(() => downloadUrlToFolder('https://cdn.example/x.mp4', `x-${Date.now()}.mp4`, 'output'))).toEqual(['/chosen/x.mp4', undefined])
    expect(await twice(() => downloadBackendFile('/api/export/files/1', 'x.mp4', 'video'))).toEqual(['/chosen/x.mp4', undefined])
    expect(await twice(() => saveBytesToFolder(bytes, 'x.mp4'))).toEqual(['/chosen/x.mp4', undefined])
    expect(await twice(() => saveFileAs('/videos/final.mp4', 'x.mp4'))).toEqual(['/chosen/x.mp4', undefined])
    expect(native.saveDialog).toHaveLength(4)
    expect(native.callsOf('download_file')).toHaveLength(2)

    // Once a save has ended, by success or failure, the same thing can be saved again; other
    // things are never held back.
    native.commands.download_file = () => {
      throw '下载失败：HTTP 403'
    }
    await expect(downloadUrlToFolder('https://cdn.example/x.mp4', 'x.mp4')).rejects.toBe('下载失败：HTTP 403')
    native.commands.download_file = () => 1
    expect(
      await Promise.all([
        downloadUrlToFolder('https://cdn.example/x.mp4', 'x.mp4'),
        downloadUrlToFolder('https://cdn.example/y.mp4', 'y.mp4'),
      ]),
    ).toEqual(['/chosen/x.mp4', '/chosen/x.mp4'])
    expect(native.saveDialog).toHaveLength(7)
  })

  it('with no folder known asks with the cleaned name; cancelling answers nothing', async () => {
    native.downloadDir = null
    await expect(chooseSavePath('../../x.mp4', 'output')).resolves.toBeUndefined()
    expect(native.saveDialog).toEqual([{ defaultPath: 'x.mp4' }])
    native.saveAnswer = '/chosen/x.mp4'
    await expect(chooseSavePath('x.mp4')).resolves.toBe('/chosen/x.mp4')
  })

  it('downloads and byte saves write to the chosen path with the exact command keys', async () => {
    localStorage.setItem('vt_token', 'tk')
    native.commands.download_file = () => 5
    native.commands.save_bytes_as = (a) => a.dest
    await expect(downloadBackendFile('/api/export/7', '../r.mp4', 'video')).resolves.toBe('/home/u/Downloads/video/r.mp4')
    await expect(downloadUrlToFolder('https://cdn.example/v.mp4', 'v.mp4', 'output')).resolves.toBe(
      '/home/u/Downloads/合成后/v.mp4',
    )
    await expect(saveBytesToFolder(new Uint8Array([0, 255, 7]), 'b.bin', 'image')).resolves.toBe(
      '/home/u/Downloads/image/b.bin',
    )
    await saveBytesToFolder(new Blob([new Uint8Array([1, 2])]), 'c.bin')
    expect(native.calls.filter((c) => c.cmd !== 'stat_file')).toEqual([
      { cmd: 'download_file', args: { url: fake.url + '/api/export/7', token: 'tk', dest: '/home/u/Downloads/video/r.mp4' } },
      { cmd: 'download_file', args: { url: 'https://cdn.example/v.mp4', token: '', dest: '/home/u/Downloads/合成后/v.mp4' } },
      { cmd: 'save_bytes_as', args: { dest: '/home/u/Downloads/image/b.bin', data: [0, 255, 7] } },
      { cmd: 'save_bytes_as', args: { dest: '/home/u/Downloads/c.bin', data: [1, 2] } },
    ])
  })

  it('the update installer lands in updates under a free name, default setup.exe', async () => {
    native.commands.download_file = () => 1
    existing.add('/home/u/.local/share/com.qovra.vantle/updates/setup.exe')
    await expect(downloadUpdate('https://u.example/p')).resolves.toBe(
      '/home/u/.local/share/com.qovra.vantle/updates/setup-1.exe',
    )
    await expect(downloadUpdate('https://u.example/p', '../../../bin/qovra.deb')).resolves.toBe(
      '/home/u/.local/share/com.qovra.vantle/updates/qovra.deb',
    )
  })
})

describe('command wrappers', () => {
  it('call the commands with their exact names and argument keys', async () => {
    for (const cmd of ['stat_file', 'put_file', 'list_videos', 'run_installer', 'app_platform', 'copy_file', 'open_external'])
      native.commands[cmd] = () => (cmd === 'app_platform' ? 'linux-x86_64' : null)
    native.saveAnswer = '/out/copy.mp4'
    await statFile('/a')
    await putFile('https://s3.example/put', '/a')
    await listVideos('/videos')
    await runInstaller('/u/setup.deb')
    await expect(appPlatform()).resolves.toBe('linux-x86_64')
    await saveFileAs('/src.mp4', 'dir/copy.mp4')
    await openExternal('https://example.com/a?b=1')
    expect(native.calls).toEqual([
      { cmd: 'stat_file', args: { path: '/a' } },
      { cmd: 'put_file', args: { url: 'https://s3.example/put', filePath: '/a' } },
      { cmd: 'list_videos', args: { dir: '/videos' } },
      { cmd: 'run_installer', args: { path: '/u/setup.deb' } },
      { cmd: 'app_platform', args: {} },
      { cmd: 'copy_file', args: { src: '/src.mp4', dest: '/out/copy.mp4' } },
      { cmd: 'open_external', args: { url: 'https://example.com/a?b=1' } },
    ])
    expect(native.saveDialog).toEqual([{ defaultPath: 'copy.mp4' }])
  })

  it('listVideos of an empty folder answers [] without asking the shell', async () => {
    await expect(listVideos('')).resolves.toEqual([])
    expect(native.calls).toEqual([])
  })

  it.each(['file:///etc/passwd', '/home/u/a.mp4', 'javascript:alert(1)', 'smb://host/share', 'mailto:a@b.c', 'not a url', ''])(
    'openExternal rejects %j without calling the shell',
    async (url) => {
      native.commands.open_external = () => null
      await expect(openExternal(url)).rejects.toThrow(/http 或 https/)
      expect(native.calls).toEqual([])
    },
  )
})
