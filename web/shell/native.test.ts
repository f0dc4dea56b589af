// The shell interface module against a scripted bridge: what it sends for each call and how it
// turns the shell's answers into values, errors, events and streamed responses.
import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import * as native from './native'

type Call = { cmd: string; args: Record<string, unknown> }
type Handler = (args: Record<string, any>) => unknown

function installBridge(handlers: Record<string, Handler>) {
  const calls: Call[] = []
  const listeners = new Map<string, Set<(e: any) => void>>()
  const bridge = {
    invoke(cmd: string, args: Record<string, unknown> = {}) {
      calls.push({ cmd, args })
      const h = handlers[cmd]
      if (!h) return Promise.reject(`Command ${cmd} not found`)
      try {
        return Promise.resolve(h(args))
      } catch (e) {
        return Promise.reject(e)
      }
    },
    on(event: string, h: (e: any) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set())
      listeners.get(event)!.add(h)
    },
    off(event: string, h: (e: any) => void) {
      listeners.get(event)?.delete(h)
    },
    event(name: string, payload: unknown) {
      for (const h of listeners.get(name) ?? []) h({ event: name, payload })
    },
  }
  ;(window as any).__QV_IPC__ = bridge
  return { calls, bridge, listeners }
}

const b64 = (text: string) => Buffer.from(text, 'utf8').toString('base64')

afterEach(() => {
  delete (window as any).__QV_IPC__
})

describe('outside the app', () => {
  it('reports no shell and rejects calls with a text', async () => {
    expect(native.isNativeShell()).toBe(false)
    await expect(native.invoke('app_platform')).rejects.toBe('not running inside the desktop app')
    expect(native.convertFileSrc('/home/u/视频 1.mp4')).toBe('asset://localhost/%2Fhome%2Fu%2F%E8%A7%86%E9%A2%91%201.mp4')
  })
})

describe('inside the app', () => {
  let fake: ReturnType<typeof installBridge>
  let eventIds = 0
  beforeEach(() => {
    eventIds = 0
    fake = installBridge({
      app_platform: () => 'linux-x86_64',
      stat_file: () => {
        throw 'invalid args `path` for command `stat_file`: command stat_file missing required key path'
      },
      'plugin:event|listen': () => ++eventIds,
      'plugin:event|unlisten': () => null,
      'plugin:path|join': (a) => a.paths.join('/'),
      'plugin:path|resolve_directory': (a) => `/dirs/${a.directory}`,
      'plugin:dialog|message': (a) => a.buttons !== 'Ok',
      'plugin:app|version': () => '1.3.8',
      'plugin:autostart|is_enabled': () => false,
    })
  })

  it('invokes commands and passes their error texts unchanged', async () => {
    expect(native.isNativeShell()).toBe(true)
    await expect(native.invoke('app_platform')).resolves.toBe('linux-x86_64')
    await expect(native.invoke('stat_file', {})).rejects.toBe(
      'invalid args `path` for command `stat_file`: command stat_file missing required key path',
    )
    await expect(native.invoke('nope')).rejects.toBe('Command nope not found')
  })

  it('maps the service calls to their operations', async () => {
    expect(await native.path.join('/a', 'b')).toBe('/a/b')
    expect(await native.path.downloadDir()).toBe('/dirs/download')
    expect(await native.path.appDataDir()).toBe('/dirs/appData')
    expect(native.path.sep()).toBe('/')
    expect(await native.app.getVersion()).toBe('1.3.8')
    expect(await native.autostart.isEnabled()).toBe(false)
    expect(await native.dialog.confirm('确定？')).toBe(true)
    await native.dialog.message('好了', { title: '提示' })
    expect(fake.calls.at(-1)).toEqual({
      cmd: 'plugin:dialog|message',
      args: { message: '好了', title: '提示', buttons: 'Ok' },
    })
  })

  it('delivers events to listeners until they unlisten', async () => {
    const got: unknown[] = []
    const handler = (e: native.NativeEvent<string>) => got.push(e.payload)
    const stop = await native.listen<string>('tray-nav', handler)
    const other = await native.listen<string>('tray-nav', (e) => got.push(`other ${e.payload}`))
    fake.bridge.event('tray-nav', '/download')
    stop()
    stop() // a second call does nothing
    fake.bridge.event('tray-nav', 'settings')
    other()
    fake.bridge.event('tray-nav', '/rewrite')
    expect(got).toEqual(['/download', 'other /download', 'other settings'])
    expect(fake.calls.filter((c) => c.cmd === 'plugin:event|unlisten')).toHaveLength(2)

    await native.listen('publish-progress', handler)
    native.unlisten('publish-progress', handler)
    fake.bridge.event('publish-progress', 'x')
    expect(got).toHaveLength(3)
  })
})

describe('native fetch', () => {
  function httpBridge(opts: { chunks?: string[]; status?: number; refuse?: string; hang?: boolean } = {}) {
    const chunks = [...(opts.chunks ?? ['hello'])]
    let cancelled = false
    const sendWaiters: Array<() => void> = []
    return installBridge({
      'plugin:http|fetch': (a) => {
        if (opts.refuse) throw opts.refuse
        return 7
      },
      'plugin:http|fetch_send': () =>
        opts.hang
          ? new Promise((_, reject) => sendWaiters.push(() => reject('Request cancelled')))
          : { status: opts.status ?? 200, statusText: 'OK', url: 'http://127.0.0.1:1/final', headers: [['content-type', 'text/plain'], ['x-a', '1']] },
      'plugin:http|fetch_read_body': () => {
        if (cancelled) throw 'Request cancelled'
        const data = chunks.shift()
        return { data: data ? b64(data) : '', done: chunks.length === 0 }
      },
      'plugin:http|fetch_cancel': () => {
        cancelled = true
        sendWaiters.forEach((w) => w())
        return null
      },
      'plugin:http|fetch_cancel_body': () => null,
    })
  }

  it('sends method, URL, headers and the encoded body, and streams the answer', async () => {
    const fake = httpBridge({ chunks: ['中文', ' and ', 'more'] })
    const res = await native.fetch('http://127.0.0.1:1/x', {
      method: 'post',
      headers: { Authorization: 'Bearer t', 'Content-Type': 'application/json' },
      body: JSON.stringify({ a: 1 }),
      connectTimeout: 1500,
    })
    const sent = fake.calls[0].args.clientConfig as any
    expect(sent.method).toBe('POST')
    expect(sent.url).toBe('http://127.0.0.1:1/x')
    const headers = (sent.headers as [string, string][]).map(([k, v]) => [k.toLowerCase(), v])
    expect(headers).toEqual(expect.arrayContaining([['authorization', 'Bearer t'], ['content-type', 'application/json']]))
    expect(Buffer.from(sent.data, 'base64').toString()).toBe('{"a":1}')
    expect(sent.connectTimeout).toBe(1500)
    expect(res.status).toBe(200)
    expect(res.url).toBe('http://127.0.0.1:1/final')
    expect(res.headers.get('x-a')).toBe('1')
    expect(await res.text()).toBe('中文 and more')
  })

  it('sends no body for GET and gives no body for 204', async () => {
    const fake = httpBridge({ status: 204 })
    const res = await native.fetch(new URL('http://127.0.0.1:1/y'))
    expect((fake.calls[0].args.clientConfig as any).data).toBeNull()
    expect(res.status).toBe(204)
    expect(res.body).toBeNull()
  })

  it.each([
    ['absent', undefined, null],
    ['empty', [], null],
    [
      'given',
      [{ path: ['data', 'items'], max: 48 }, { path: [], max: 0 }],
      [{ path: ['data', 'items'], max: 48 }, { path: [], max: 0 }],
    ],
  ])('list cuts %s are sent as %j', async (_name, keepFirst, sent) => {
    const fake = httpBridge()
    const res = await native.fetch('http://127.0.0.1:1/list', { keepFirst })
    expect((fake.calls[0].args.clientConfig as any).keepFirst).toEqual(sent)
    expect(await res.text()).toBe('hello')
  })

  it.each([
    ['none', {}, { answerTimeout: null, totalTimeout: null, maxBodyBytes: null }],
    [
      'all three',
      { answerTimeout: 300_000, totalTimeout: 360_000, maxBodyBytes: 64 << 20 },
      { answerTimeout: 300_000, totalTimeout: 360_000, maxBodyBytes: 64 << 20 },
    ],
  ])('answer bounds (%s) reach the shell', async (_name, bounds, sent) => {
    const fake = httpBridge()
    const res = await native.fetch('http://127.0.0.1:1/b', bounds)
    const cfg = fake.calls[0].args.clientConfig as any
    expect({ answerTimeout: cfg.answerTimeout, totalTimeout: cfg.totalTimeout, maxBodyBytes: cfg.maxBodyBytes }).toEqual(sent)
    expect(await res.text()).toBe('hello')
  })

  it('rejects with an Error carrying the shell text', async () => {
    httpBridge({ refuse: 'url not allowed on the configured scope: ftp://x/' })
    const err = await native.fetch('ftp://x/').catch((e) => e)
    expect(err).toBeInstanceOf(Error)
    expect(err.message).toBe('url not allowed on the configured scope: ftp://x/')
  })

  it('cancels through the abort signal with "Request cancelled"', async () => {
    const before = new AbortController()
    before.abort()
    httpBridge()
    await expect(native.fetch('http://127.0.0.1:1/z', { signal: before.signal })).rejects.toThrow('Request cancelled')

    const fake = httpBridge({ hang: true })
    const ctl = new AbortController()
    const pending = native.fetch('http://127.0.0.1:1/z', { signal: ctl.signal })
    await new Promise((r) => setTimeout(r, 0))
    ctl.abort()
    await expect(pending).rejects.toThrow('Request cancelled')
    expect(fake.calls.some((c) => c.cmd === 'plugin:http|fetch_cancel')).toBe(true)
  })
})

describe('local file URLs', () => {
  const BASE = 'http://127.0.0.1:41234/0123456789abcdef0123456789abcdef/'
  const asset = (p: string) => `asset://localhost/${encodeURIComponent(p)}`
  const media = (p: string) => BASE + encodeURIComponent(p)

  it('plays video and audio through the media route, everything else through the asset protocol', () => {
    installBridge({})
    ;(window as any).__QV_IPC__.mediaBase = BASE
    const cases: [string, string][] = [
      ...['mp4', 'mov', 'm4v', 'webm', 'mkv', 'avi', 'mp3', 'wav', 'm4a', 'aac', 'ogg', 'oga', 'opus', 'flac'].map(
        (ext): [string, string] => [`/home/u/片段 #1?.${ext}`, media(`/home/u/片段 #1?.${ext}`)],
      ),
      ['/home/u/CLIP.MP4', media('/home/u/CLIP.MP4')],
      ['/home/u/cover.png', asset('/home/u/cover.png')],
      ['/home/u/subs.srt', asset('/home/u/subs.srt')],
      ['/home/u/mp4', asset('/home/u/mp4')],
      ['/home/u/.mp4', asset('/home/u/.mp4')],
      ['/home/u/clip.mp4/poster.jpg', asset('/home/u/clip.mp4/poster.jpg')],
      ['/home/u/clip.mp4.part', asset('/home/u/clip.mp4.part')],
    ]
    for (const [path, url] of cases) expect(native.convertFileSrc(path), path).toBe(url)
  })

  it('falls back to the asset protocol when the media route is not known', () => {
    installBridge({})
    expect(native.convertFileSrc('/home/u/a.mp4')).toBe(asset('/home/u/a.mp4'))
    ;(window as any).__QV_IPC__.mediaBase = ''
    expect(native.convertFileSrc('/home/u/a.mp3')).toBe(asset('/home/u/a.mp3'))
  })

  it("puts the launch's asset secret into every asset address the shell gives", () => {
    installBridge({})
    const ASSETS = 'asset://localhost/fedcba9876543210fedcba9876543210/'
    ;(window as any).__QV_IPC__.assetBase = ASSETS
    expect(native.convertFileSrc('/home/u/封面 #1.png')).toBe(ASSETS + encodeURIComponent('/home/u/封面 #1.png'))
    expect(native.convertFileSrc('/home/u/a.mp4')).toBe(ASSETS + encodeURIComponent('/home/u/a.mp4'))
    ;(window as any).__QV_IPC__.mediaBase = BASE
    expect(native.convertFileSrc('/home/u/a.mp4')).toBe(media('/home/u/a.mp4'))
  })
})
