// What a page of another origin framed in ours, or a script in ours, cannot do to the shell: flood
// the bridge with huge messages that lack the launch's key (the app page's own calls keep being
// answered while it lasts), or submit a form to any host.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import http from 'node:http'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, sleep, startApp, startingTestBound, waitFor } from '../e2e/harness.mjs'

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
    req.resume()
    // The flood's progress: how many of its messages the shell is done with.
    if (req.url.startsWith('/posted?n=')) {
      server.posted = Math.max(server.posted, Number(req.url.slice('/posted?n='.length)))
      res.end()
      return
    }
    server.requested.push(`${req.method} ${req.url}`)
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
            fetch('/posted?n=' + posted).catch(() => {})
          }
        }
        if (!channel) fetch('/posted?n=-1')
        else for (let i = 0; i < 4; i++) loop(i)
      </script>`)
      return
    }
    res.writeHead(200, { 'content-type': 'text/plain' })
    res.end('ok')
  })
  server.requested = []
  server.posted = 0
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

// The time the program's main thread (the window's) has run, in ms, from /proc.
function mainThreadCpu(pid) {
  const stat = readFileSync(`/proc/${pid}/task/${pid}/stat`, 'utf8')
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100
}

// What the flood may cost the window's thread per message the shell is done with. Dropped after
// its first bytes, a message costs it about a quarter second on a busy machine (taking the 30 MB
// from the engine); read whole (a wrong key found only after parsing millions of numbers), about
// two seconds, and the window's thread does little else.
const CPU_PER_MESSAGE = 1000
// The frame keeps four messages on their way, which may have cost part of their share already.
const ON_THEIR_WAY = 4
// How many of the flood's messages are followed before the page's calls are made.
const FOLLOWED = 8
// How long one round trip of the app page may take while the flood goes on (alone: milliseconds).
// It waits behind the messages on their way and behind the frame, which runs in the page's own
// engine process; on a busy machine that has taken up to twenty seconds.
const ROUND_TRIP_BOUND = 40000

describe('a framed page flooding the bridge', () => {
  test('keyless 30 MB messages from a framed page do not hold up the window or the page\'s calls', startingTestBound(1), async () => {
    const peer = await startPeer()
    const base = `http://127.0.0.1:${peer.address().port}`
    // A program of its own: whatever the flood leaves behind goes with it.
    const app = await startApp()
    try {
      const version = await app.invoke('plugin:app|version')
      assert.equal(version.ok, true, String(version.error))
      const cpuBefore = mainThreadCpu(app.pid)
      await app.execute(
        `const frame = document.createElement('iframe');
         frame.id = 'qv-flood';
         frame.src = arguments[0];
         document.body.appendChild(frame);`,
        [`${base}/flood`],
      )
      // Followed from outside the program (the frame tells the peer), so that a window thread the
      // flood keeps busy is caught by what it costs, as soon as it shows, not by a late answer.
      const end = Date.now() + 90000
      for (;;) {
        const done = peer.posted
        assert.notEqual(done, -1, 'the framed page has no channel to the shell')
        const spent = mainThreadCpu(app.pid) - cpuBefore
        assert.ok(
          spent <= CPU_PER_MESSAGE * (done + ON_THEIR_WAY),
          `the window's thread spent ${spent} ms on ${done} messages of the flood (and the ${ON_THEIR_WAY} on their way)`,
        )
        if (done >= FOLLOWED) break
        assert.ok(Date.now() < end, `the shell was done with only ${done} messages of the flood in 90 s`)
        await sleep(100)
      }
      console.log(`the window's thread during the flood: ${mainThreadCpu(app.pid) - cpuBefore} ms for ${peer.posted} messages`)
      // Round trips of the app page while it goes on, each answered with the program's version
      // within the bound; one that is not ends its script at the bound, with what it saw.
      for (let i = 1; i <= 3; i++) {
        const call = await app.executeAsync(
          `const [bound, done] = arguments;
           const t = performance.now();
           const timer = setTimeout(() => done({ late: true }), bound);
           window.__QV_IPC__.invoke('plugin:app|version').then(
             (value) => { clearTimeout(timer); done({ ms: Math.round(performance.now() - t), value }); },
             (e) => { clearTimeout(timer); done({ error: String(e) }); },
           );`,
          [ROUND_TRIP_BOUND],
        )
        assert.equal(call.late, undefined, `round trip ${i} during the flood unanswered after ${ROUND_TRIP_BOUND} ms`)
        assert.deepEqual(call.error, undefined, `round trip ${i}`)
        assert.equal(call.value, version.value, `round trip ${i}`)
        console.log(`bridge round trip ${i} during the flood: ${call.ms} ms`)
      }
      // The flood went on around the calls (the frame kept sending after they were answered).
      const sentSoFar = peer.posted
      await waitFor(() => peer.posted > sentSoFar, { timeout: 60000, what: 'the flood still going after the calls' })
      await app.execute(`const f = document.getElementById('qv-flood'); f.contentWindow.postMessage('stop', '*'); f.remove();`)
      // The program and its bridge are fine afterwards.
      assert.equal((await app.invoke('app_platform')).ok, true)
    } finally {
      await app.stop()
      peer.close()
    }
  })
})

describe("the page's own forms", () => {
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
