// The running program in WebKitGTK under Xvfb: what only the real app can show.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { chmodSync, existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, makeHome, sleep, spawnApp, startApp, startingTestBound, waitFor } from './harness.mjs'

// A loopback server standing in for any HTTP peer of the native client.
// It logs the paths asked for (`requested`) and those whose answer the client dropped unread (`dropped`).
function startServer() {
  const server = http.createServer((req, res) => {
    server.requested.push(req.url)
    let body = []
    req.on('data', (c) => body.push(c))
    req.on('end', () => {
      body = Buffer.concat(body)
      if (req.url === '/hello') {
        res.writeHead(200, { 'content-type': 'text/plain', 'x-test': 'yes' })
        res.end('hello from loopback')
      } else if (req.url === '/echo') {
        res.writeHead(201, { 'content-type': 'application/json' })
        res.end(JSON.stringify({ method: req.method, auth: req.headers.authorization ?? null, body: body.toString('utf8') }))
      } else if (req.url === '/big') {
        // 3 MiB in many writes: the body arrives in several reads.
        res.writeHead(200, { 'content-type': 'application/octet-stream' })
        const chunk = Buffer.alloc(64 * 1024, 7)
        for (let i = 0; i < 48; i++) res.write(chunk)
        res.end()
      } else if (req.url === '/redirect-in') {
        res.writeHead(302, { location: '/hello' })
        res.end()
      } else if (req.url === '/redirect-out') {
        res.writeHead(302, { location: 'https://127.0.0.1:8443/x' })
        res.end()
      } else if (req.url === '/redirect-two') {
        // Two Location headers: the client follows the first.
        res.setHeader('location', ['https://127.0.0.1:8443/x', '/hello'])
        res.writeHead(302)
        res.end()
      } else if (req.url.startsWith('/frame?')) {
        // A page of another origin inside ours: what it can read and ask for, told to the parent.
        res.writeHead(200, { 'content-type': 'text/html' })
        res.end(`<!doctype html><script>
          (async () => {
            const out = {}
            const params = new URL(location.href).searchParams
            out.bridge = typeof window.__QV_IPC__
            try {
              out.parentBridge = typeof parent.__QV_IPC__
            } catch (e) {
              out.parentBridge = 'refused'
            }
            if (params.get('media')) {
              out.media = await new Promise((resolve) => {
                const v = document.createElement('video')
                v.preload = 'metadata'
                v.onloadedmetadata = () => resolve('loaded')
                v.onerror = () => resolve('error ' + (v.error && v.error.code))
                v.src = params.get('media')
              })
            }
            try {
              const r = await fetch(params.get('asset'))
              out.asset = r.status + ':' + (await r.text())
            } catch (e) {
              out.asset = 'refused'
            }
            // Loads that send no origin: a script, pictures (one of a missing file).
            if (params.get('script')) {
              out.script = await new Promise((resolve) => {
                const s = document.createElement('script')
                s.onload = () => resolve(window.__planted === 1 ? 'ran' : 'loaded')
                s.onerror = () => resolve('error')
                s.src = params.get('script')
                document.head.appendChild(s)
              })
            }
            out.images = []
            for (const src of JSON.parse(params.get('images') || '[]')) {
              out.images.push(await new Promise((resolve) => {
                const img = new Image()
                img.onload = () => resolve('loaded')
                img.onerror = () => resolve('error')
                img.src = src
              }))
            }
            try {
              const s = await navigator.mediaDevices.getUserMedia({ audio: true })
              s.getTracks().forEach((t) => t.stop())
              out.mic = 'granted'
            } catch (e) {
              out.mic = 'refused: ' + e.name
            }
            parent.postMessage(out, '*')
          })()
        </script>`)
      } else if (req.url === '/held') {
        // A page that never ends: only the client dropping it closes the answer. Its start is long
        // enough for the engine to settle the content type and hand the answer on.
        res.writeHead(200, { 'content-type': 'text/html' })
        res.write(`<!doctype html><title>held</title><!--${' '.repeat(4096)}-->`)
        res.on('close', () => server.dropped.push(req.url))
      } else if (req.url === '/slow') {
        res.writeHead(200)
        res.write('x')
        setTimeout(() => res.end('y'), 20000).unref()
      } else {
        res.writeHead(404)
        res.end('no')
      }
    })
  })
  server.requested = []
  server.dropped = []
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

// The native fetch protocol, driven from the page: fetch, send, then reads until done.
const FETCH_SCRIPT = `
  const [config, done] = arguments;
  const ipc = window.__QV_IPC__;
  (async () => {
    const rid = await ipc.invoke('plugin:http|fetch', { clientConfig: config });
    const head = await ipc.invoke('plugin:http|fetch_send', { rid });
    let text = ''; let bytes = 0; let reads = 0;
    for (;;) {
      const r = await ipc.invoke('plugin:http|fetch_read_body', { rid });
      reads++;
      const raw = atob(r.data);
      bytes += raw.length;
      if (bytes <= 4096) text += raw;
      if (r.done) break;
    }
    return { head, text, bytes, reads };
  })().then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`

describe('the running app', () => {
  let app
  let server
  let base

  let openerLog

  before(async () => {
    server = await startServer()
    base = `http://127.0.0.1:${server.address().port}`
    const home = makeHome()
    // The system opener's stand-in records what it is asked to open.
    openerLog = path.join(home.root, 'opened.txt')
    const opener = path.join(home.root, 'opener.sh')
    writeFileSync(opener, `#!/bin/sh\necho "$1" >> '${openerLog}'\n`, { mode: 0o755 })
    app = await startApp({ home, env: { QV_TEST_MOCK_CAPTURE: '1', QV_TEST_HOOK_OPENER: opener } })
  }, START_BOUND)

  after(async () => {
    await app?.stop()
    server?.close()
  })

  test('the entry page loads from the custom scheme in the main window', TEST_BOUND, async () => {
    assert.match(await app.url(), /^qovra:\/\/localhost\/index\.html/)
    assert.equal(await app.execute('return document.title'), 'qovra工具平台')
    assert.equal(await app.execute('return !!document.getElementById("app")'), true)
    const win = await app.invoke('plugin:window|inner_size')
    assert.deepEqual(win.value, { width: 1280, height: 800 })
    assert.equal((await app.invoke('plugin:window|title')).value, 'qovra工具平台')
    // Centred on the 1600 x 1000 screen of the harness.
    assert.deepEqual((await app.invoke('plugin:window|outer_position')).value, { x: 160, y: 100 })
    // It cannot be shrunk below 1024 x 680, and grows freely.
    await app.invoke('harness:resize', { width: 600, height: 400 })
    await waitFor(async () => (await app.invoke('plugin:window|inner_size')).value.width === 1024, { what: 'the resize' })
    assert.deepEqual((await app.invoke('plugin:window|inner_size')).value, { width: 1024, height: 680 })
    await app.invoke('harness:resize', { width: 1400, height: 900 })
    await waitFor(async () => (await app.invoke('plugin:window|inner_size')).value.width === 1400, { what: 'the resize' })
    await app.invoke('harness:resize', { width: 1280, height: 800 })
    // Any path without an entry of its own ends in the entry page.
    const fallback = await app.executeAsync(
      `const done = arguments[0]; fetch('/no/such/page').then(r => r.text().then(t => done([r.status, r.headers.get('content-type'), t.includes('id="app"')])), e => done(String(e)))`,
    )
    assert.equal(fallback[0], 200)
    assert.match(fallback[1], /text\/html/)
    assert.equal(fallback[2], true)
  })

  test('invoke answers a value or the command error text', TEST_BOUND, async () => {
    const cases = [
      ['app_platform', {}, { ok: true, value: 'linux-x86_64' }],
      ['x', {}, { ok: false, error: 'Command x not found' }],
      ['APP_PLATFORM', {}, { ok: false, error: 'Command APP_PLATFORM not found' }],
      [
        'stat_file',
        {},
        { ok: false, error: 'invalid args `path` for command `stat_file`: command stat_file missing required key path' },
      ],
    ]
    for (const [cmd, args, want] of cases) assert.deepEqual(await app.invoke(cmd, args), want, cmd)
    const tmp = path.join(app.home.root, 'five.bin')
    writeFileSync(tmp, '12345')
    assert.deepEqual(await app.invoke('stat_file', { path: tmp }), { ok: true, value: 5 })
  })

  test('byte arrays reach commands as bytes; built-in operations still get plain arrays', TEST_BOUND, async () => {
    const dest = path.join(app.home.root, 'bytes.bin')
    const data = Array.from({ length: 65536 }, (_, i) => (i * 7) % 256)
    assert.deepEqual(await app.invoke('save_bytes_as', { dest, data }), { ok: true, value: dest })
    assert.deepEqual(readFileSync(dest), Buffer.from(data))
    assert.deepEqual(await app.invoke('save_bytes_as', { dest, data: [1, 256] }), {
      ok: false,
      error: 'invalid args `data` for command `save_bytes_as`: invalid value: integer `256`, expected u8',
    })
    await app.record('bytes-echo')
    await app.invoke('plugin:event|emit', { event: 'bytes-echo', payload: [0, 1, 255] })
    await waitFor(async () => (await app.recorded('bytes-echo')).length === 1, { what: 'the echoed event' })
    assert.deepEqual((await app.recorded('bytes-echo'))[0].payload, [0, 1, 255])
  })

  test('built-in operations follow the access rules', TEST_BOUND, async () => {
    const refused = ['plugin:window|set_title', 'plugin:window|close', 'plugin:webview|create_webview_window', 'plugin:nope|x']
    for (const cmd of refused)
      assert.deepEqual(await app.invoke(cmd, {}), { ok: false, error: `Command ${cmd} not allowed by ACL` }, cmd)
    assert.deepEqual(await app.invoke('plugin:app|version'), { ok: true, value: '1.3.8' })
    assert.deepEqual(await app.invoke('plugin:app|name'), { ok: true, value: 'qovra-vantle' })
    assert.deepEqual(await app.invoke('plugin:path|join', { paths: ['/a/b', '../c', 'd.mp4'] }), { ok: true, value: '/a/c/d.mp4' })
    assert.deepEqual(await app.invoke('plugin:path|resolve_directory', { directory: 'appData' }), {
      ok: true,
      value: path.join(app.home.env.XDG_DATA_HOME, 'com.qovra.vantle'),
    })
    // The user's own download folder, named in user-dirs.dirs.
    assert.deepEqual(await app.invoke('plugin:path|resolve_directory', { directory: 'download' }), {
      ok: true,
      value: app.home.downloads,
    })
  })

  test('a request without the launch key is dropped unanswered', TEST_BOUND, async () => {
    const dir = path.join(app.home.root, 'made-by-keyless-call')
    // The engine settles a message's promise once the shell let go of it: a command's answer is a
    // text, a dropped request leaves nothing.
    const script = `const [dir, done] = arguments;
      const post = (m) => window.webkit.messageHandlers.qv.postMessage(JSON.stringify(m)).then((v) => typeof v, (e) => 'failed: ' + e);
      Promise.all([
        post({ id: 424242, cmd: 'ensure_dir', args: { path: dir } }),
        post({ key: 'ffffffffffffffffffffffffffffffff', id: 424243, cmd: 'ensure_dir', args: { path: dir } }),
      ]).then(done);`
    assert.deepEqual(await app.executeAsync(script, [dir]), ['undefined', 'undefined'])
    assert.equal(existsSync(dir), false)
    assert.deepEqual(await app.invoke('ensure_dir', { path: dir }), { ok: true, value: null })
    assert.equal(existsSync(dir), true)
  })

  test('native fetch: refused outside the URL scope, works to a loopback server', TEST_BOUND, async () => {
    for (const url of ['https://127.0.0.1:8443/x', 'ftp://127.0.0.1/x', 'file:///etc/passwd']) {
      const r = await app.executeAsync(FETCH_SCRIPT, [{ method: 'GET', url, headers: [] }])
      assert.deepEqual(r, { ok: false, error: `url not allowed on the configured scope: ${url}` }, url)
    }
    // A redirect is held to the same scope as the first address.
    const out = await app.executeAsync(FETCH_SCRIPT, [{ method: 'GET', url: `${base}/redirect-out`, headers: [] }])
    assert.deepEqual(out, { ok: false, error: 'url not allowed on the configured scope: https://127.0.0.1:8443/x' })
    const two = await app.executeAsync(FETCH_SCRIPT, [{ method: 'GET', url: `${base}/redirect-two`, headers: [] }])
    assert.deepEqual(two, { ok: false, error: 'url not allowed on the configured scope: https://127.0.0.1:8443/x' })
    const followed = await app.executeAsync(FETCH_SCRIPT, [{ method: 'GET', url: `${base}/redirect-in`, headers: [] }])
    assert.equal(followed.value.text, 'hello from loopback', JSON.stringify(followed))
    const hello = await app.executeAsync(FETCH_SCRIPT, [{ method: 'GET', url: `${base}/hello`, headers: [] }])
    assert.equal(hello.ok, true, JSON.stringify(hello))
    assert.equal(hello.value.head.status, 200)
    assert.equal(hello.value.text, 'hello from loopback')
    assert.ok(hello.value.head.headers.some(([k, v]) => k.toLowerCase() === 'x-test' && v === 'yes'))

    const body = Buffer.from('{"a":"中文"}').toString('base64')
    const echo = await app.executeAsync(FETCH_SCRIPT, [
      { method: 'POST', url: `${base}/echo`, headers: [['Authorization', 'Bearer t0k']], data: body },
    ])
    assert.equal(echo.value.head.status, 201)
    assert.deepEqual(JSON.parse(decodeURIComponent(escape(echo.value.text))), {
      method: 'POST',
      auth: 'Bearer t0k',
      body: '{"a":"中文"}',
    })

    const big = await app.executeAsync(FETCH_SCRIPT, [{ method: 'GET', url: `${base}/big`, headers: [] }])
    assert.equal(big.value.bytes, 48 * 64 * 1024)
    assert.ok(big.value.reads > 1, 'streamed in several reads')
  })

  test('an asynchronous command answers from its worker thread', TEST_BOUND, async () => {
    const dest = path.join(app.home.root, 'dl', 'hello.txt')
    assert.deepEqual(await app.invoke('download_file', { url: `${base}/hello`, token: '', dest }), {
      ok: true,
      value: 'hello from loopback'.length,
    })
    assert.equal(readFileSync(dest, 'utf8'), 'hello from loopback')
    const missing = await app.invoke('download_file', { url: `${base}/hello`, token: '' })
    assert.deepEqual(missing, {
      ok: false,
      error: 'invalid args `dest` for command `download_file`: command download_file missing required key dest',
    })
  })

  test('native fetch: a cancelled request answers "Request cancelled"', TEST_BOUND, async () => {
    const r = await app.executeAsync(
      `const [url, done] = arguments; const ipc = window.__QV_IPC__;
       (async () => {
         const rid = await ipc.invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url, headers: [] } });
         await ipc.invoke('plugin:http|fetch_send', { rid });
         const first = await ipc.invoke('plugin:http|fetch_read_body', { rid });
         const pending = ipc.invoke('plugin:http|fetch_read_body', { rid }).then(v => ['resolved', v], e => ['rejected', e]);
         await ipc.invoke('plugin:http|fetch_cancel', { rid });
         return [atob(first.data), await pending];
       })().then(done, e => done(['failed', String(e)]));`,
      [`${base}/slow`],
    )
    assert.deepEqual(r, ['x', ['rejected', 'Request cancelled']])
  })

  test('the asset protocol serves local files with byte ranges', TEST_BOUND, async () => {
    const file = path.join(app.home.root, 'clip.bin')
    writeFileSync(file, Buffer.from('0123456789abcdef'))
    const url = (await app.execute('return window.__QV_IPC__.assetBase')) + encodeURIComponent(file)
    const r = await app.executeAsync(
      `const [url, done] = arguments;
       (async () => {
         const whole = await fetch(url);
         const part = await fetch(url, { headers: { Range: 'bytes=2-5' } });
         const tail = await fetch(url, { headers: { Range: 'bytes=-3' } });
         const bad = await fetch(url, { headers: { Range: 'bytes=99-' } });
         return [whole.status, await whole.text(), part.status, part.headers.get('content-range'), await part.text(),
                 tail.status, await tail.text(), bad.status];
       })().then(done, e => done(String(e)));`,
      [url],
    )
    assert.deepEqual(r, [200, '0123456789abcdef', 206, 'bytes 2-5/16', '2345', 206, 'def', 416])
  })

  test('our page records from the microphone', TEST_BOUND, async () => {
    const r = await app.executeAsync(
      `const done = arguments[0];
       (async () => {
         const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
         const tracks = stream.getAudioTracks().map((t) => t.kind + ':' + t.readyState);
         const recorder = new MediaRecorder(stream);
         let bytes = 0;
         recorder.ondataavailable = (e) => (bytes += e.data.size);
         const stopped = new Promise((resolve) => (recorder.onstop = resolve));
         // Recorded audio comes out once the capture is flowing, which a busy machine delays: ask for
         // what is recorded so far until some has come (at most 30 s), then stop.
         recorder.start();
         for (const until = Date.now() + 30000; bytes === 0 && Date.now() < until; ) {
           await new Promise((resolve) => setTimeout(resolve, 250));
           recorder.requestData();
         }
         recorder.stop();
         await stopped;
         stream.getTracks().forEach((t) => t.stop());
         return [tracks, bytes > 0];
       })().then(done, (e) => done(String(e)));`,
    )
    assert.deepEqual(r, [['audio:live'], true])
  })

  test('a page of another origin gets no local file and no microphone; the window stays on our pages', TEST_BOUND, async () => {
    const file = path.join(app.home.root, 'private.txt')
    writeFileSync(file, 'private')
    // A private clip: our page plays it through the media route; the frame never learns the
    // route's secret and a guessed one gets nothing.
    const clip = path.join(app.home.root, 'private.mp4')
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=1:size=64x64:rate=10',
      '-c:v', 'libx264', '-pix_fmt', 'yuv420p', clip])
    const mediaBase = await app.execute('return window.__QV_IPC__.mediaBase')
    const ownClip = await app.executeAsync(
      `const [src, done] = arguments;
       const v = document.createElement('video');
       v.preload = 'metadata';
       v.onloadedmetadata = () => { v.remove(); done('loaded'); };
       v.onerror = () => done('error ' + (v.error && v.error.code));
       v.src = src;`,
      [mediaBase + encodeURIComponent(clip)],
    )
    assert.equal(ownClip, 'loaded')
    const guessed = mediaBase.replace(/[0-9a-f]{32}\/$/, '0'.repeat(32) + '/') + encodeURIComponent(clip)
    // Local files: only addresses with this launch's asset secret are served, and only our page
    // learns it. A picture and a script the frame names without it (or with a guessed one) do
    // not load, and a missing file fails the same way as an existing one.
    const assetBase = await app.execute('return window.__QV_IPC__.assetBase')
    assert.match(assetBase, /^asset:\/\/localhost\/[0-9a-f]{32}\/$/)
    const picture = path.join(app.home.root, 'private.png')
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=red:size=8x8', '-frames:v', '1', picture])
    const script = path.join(app.home.root, 'planted.js')
    writeFileSync(script, 'window.__planted = 1\n')
    const plain = (f) => `asset://localhost/${encodeURIComponent(f)}`
    const guessedAsset = (f) => `asset://localhost/${'0'.repeat(32)}/${encodeURIComponent(f)}`
    const asset = assetBase + encodeURIComponent(file)
    const own = await app.executeAsync(
      `const [url, done] = arguments; fetch(url).then((r) => r.text()).then(done, (e) => done(String(e)))`,
      [asset],
    )
    assert.equal(own, 'private')
    const ownPicture = await app.executeAsync(
      `const [src, done] = arguments;
       const img = document.createElement('img');
       img.onload = () => { img.remove(); done(img.naturalWidth); };
       img.onerror = () => { img.remove(); done('error'); };
       img.src = src;
       document.body.appendChild(img);`,
      [assetBase + encodeURIComponent(picture)],
    )
    assert.equal(ownPicture, 8)
    const framed = await app.executeAsync(
      `const [src, done] = arguments;
       const frame = document.createElement('iframe');
       window.addEventListener('message', function got(e) {
         if (e.source !== frame.contentWindow) return;
         window.removeEventListener('message', got);
         frame.remove();
         done(e.data);
       });
       frame.src = src;
       document.body.appendChild(frame);`,
      [`${base}/frame?asset=${encodeURIComponent(plain(file))}&media=${encodeURIComponent(guessed)}` +
        `&script=${encodeURIComponent(plain(script))}` +
        `&images=${encodeURIComponent(JSON.stringify([plain(picture), plain(picture + '.missing'), guessedAsset(picture)]))}`],
    )
    assert.equal(framed.asset, 'refused')
    assert.equal(framed.script, 'error')
    assert.deepEqual(framed.images, ['error', 'error', 'error'])
    assert.match(framed.mic, /^refused/)
    assert.equal(framed.bridge, 'undefined')
    assert.equal(framed.parentBridge, 'refused')
    assert.match(framed.media, /^error /, framed.media)

    // The top frame never leaves our pages: a script's navigation and new window are refused, a
    // link the user clicks goes to the system opener. The navigation's page is refused once its
    // answer's head is read, and the engine then drops it; a page it showed would be read on.
    await app.execute('location.href = arguments[0]', [`${base}/held`])
    await waitFor(() => server.dropped.includes('/held'), { what: 'the refused page to be dropped' })
    assert.match(await app.url(), /^qovra:\/\/localhost\//)
    await app.execute('window.open(arguments[0])', [`${base}/popup`])
    await app.execute(
      `const a = document.createElement('a'); a.id = 'qv-out'; a.href = arguments[0]; a.textContent = 'out';
       document.body.prepend(a);`,
      [`${base}/outside`],
    )
    const link = await app.session.cmd('POST', '/element', { using: 'css selector', value: '#qv-out' })
    await app.session.cmd('POST', `/element/${Object.values(link)[0]}/click`, {})
    const opened = await waitFor(() => existsSync(openerLog) && readFileSync(openerLog, 'utf8'), { what: 'the opener' })
    // The window asked for before the click was decided before it: neither opened nor loaded.
    assert.equal(opened, `${base}/outside\n`)
    assert.equal(server.requested.includes('/popup'), false)
    assert.match(await app.url(), /^qovra:\/\/localhost\//)
    assert.equal(await app.execute('document.getElementById("qv-out").remove(); return !!window.__QV_IPC__'), true)
  })

  test('the page runs only its own scripts: an injected inline script, handler and eval are refused', TEST_BOUND, async () => {
    const r = await app.executeAsync(
      `const done = arguments[0];
       const seen = [];
       let evalError = null;
       document.addEventListener('securitypolicyviolation', function got(e) {
         seen.push(e.violatedDirective + ' ' + e.blockedURI);
         if (seen.length < 3) return;
         document.removeEventListener('securitypolicyviolation', got);
         done({ x: typeof window.__x, y: typeof window.__y, evalError, seen });
       });
       const s = document.createElement('script');
       s.textContent = 'window.__x = 1';
       document.head.appendChild(s);
       const div = document.createElement('div');
       div.innerHTML = '<img src="data:," onerror="window.__y = 1">';
       document.body.appendChild(div);
       try { eval('window.__x = 3'); } catch (e) { evalError = e.name; }`,
    )
    assert.equal(r.x, 'undefined')
    assert.equal(r.y, 'undefined')
    assert.equal(r.evalError, 'EvalError')
    // Each refusal is reported as a violation of the policy's script rules.
    assert.deepEqual(r.seen.sort(), ['script-src eval', 'script-src-attr inline', 'script-src-elem inline'])
  })

  test('the tray menu: entries, navigation events, show and hide, start at login', TEST_BOUND, async () => {
    const items = (await app.invoke('harness:tray_items')).value
    const flat = items.map((e) => (e.kind === 'separator' ? '-' : `${e.kind}:${e.id}:${e.text}:${e.enabled}`))
    assert.deepEqual(flat, [
      'item:title:qovra工具平台:false',
      '-',
      'item:show:显示主窗口:true',
      'item:hide:隐藏到托盘:true',
      '-',
      'submenu:quick:快捷操作:true',
      '-',
      'check:autostart:开机自启:true',
      '-',
      'item:quit:退出 qovra工具平台:true',
    ])
    assert.deepEqual(
      items[5].children.map((e) => (e.kind === 'separator' ? '-' : `${e.id}:${e.text}`)),
      ['nav:/download:一键下载', 'nav:/rewrite:数字人合成', '-', 'nav:settings:设置'],
    )
    assert.equal(items[7].checked, false)

    // Navigation items bring the window back and tell the page where to go.
    assert.equal(await app.record('tray-nav'), true)
    await app.invoke('harness:tray_menu', { id: 'hide' })
    await waitFor(async () => (await app.invoke('plugin:window|is_visible')).value === false, { what: 'hidden window' })
    await app.invoke('harness:tray_menu', { id: 'nav:/download' })
    await app.invoke('harness:tray_menu', { id: 'nav:settings' })
    await app.invoke('harness:tray_menu', { id: 'title' })
    const events = await waitFor(async () => {
      const got = await app.recorded('tray-nav')
      return got.length >= 2 && got
    }, { what: 'tray-nav events' })
    assert.deepEqual(events.map((e) => e.payload), ['/download', 'settings'])
    assert.equal((await app.invoke('plugin:window|is_visible')).value, true)

    // The check item flips itself; the handler registers or unregisters by the state it reads.
    const entry = path.join(app.home.env.XDG_CONFIG_HOME, 'autostart', 'qovra-vantle.desktop')
    await app.invoke('harness:tray_menu', { id: 'autostart' })
    assert.equal(existsSync(entry), true)
    assert.match(readFileSync(entry, 'utf8'), /^Exec="\/.*qovra-vantle"$/m)
    assert.deepEqual(await app.invoke('plugin:autostart|is_enabled'), { ok: true, value: true })
    assert.equal((await app.invoke('harness:tray_items')).value[7].checked, true)
    // Unregistered elsewhere meanwhile: the mark still says checked; a click registers again.
    await app.invoke('plugin:autostart|disable')
    await app.invoke('harness:tray_menu', { id: 'autostart' })
    assert.equal((await app.invoke('harness:tray_items')).value[7].checked, false)
    assert.equal(existsSync(entry), true)
    await app.invoke('harness:tray_menu', { id: 'autostart' })
    assert.equal(existsSync(entry), false)
  })

  test('dialogs: native message, ask, open and save', TEST_BOUND, async () => {
    // Starts a call in the page and leaves its answer in window.__qvDialog.
    const start = (cmd, args) =>
      app.execute(
        `window.__qvDialog = undefined;
         window.__QV_IPC__.invoke(arguments[0], arguments[1]).then(v => window.__qvDialog = { ok: true, v }, e => window.__qvDialog = { ok: false, e });`,
        [cmd, args],
      )
    const openDialog = () => waitFor(async () => (await app.invoke('harness:dialogs')).value[0], { what: 'a dialog' })
    const answer = () => waitFor(() => app.execute('return window.__qvDialog'), { what: 'the dialog answer' })

    await start('plugin:dialog|message', { message: '保存成功', title: '提示', kind: 'info', buttons: 'Ok' })
    assert.deepEqual(await openDialog(), { title: '提示', kind: 'message', text: '提示', secondary: '保存成功' })
    await app.invoke('harness:dialog_respond', { response: 'ok' })
    assert.deepEqual(await answer(), { ok: true, v: true })

    await start('plugin:dialog|message', { message: '确定删除？', buttons: 'OkCancel' })
    assert.equal((await openDialog()).text, '确定删除？')
    await app.invoke('harness:dialog_respond', { response: 'cancel' })
    assert.deepEqual(await answer(), { ok: true, v: false })

    const dir = path.join(app.home.root, 'pick')
    mkdirSync(dir)
    writeFileSync(path.join(dir, 'a.mp4'), 'x')
    await start('plugin:dialog|open', { options: { defaultPath: dir, filters: [{ name: '视频', extensions: ['mp4'] }] } })
    assert.equal((await openDialog()).kind, 'open')
    await app.invoke('harness:dialog_respond', { response: 'accept', path: path.join(dir, 'a.mp4') })
    assert.deepEqual(await answer(), { ok: true, v: path.join(dir, 'a.mp4') })

    await start('plugin:dialog|save', { options: { defaultPath: path.join(dir, 'out.mp4') } })
    assert.equal((await openDialog()).kind, 'save')
    await app.invoke('harness:dialog_respond', { response: 'cancel' })
    assert.deepEqual(await answer(), { ok: true, v: null })
    await start('plugin:dialog|save', { options: { defaultPath: path.join(dir, 'out.mp4') } })
    await openDialog()
    await app.invoke('harness:dialog_respond', { response: 'accept', path: path.join(dir, 'new.mp4') })
    assert.deepEqual(await answer(), { ok: true, v: path.join(dir, 'new.mp4') })

    // A save dialog given only a file name starts in the download folder, under a title of its own.
    mkdirSync(app.home.downloads, { recursive: true })
    await start('plugin:dialog|save', { options: { defaultPath: 'clip.mp4' } })
    const save = await waitFor(async () => {
      const d = (await app.invoke('harness:dialogs')).value[0]
      return d?.folder === app.home.downloads && d
    }, { what: 'the save dialog in the download folder' })
    assert.equal(save.title, '保存文件')
    await app.invoke('harness:dialog_respond', { response: 'cancel' })
    assert.deepEqual(await answer(), { ok: true, v: null })
  })

  test('editing shortcuts work in text fields; a page that handles the key keeps it', TEST_BOUND, async () => {
    await app.execute(`const i = document.createElement('input'); i.id = 'qv-edit'; document.body.prepend(i); i.focus();`)
    await app.session.cmd('POST', '/actions', {
      actions: [{ type: 'key', id: 'kb', actions: [...'abc'].flatMap((c) => [{ type: 'keyDown', value: c }, { type: 'keyUp', value: c }]) }],
    })
    const value = () => app.execute(`return document.getElementById('qv-edit').value`)
    const press = async (key, shift = false) => {
      assert.deepEqual(await app.invoke('harness:key', { key, shift }), { ok: true, value: true })
      await sleep(150)
    }
    await waitFor(async () => (await value()) === 'abc', { what: 'typing' })
    await press('a')
    await press('x')
    await waitFor(async () => (await value()) === '', { what: 'cut' })
    await press('v')
    await press('v')
    await waitFor(async () => (await value()) === 'abcabc', { what: 'paste' })
    await press('z')
    await waitFor(async () => (await value()) === 'abc', { what: 'undo' })
    await press('z', true)
    await waitFor(async () => (await value()) === 'abcabc', { what: 'redo' })
    // The page handles Ctrl+Z itself. Key presses reach the page one after another, each once the
    // window has dealt with the one before it (a fallback for a key the page left included): when
    // the page has seen two more keys, an undo by the window would have been applied.
    await app.execute(
      `const seen = (window.__qvKeys = []);
       document.getElementById('qv-edit').addEventListener('keydown', (e) => {
         seen.push(e.key);
         if (e.ctrlKey && e.key === 'z') e.preventDefault();
       })`,
    )
    await press('z')
    await press('a')
    await press('a')
    await waitFor(async () => (await app.execute('return window.__qvKeys.join()')) === 'z,a,a', { what: 'the keys after Ctrl+Z' })
    assert.equal(await value(), 'abcabc')
    await app.execute(`document.getElementById('qv-edit').remove()`)
  })

  test('closing the main window hides it and the process stays', TEST_BOUND, async () => {
    assert.deepEqual(await app.invoke('harness:close_window', { label: 'main' }), { ok: true, value: true })
    await waitFor(async () => (await app.invoke('plugin:window|is_visible')).value === false, { what: 'hidden window' })
    assert.deepEqual(await app.invoke('app_platform'), { ok: true, value: 'linux-x86_64' })
    await app.invoke('harness:tray_icon', { kind: 'click', button: 'right', released: true })
    assert.equal((await app.invoke('plugin:window|is_visible')).value, false)
    await app.invoke('harness:tray_icon', { kind: 'click', button: 'left', released: true })
    await waitFor(async () => (await app.invoke('plugin:window|is_visible')).value === true, { what: 'shown window' })
    // The window came back in the same process: the close did not end it, then or since.
    assert.equal(app.alive(), true)
    assert.deepEqual(await app.invoke('app_platform'), { ok: true, value: 'linux-x86_64' })
  })
})

describe('exits', () => {
  test('the tray quit item ends the program through the exit path', startingTestBound(), async () => {
    const home = makeHome()
    const hooks = path.join(home.root, 'hooks')
    mkdirSync(hooks)
    const app = await startApp({ home, env: { QV_TEST_HOOKS_DIR: hooks } })
    try {
      // The program may be gone before the driver hears back.
      await app
        .executeAsync(`const done = arguments[0]; window.__QV_IPC__.invoke('harness:tray_menu', { id: 'quit' }); done(true)`)
        .catch(() => {})
      await waitFor(() => !app.alive(), { what: 'the program to end' })
      assert.equal(readFileSync(path.join(hooks, 'exit'), 'utf8'), 'exit 0\n')
    } finally {
      await app.stop()
    }
  })

  test('quitting from the tray stops a running companion service before the process ends', startingTestBound(), async () => {
    const home = makeHome()
    // A stand-in service: listens on the port it is given and would otherwise run for ten minutes.
    const program = path.join(home.root, 'svc', 'fake-service')
    mkdirSync(path.dirname(program))
    writeFileSync(
      program,
      `#!/bin/sh
echo $$ > "$(dirname "$0")/pid"
exec python3 -c 'import os, socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((os.environ["KST_HOST"], int(os.environ["KST_PORT"]))); s.listen(); time.sleep(600)'
`,
      { mode: 0o755 },
    )
    // Gone, or a zombie waiting for whoever inherited it: either way no longer running.
    const running = (pid) => {
      try {
        return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'))
      } catch {
        return false
      }
    }
    const app = await startApp({ home })
    let pid = 0
    try {
      const status = await app.invoke('dl_sidecar_ensure', { explicitPath: program })
      assert.equal(status.ok, true, JSON.stringify(status))
      assert.equal(status.value.running, true)
      pid = Number(readFileSync(path.join(path.dirname(program), 'pid'), 'utf8'))
      assert.equal(running(pid), true)
      await app
        .executeAsync(`const done = arguments[0]; window.__QV_IPC__.invoke('harness:tray_menu', { id: 'quit' }); done(true)`)
        .catch(() => {})
      await waitFor(() => !app.alive(), { what: 'the program to end' })
      await waitFor(() => !running(pid), { what: 'the companion service to end', timeout: 5000 })
    } finally {
      if (pid && running(pid)) process.kill(pid, 'SIGKILL')
      await app.stop()
    }
  })

  test('Ctrl+W hides the main window; Ctrl+Q ends the program through the exit path', startingTestBound(), async () => {
    const home = makeHome()
    const hooks = path.join(home.root, 'hooks')
    mkdirSync(hooks)
    const app = await startApp({ home, env: { QV_TEST_HOOKS_DIR: hooks } })
    try {
      assert.deepEqual(await app.invoke('harness:key', { key: 'w' }), { ok: true, value: true })
      await waitFor(async () => (await app.invoke('plugin:window|is_visible')).value === false, { what: 'hidden window' })
      assert.equal(app.alive(), true)
      await app.invoke('harness:tray_menu', { id: 'show' })
      await waitFor(async () => (await app.invoke('plugin:window|is_visible')).value === true, { what: 'shown window' })
      await app
        .executeAsync(`const done = arguments[0]; window.__QV_IPC__.invoke('harness:key', { key: 'q' }); done(true)`)
        .catch(() => {})
      await waitFor(() => !app.alive(), { what: 'the program to end' })
      assert.equal(readFileSync(path.join(hooks, 'exit'), 'utf8'), 'exit 0\n')
    } finally {
      await app.stop()
    }
  })

  test("the data folder is private, an older open install too; files saved to the user's folders keep their usual modes", startingTestBound(), async () => {
    const home = makeHome()
    const data = path.join(home.env.XDG_DATA_HOME, 'com.qovra.vantle')
    // An install from before: folders 0755, files 0644, and a link to a file of the user's that
    // must stay as it is.
    const outside = path.join(home.root, 'outside.txt')
    writeFileSync(outside, 'mine', { mode: 0o644 })
    chmodSync(outside, 0o644)
    mkdirSync(path.join(data, 'webview', 'old'), { recursive: true })
    for (const d of [data, path.join(data, 'webview'), path.join(data, 'webview', 'old')]) chmodSync(d, 0o755)
    writeFileSync(path.join(data, 'webview', 'old', 'state.db'), 'x')
    chmodSync(path.join(data, 'webview', 'old', 'state.db'), 0o644)
    symlinkSync(outside, path.join(data, 'link'))
    // What this machine's mask gives a new file and folder outside the data folder.
    const reference = path.join(home.root, 'reference')
    mkdirSync(reference)
    writeFileSync(path.join(reference, 'f'), '')
    const usual = { folder: statSync(reference).mode & 0o777, file: statSync(path.join(reference, 'f')).mode & 0o777 }

    const app = await startApp({ home })
    try {
      const stored = await app.executeAsync(
        `const done = arguments[0];
         localStorage.setItem('vt_token', 'tok-private');
         const open = indexedDB.open('qv-private', 1);
         open.onupgradeneeded = () => open.result.createObjectStore('kv');
         open.onerror = () => done(String(open.error));
         open.onsuccess = () => {
           const tx = open.result.transaction('kv', 'readwrite');
           tx.objectStore('kv').put('v', 'k');
           tx.oncomplete = () => { open.result.close(); done(true); };
         };`,
      )
      assert.equal(stored, true)
      const saved = path.join(home.root, 'saves', 'deep', 'out.bin')
      assert.deepEqual(await app.invoke('save_bytes_as', { dest: saved, data: [1, 2, 3] }), { ok: true, value: saved })
      await app
        .executeAsync(`const done = arguments[0]; window.__QV_IPC__.invoke('harness:tray_menu', { id: 'quit' }); done(true)`)
        .catch(() => {})
      await waitFor(() => !app.alive(), { what: 'the program to end' })

      // Every folder below the data folder and the web engine's cache is 0700, every file has no
      // group or other bits, the web engine's storage included.
      const open = []
      const files = []
      const walk = (p) => {
        // The web engine's helpers may still be closing their storage (a journal removed between
        // the listing and this look): a file gone is not one that could be open to others.
        let st
        try {
          st = lstatSync(p)
        } catch (e) {
          if (e.code === 'ENOENT') return
          throw e
        }
        if (st.isSymbolicLink()) return
        if (st.isDirectory()) {
          if ((st.mode & 0o777) !== 0o700) open.push(`${p} ${(st.mode & 0o777).toString(8)}`)
          for (const name of readdirSync(p)) walk(path.join(p, name))
        } else {
          files.push(path.relative(data, p))
          if ((st.mode & 0o077) !== 0) open.push(`${p} ${(st.mode & 0o777).toString(8)}`)
        }
      }
      walk(data)
      const cache = path.join(home.env.XDG_CACHE_HOME, 'com.qovra.vantle')
      if (existsSync(cache)) walk(cache)
      assert.deepEqual(open, [])
      assert.ok(files.some((f) => f.startsWith(path.join('webview', 'localstorage'))), files.join('\n'))
      assert.ok(files.some((f) => f.startsWith(path.join('webview', 'databases', 'indexeddb'))), files.join('\n'))
      assert.equal(statSync(outside).mode & 0o777, 0o644)
      assert.equal(lstatSync(path.join(data, 'link')).isSymbolicLink(), true)
      // Outside the data folder: the usual modes.
      assert.equal(statSync(saved).mode & 0o777, usual.file)
      assert.equal(statSync(path.dirname(saved)).mode & 0o777, usual.folder)
    } finally {
      await app.stop()
    }
  })

  test('what the program writes into its data folder itself is private under the usual mask 022', startingTestBound(), async () => {
    const home = makeHome()
    const data = path.join(home.env.XDG_DATA_HOME, 'com.qovra.vantle')
    // Files of the user's, open to others as most are: what is copied from them into the data folder
    // is the program's, and private.
    const sources = path.join(home.root, 'sources')
    mkdirSync(sources)
    const readable = path.join(sources, 'voice.wav')
    const runnable = path.join(sources, 'clip.mp4')
    writeFileSync(readable, 'RIFF')
    writeFileSync(runnable, 'clip')
    chmodSync(readable, 0o644)
    chmodSync(runnable, 0o755)
    // The program (through its driver) starts with the mask most users have.
    const mask = process.umask(0o022)
    let app
    try {
      app = await startApp({ home })
    } finally {
      process.umask(mask)
    }
    try {
      const call = async (cmd, args = {}) => {
        const r = await app.invoke(cmd, args)
        assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r)}`)
        return r.value
      }
      // Outside the data folder the user's mask holds: proof that the program runs under 022.
      const outside = path.join(home.root, 'saves', 'deep', 'out.bin')
      await call('save_bytes_as', { dest: outside, data: [1] })
      assert.equal(statSync(outside).mode & 0o777, 0o644)
      assert.equal(statSync(path.dirname(outside)).mode & 0o777, 0o755)

      const root = await call('default_media_root')
      assert.equal(root, path.join(data, 'attachments'))
      await call('ensure_media_dirs', { root })
      const written = [
        await call('import_media_file', { root, kind: 'voice', srcPath: readable, filename: '' }),
        await call('import_media_file', { root, kind: 'source-video', srcPath: runnable, filename: 'clip.mp4' }),
        await call('save_media_bytes', { root, kind: 'output', filename: 'out.bin', data: [1, 2, 3] }),
        await call('save_bytes_as', { dest: path.join(data, 'saved', 'deep', 's.bin'), data: [4] }),
        await call('copy_file', { src: readable, dest: path.join(data, 'copies', 'c.wav') }),
      ]
      await call('ensure_dir', { path: path.join(data, 'made', 'inner') })
      const stored = await app.executeAsync(
        `const done = arguments[0];
         localStorage.setItem('vt_token', 'tok-022');
         const open = indexedDB.open('qv-022', 1);
         open.onupgradeneeded = () => open.result.createObjectStore('kv');
         open.onerror = () => done(String(open.error));
         open.onsuccess = () => {
           const tx = open.result.transaction('kv', 'readwrite');
           tx.objectStore('kv').put('v', 'k');
           tx.oncomplete = () => { open.result.close(); done(true); };
         };`,
      )
      assert.equal(stored, true)

      // Seen while the program runs (its start makes the folder private again, so only what it
      // writes meanwhile tells): every folder 0700, every file without group or other bits.
      const modes = (p) => (statSync(p).mode & 0o777).toString(8)
      const want = []
      const got = []
      for (const file of written) {
        assert.ok(file.startsWith(data + path.sep), file)
        got.push(`${path.relative(data, file)} ${modes(file)}`)
        want.push(`${path.relative(data, file)} ${file === written[1] ? '700' : '600'}`)
      }
      for (const dir of ['attachments', 'attachments/voices', 'attachments/source-videos', 'attachments/talking-heads',
        'attachments/outputs', 'saved', 'saved/deep', 'copies', 'made', 'made/inner']) {
        got.push(`${dir} ${modes(path.join(data, dir))}`)
        want.push(`${dir} 700`)
      }
      assert.deepEqual(got, want)

      // And the web engine's storage, written under the same mask (read once the engine has ended).
      await app.stop({ keepHome: true })
      app = undefined
      const open = []
      const walk = (p) => {
        let st
        try {
          st = lstatSync(p)
        } catch (e) {
          if (e.code === 'ENOENT') return
          throw e
        }
        if (st.isSymbolicLink()) return
        if (st.isDirectory()) {
          if ((st.mode & 0o777) !== 0o700) open.push(`${p} ${(st.mode & 0o777).toString(8)}`)
          for (const name of readdirSync(p)) walk(path.join(p, name))
        } else if ((st.mode & 0o077) !== 0) {
          open.push(`${p} ${(st.mode & 0o777).toString(8)}`)
        }
      }
      walk(path.join(data, 'webview'))
      assert.deepEqual(open, [])
      assert.ok(existsSync(path.join(data, 'webview', 'localstorage')))
    } finally {
      await app?.stop()
      home.cleanup()
    }
  })

  // Two starts.
  test('local storage and IndexedDB written just before a quit are there at the next start', startingTestBound(2), async () => {
    const home = makeHome()
    let app = await startApp({ home })
    try {
      const stored = await app.executeAsync(
        `const done = arguments[0];
         localStorage.setItem('vt_token', 'tok-1');
         const open = indexedDB.open('qv-persist', 1);
         open.onupgradeneeded = () => open.result.createObjectStore('kv');
         open.onerror = () => done(String(open.error));
         open.onsuccess = () => {
           const tx = open.result.transaction('kv', 'readwrite');
           tx.objectStore('kv').put({ secret: 'v-1' }, 'key');
           tx.oncomplete = () => { open.result.close(); done(true); };
           tx.onerror = () => done(String(tx.error));
         };`,
      )
      assert.equal(stored, true)
      await app
        .executeAsync(`const done = arguments[0]; window.__QV_IPC__.invoke('harness:tray_menu', { id: 'quit' }); done(true)`)
        .catch(() => {})
      await waitFor(() => !app.alive(), { what: 'the program to end' })
      await app.stop({ keepHome: true })
      // Kept under the application's data folder, not in a temporary or cache folder.
      const webData = path.join(home.env.XDG_DATA_HOME, 'com.qovra.vantle', 'webview')
      assert.equal(existsSync(path.join(webData, 'localstorage')), true)
      assert.equal(existsSync(path.join(webData, 'databases', 'indexeddb')), true)
      app = await startApp({ home })
      assert.equal(await app.execute('return localStorage.getItem("vt_token")'), 'tok-1')
      const read = await app.executeAsync(
        `const done = arguments[0];
         const open = indexedDB.open('qv-persist', 1);
         open.onerror = () => done(String(open.error));
         open.onsuccess = () => {
           const db = open.result;
           if (!db.objectStoreNames.contains('kv')) return done('no store');
           const get = db.transaction('kv').objectStore('kv').get('key');
           get.onsuccess = () => done(get.result ?? null);
           get.onerror = () => done(String(get.error));
         };`,
      )
      assert.deepEqual(read, { secret: 'v-1' })
    } finally {
      await app.stop()
    }
  })

  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    test(`${signal} ends the program with code 0 through the exit path`, startingTestBound(), async () => {
      const home = makeHome()
      const hooks = path.join(home.root, 'hooks')
      mkdirSync(hooks)
      const { child, exited } = spawnApp({ home, env: { QV_TEST_HOOKS_DIR: hooks } })
      try {
        await waitFor(() => existsSync(path.join(hooks, 'ready')), { what: 'the ready mark', timeout: 30000 })
        child.kill(signal)
        const { code, signal: killedBy } = await exited
        assert.equal(killedBy, null)
        assert.equal(code, 0)
        assert.equal(readFileSync(path.join(hooks, 'exit'), 'utf8'), 'exit 0\n')
      } finally {
        if (child.exitCode === null) child.kill('SIGKILL')
        home.cleanup()
      }
    })
  }

  test('a context that fails to build exits 101 before any window', startingTestBound(), async () => {
    const home = makeHome()
    const hooks = path.join(home.root, 'hooks')
    mkdirSync(hooks)
    const { exited } = spawnApp({ home, env: { QV_TEST_HOOKS_DIR: hooks, QV_TEST_FAIL_CONTEXT: '1' } })
    const { code, stderr } = await exited
    assert.equal(code, 101)
    assert.equal(stderr.trim().split('\n').length, 1)
    assert.match(stderr, /application context/)
    assert.equal(existsSync(path.join(hooks, 'ready')), false)
    assert.equal(existsSync(path.join(hooks, 'exit')), false)
    home.cleanup()
  })
})

// The web interface's own requests travel through the shell's native HTTP client (web/shell/native.ts):
// log in against the fake backend on loopback.
describe('the web interface through the shell', () => {
  test('logging in reaches the fake backend through the native fetch', startingTestBound(), async () => {
    const { startFakeBackend } = await import('../../web/test/fake-backend/server.mjs')
    const fake = await startFakeBackend()
    fake.addUser({ username: 'demo', password: 'pw-123' })
    const app = await startApp()
    try {
      await app.setLocalStorage({ vt_api_base: fake.url })
      await app.reload()
      await waitFor(() => app.execute('return !!document.querySelector("input[type=password]")'), {
        what: 'the login form',
      })
      await app.execute(`
        const set = (el, v) => { el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })); };
        const inputs = [...document.querySelectorAll('input')];
        set(inputs.find((i) => i.type !== 'password'), 'demo');
        set(inputs.find((i) => i.type === 'password'), 'pw-123');
        const buttons = [...document.querySelectorAll('button.el-button')];
        buttons.find((b) => b.textContent.replace(/\\s/g, '') === '登录').click();`)
      const login = await waitFor(() => fake.requests.find((r) => r.method === 'POST' && r.path === '/api/login'), {
        what: 'the login request',
      })
      assert.equal(JSON.parse(login.bodyText).username, 'demo')
      assert.match(String(login.headers['content-type']), /application\/json/)
      await waitFor(async () => !/#\/login/.test(await app.url()), { what: 'leaving the login page' })
    } finally {
      await app.stop()
      await fake.close()
    }
  })
})
