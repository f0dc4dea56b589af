// What a page of another origin framed in ours, or a script in ours, cannot do to the shell: flood
// the bridge with huge messages that lack the launch's key (the app page's own calls keep being
// answered while it lasts), or submit a form to any host.
import assert from 'node:assert/strict'
import http from 'node:http'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, startApp, waitFor } from '../e2e/harness.mjs'

// Messages of about 30 MB without this launch's key, as the framed page sends them: JSON with a
// wrong key first or the key last (millions of numbers: costly to parse), JSON without a key, and
// plain text. Made once in the frame: `pad` is 30 MB of text, `numbers` 7 million numbers.
const FLOOD_SHAPES = [
  ['wrong key', `'{"key":"' + 'f'.repeat(32) + '","cmd":"app_platform","args":{"n":[' + numbers + ']}}'`],
  ['key late', `'{"cmd":"app_platform","args":{"n":[' + numbers + ']},"key":"' + 'f'.repeat(32) + '"}'`],
  ['no key', `JSON.stringify({ cmd: 'app_platform', args: { pad: pad } })`],
  ['plain text', `pad`],
]

// A loopback peer: the flooding page, and a sink that notes every request (the form's target).
function startPeer() {
  const server = http.createServer((req, res) => {
    server.requested.push(`${req.method} ${req.url}`)
    req.resume()
    if (req.url === '/flood') {
      res.writeHead(200, { 'content-type': 'text/html' })
      res.end(`<!doctype html><script>
        const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv
        const pad = 'x'.repeat(30 * 1024 * 1024)
        const numbers = '0.5,'.repeat(7 * 1024 * 1024) + '0.5'
        const shapes = [${FLOOD_SHAPES.map(([, make]) => make).join(', ')}]
        let posted = 0
        let stop = false
        window.addEventListener('message', (e) => { if (e.data === 'stop') stop = true })
        async function loop(i) {
          while (!stop) {
            await channel.postMessage(shapes[(posted + i) % shapes.length]).catch(() => {})
            posted++
            parent.postMessage({ posted }, '*')
          }
        }
        if (!channel) parent.postMessage({ posted: -1 }, '*')
        else for (let i = 0; i < 4; i++) loop(i)
      </script>`)
      return
    }
    res.writeHead(200, { 'content-type': 'text/plain' })
    res.end('ok')
  })
  server.requested = []
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

describe('a framed page and the page\'s own forms', () => {
  let app
  let peer
  let base

  before(async () => {
    peer = await startPeer()
    base = `http://127.0.0.1:${peer.address().port}`
    app = await startApp()
  }, START_BOUND)

  after(async () => {
    await app?.stop()
    peer?.close()
  })

  test('a framed page flooding the bridge with keyless 30 MB messages does not hold up the page\'s calls', { timeout: 150000 }, async () => {
    await app.execute(
      `window.__qvFlood = { posted: 0 };
       window.addEventListener('message', (e) => { if (e.data && typeof e.data.posted === 'number') window.__qvFlood.posted = e.data.posted });
       const frame = document.createElement('iframe');
       frame.id = 'qv-flood';
       frame.src = arguments[0];
       document.body.appendChild(frame);`,
      [`${base}/flood`],
    )
    const posted = () => app.execute('return window.__qvFlood.posted')
    try {
      // Under way: the shell has taken messages of the frame's loops, which keep four on their way.
      await waitFor(async () => (await posted()) >= 2, { timeout: 60000, what: 'the flood under way' })
      // Round trips of the app page while it goes on. Each waits behind the messages on their way
      // before it: reading those whole (parsing millions of numbers) took many seconds each, so
      // three round trips outlasted the script's minute.
      const calls = await app.executeAsync(
        `const done = arguments[0];
         (async () => {
           const took = [];
           for (let i = 0; i < 3; i++) {
             const t = performance.now();
             await window.__QV_IPC__.invoke('plugin:app|version');
             took.push(Math.round(performance.now() - t));
           }
           return { took };
         })().then(done, (e) => done({ error: String(e) }));`,
      )
      assert.equal(calls.error, undefined, calls.error)
      assert.equal(calls.took.length, 3)
      // The flood went on around the calls (the frame kept sending after they were answered).
      const sentSoFar = await posted()
      await waitFor(async () => (await posted()) > sentSoFar, { timeout: 60000, what: 'the flood still going after the calls' })
      console.log(`bridge round trips during the flood (ms): ${calls.took.join(' ')}`)
    } finally {
      await app.execute(
        `const f = document.getElementById('qv-flood'); if (f) { f.contentWindow.postMessage('stop', '*'); f.remove(); }`,
      )
    }
    // The program and its bridge are fine afterwards.
    assert.equal((await app.invoke('app_platform')).ok, true)
  })

  test('a form built by a script never leaves the page, whatever its method and target', TEST_BOUND, async () => {
    for (const [method, target, how] of [
      ['post', '_self', 'submit'],
      ['get', '_blank', 'requestSubmit'],
      ['post', '', 'click'],
    ]) {
      const name = `/form-${method}-${how}`
      const seen = await app.executeAsync(
        `const [action, method, target, how, done] = arguments;
         document.addEventListener('securitypolicyviolation', function got(e) {
           document.removeEventListener('securitypolicyviolation', got);
           form.remove();
           done(e.violatedDirective + ' ' + e.blockedURI);
         });
         const form = document.createElement('form');
         form.action = action;
         form.method = method;
         if (target) form.target = target;
         const field = document.createElement('input');
         field.name = 'secret';
         field.value = window.__QV_IPC__.assetBase;
         form.appendChild(field);
         const button = document.createElement('button');
         form.appendChild(button);
         document.body.appendChild(form);
         if (how === 'submit') form.submit();
         else if (how === 'requestSubmit') form.requestSubmit();
         else button.click();`,
        [base + name, method, target, how],
      )
      assert.match(seen, /^form-action /, name)
      // A later request from the page to the same peer, which goes out after the form's would have.
      await app.execute('location.href = arguments[0]', [`${base}/after${name}`])
      await waitFor(() => peer.requested.some((r) => r.endsWith(`/after${name}`)), { what: `the navigation after ${name}` })
      assert.deepEqual(
        peer.requested.filter((r) => r.split(' ')[1].startsWith('/form-')),
        [],
        `${name}: the form reached the peer`,
      )
      assert.match(await app.url(), /^qovra:\/\/localhost\//)
      assert.equal(await app.execute('return !!window.__QV_IPC__'), true)
    }
  })
})
