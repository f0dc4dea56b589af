// One program per user, and a window that keeps its page: a second start on the same data folder
// presents the running window and ends (started together, only one of them runs), so a setting
// written meanwhile is not lost; a script sending the top frame elsewhere leaves the interface page
// (and its bridge) in place; a framed page gets no browser context menu.
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, readFileSync } from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'

import {
  START_BOUND,
  TEST_BOUND,
  freePort,
  makeHome,
  spawnApp,
  startApp,
  startingTestBound,
  waitFor,
} from '../e2e/harness.mjs'
import { tray, windowVisible } from './page.mjs'


/** The lines of a hook file so far ([] before it exists). */
function hookLines(dir, name) {
  const file = path.join(dir, name)
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : []
}

function alive(pid) {
  try {
    process.kill(pid, 0)
    return true
  } catch {
    return false
  }
}

describe('one program per data folder', () => {
  test('started together on one home, one runs and the other ends with 0', startingTestBound(2), async () => {
    const home = makeHome('qv-one-')
    const hooks = [path.join(home.root, 'hooks-a'), path.join(home.root, 'hooks-b')]
    for (const h of hooks) mkdirSync(h)
    const runs = hooks.map((h) => spawnApp({ home, env: { QV_TEST_HOOKS_DIR: h } }))
    const ends = []
    runs.forEach((r, i) => r.exited.then((e) => ends.push([e, i])))
    try {
      // Until one has ended, or both are up (two copies: the fault).
      await waitFor(() => ends.length > 0 || hooks.every((h) => hookLines(h, 'ready').length > 0), {
        what: 'one of the two starts to end',
        timeout: 60000,
      })
      assert.equal(ends.length, 1, 'both copies are running')
      // The one that ended found the other running; the other has its window up.
      const [ended, index] = ends[0]
      const other = runs[1 - index]
      assert.equal(ended.code, 0, ended.stderr)
      assert.match(ended.stderr, /already running/)
      assert.deepEqual(hookLines(hooks[index], 'ready'), [])
      await waitFor(() => hookLines(hooks[1 - index], 'ready').length === 1, { what: 'the running copy', timeout: 60000 })
      assert.equal(other.child.exitCode, null)
      assert.ok(alive(other.child.pid))
      other.child.kill('SIGTERM')
      assert.equal((await other.exited).code, 0)
    } finally {
      for (const r of runs) if (r.child.exitCode === null) r.child.kill('SIGKILL')
      home.cleanup()
    }
  })

  test('a later start presents the hidden window and ends; a setting written meanwhile survives a restart', startingTestBound(3), async () => {
    const home = makeHome('qv-one-')
    let app = await startApp({ home })
    try {
      // Written in the program's first seconds, as the settings dialog does.
      await app.setLocalStorage({ vt_key_mode: 'official', qv_one_program_mark: 'first' })
      await tray(app, 'hide')
      await waitFor(async () => !(await windowVisible(app)), { what: 'the hidden window' })

      const secondHooks = path.join(home.root, 'hooks-second')
      mkdirSync(secondHooks)
      const second = spawnApp({ home, env: { QV_TEST_HOOKS_DIR: secondHooks } })
      let end = null
      second.exited.then((e) => (end = e))
      try {
        await waitFor(() => end !== null || hookLines(secondHooks, 'ready').length > 0, {
          what: 'the second start to end',
          timeout: 60000,
        })
      } finally {
        if (end === null) second.child.kill('SIGKILL')
      }
      assert.notEqual(end, null, 'the second start runs a second copy')
      const { code, stderr } = end
      assert.equal(code, 0, stderr)
      assert.match(stderr, /already running; its window is shown/)
      await waitFor(() => windowVisible(app), { what: 'the window presented again' })
      assert.ok(app.alive())
      assert.equal(await app.execute('return localStorage.getItem("qv_one_program_mark")'), 'first')

      await app.stop({ keepHome: true })
      app = await startApp({ home })
      assert.deepEqual(
        await app.execute('return [localStorage.getItem("vt_key_mode"), localStorage.getItem("qv_one_program_mark")]'),
        ['official', 'first'],
      )
    } finally {
      await app.stop()
    }
  })
})

// A page on loopback standing in for the companion service's, framed by the interface page.
function startFramedPage() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' })
    res.end(
      '<!doctype html><body style="margin:0"><a id="link" href="/elsewhere" ' +
        'style="display:block;width:100vw;height:100vh;background:#cde">a link in a frame</a></body>',
    )
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

describe('the window keeps its page', () => {
  let app
  let hooks
  let server
  let base

  before(async () => {
    const home = makeHome('qv-page-')
    hooks = path.join(home.root, 'hooks')
    mkdirSync(hooks)
    server = await startFramedPage()
    base = `http://127.0.0.1:${server.address().port}`
    app = await startApp({ home, env: { QV_TEST_HOOKS_DIR: hooks } })
  }, START_BOUND)

  after(async () => {
    await app?.stop()
    await new Promise((r) => (server ? server.close(r) : r()))
  })

  /** The bridge answers, the page is the interface's, and a tray navigation reaches it. */
  async function pageWorks(what) {
    await waitFor(() => app.execute('return document.readyState === "complete" && !!window.__QV_IPC__'), {
      what: `the interface page after ${what}`,
      timeout: 30000,
    })
    assert.match(await app.execute('return location.href'), /^qovra:\/\/localhost\//, what)
    assert.equal((await app.invoke('app_platform')).ok, true, what)
    // One listener per page: a page that stayed keeps the one of the last look.
    if (await app.execute('return !!(window.__qvEvents && window.__qvEvents["tray-nav"])'))
      await app.execute('window.__qvEvents["tray-nav"].length = 0')
    else assert.equal(await app.record('tray-nav'), true, what)
    await tray(app, 'nav:/download')
    const got = await waitFor(async () => (await app.recorded('tray-nav')).length > 0 && app.recorded('tray-nav'), {
      what: `the tray navigation after ${what}`,
    })
    assert.deepEqual(
      got.map((e) => e.payload),
      ['/download'],
      what,
    )
  }

  test('a script sending the top frame away: the page stays or comes back, with its bridge', TEST_BOUND, async () => {
    const closed = await freePort()
    // kept: the failed or refused load never replaced the page (its script state is still there);
    // again: the address loaded without a response to refuse, and the page was loaded again.
    const cases = [
      { to: 'about:blank', line: 'left about:blank', outcome: 'again' },
      { to: `https://127.0.0.1:${closed}/x`, line: `failed https://127.0.0.1:${closed}/x`, outcome: 'kept' },
      { to: `http://127.0.0.1:${closed}/y`, line: `failed http://127.0.0.1:${closed}/y`, outcome: 'kept' },
      { to: `${base}/page`, line: `failed ${base}/page`, outcome: 'kept' },
      { to: 'about:blank#again', line: 'left about:blank#again', outcome: 'again' },
    ]
    await pageWorks('the start')
    for (const { to, line, outcome } of cases) {
      const seen = hookLines(hooks, 'top-frame').length
      await app.execute('window.__qvStay = arguments[0]; setTimeout(() => { location.href = arguments[0] }, 0)', [to])
      const lines = await waitFor(() => hookLines(hooks, 'top-frame').length > seen && hookLines(hooks, 'top-frame'), {
        what: `the top frame's load of ${to}`,
      })
      assert.equal(lines[seen], line, to)
      await pageWorks(to)
      assert.equal(await app.execute('return window.__qvStay ?? null'), outcome === 'kept' ? to : null, to)
      // No error page or second load followed.
      assert.deepEqual(hookLines(hooks, 'top-frame').slice(seen), [line], to)
    }
    assert.deepEqual(
      hookLines(hooks, 'top-frame'),
      cases.map((c) => c.line),
    )
  })

  test('a framed page gets no context menu from the browser, as the interface page has none', TEST_BOUND, async () => {
    await app.execute(
      `const f = document.createElement('iframe');
       f.id = 'qv-framed'; f.src = arguments[0];
       f.style.cssText = 'position:fixed;left:0;top:0;width:400px;height:300px;border:0;z-index:99999';
       document.body.appendChild(f);`,
      [`${base}/framed`],
    )
    // The frame's link is loaded: seen from inside the frame.
    const frame = await app.session.cmd('POST', '/element', { using: 'css selector', value: '#qv-framed' })
    await app.session.cmd('POST', '/frame', { id: frame })
    try {
      await waitFor(async () => (await app.execute('return document.getElementById("link") !== null')) === true, {
        what: 'the framed link',
      })
    } finally {
      await app.session.cmd('POST', '/frame/parent', {})
    }
    const seen = hookLines(hooks, 'context-menu').length
    // Right clicks as the window system delivers them: on the interface page, then on the framed link.
    assert.equal((await app.invoke('harness:button', { x: 900, y: 600, button: 3 })).value, true)
    assert.equal((await app.invoke('harness:button', { x: 200, y: 150, button: 3 })).value, true)
    const lines = await waitFor(() => hookLines(hooks, 'context-menu').length > seen && hookLines(hooks, 'context-menu'), {
      what: 'the context menu request',
    })
    // The frame's request was refused before anything else saw it (the page's own asked for none);
    // a round trip through the window's loop later, nothing showed a menu either.
    assert.deepEqual(lines.slice(seen), ['refused'])
    assert.equal((await app.invoke('app_platform')).ok, true)
    assert.deepEqual(hookLines(hooks, 'context-menu').slice(seen), ['refused'])
  })
})
