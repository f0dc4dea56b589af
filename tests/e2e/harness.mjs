// End-to-end harness: starts the real program under WebKitWebDriver (inside the current X display,
// normally Xvfb) and drives its main window over the WebDriver protocol.
//
//   const app = await startApp()              // fresh data/config/cache folders, automation on
//   await app.invoke('app_platform')          // -> { ok: true, value: 'linux-x86_64' }
//   await app.execute('return document.title')
//   await app.stop()
//
// Later suites (the web interface's login flow and so on) reuse it: `app.execute`/`executeAsync`
// run scripts in the page, `app.setLocalStorage` points the interface at a fake backend before a
// reload, `app.screenshot(file)` saves a PNG.
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
export const APP_PATH = process.env.QV_APP ?? path.resolve(here, '../../build/bin/qovra-vantle')
export const DRIVER_PATH = process.env.QV_WEBDRIVER ?? '/usr/bin/WebKitWebDriver'

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms))
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer()
    srv.unref()
    srv.on('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })
}

export async function waitFor(check, { timeout = 15000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout
  let last
  while (Date.now() < end) {
    try {
      last = await check()
      if (last) return last
    } catch (e) {
      last = e
    }
    await sleep(interval)
  }
  throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`)
}

/**
 * Fresh per-run user folders, so nothing of the developer's own data is touched. The user's
 * special folders are set as a Chinese-language account has them: the download folder is
 * `downloads` ($HOME/下载) through config/user-dirs.dirs. With `userDirs: false` there is no such
 * file, as on a new account, and `downloads` is the default $HOME/Downloads.
 */
export function makeHome(prefix = 'qv-e2e-', { userDirs = true } = {}) {
  const root = mkdtempSync(path.join(os.tmpdir(), prefix))
  const env = {
    HOME: root,
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
  }
  let downloads = path.join(root, 'Downloads')
  if (userDirs) {
    mkdirSync(env.XDG_CONFIG_HOME)
    writeFileSync(path.join(env.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DESKTOP_DIR="$HOME/桌面"\nXDG_DOWNLOAD_DIR="$HOME/下载"\n')
    downloads = path.join(root, '下载')
  }
  // The program's helper processes may still be writing caches for a moment after it ends.
  const cleanup = () => {
    try {
      rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 })
    } catch {
      // left for the system's temporary-file cleaning
    }
  }
  return { root, env, downloads, cleanup }
}

class WebDriverError extends Error {}

class Session {
  constructor(base, id) {
    this.base = base
    this.id = id
  }

  async cmd(method, route, body) {
    const res = await fetch(`${this.base}/session/${this.id}${route}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    const json = await res.json()
    if (!res.ok) throw new WebDriverError(`${method} ${route}: ${json.value?.error}: ${json.value?.message}`)
    return json.value
  }

  execute(script, args = []) {
    return this.cmd('POST', '/execute/sync', { script, args })
  }

  executeAsync(script, args = []) {
    return this.cmd('POST', '/execute/async', { script, args })
  }
}

/**
 * Starts WebKitWebDriver and, through it, the program with `--automation`.
 * Options: env (extra environment for the program), args (extra program arguments), home (from makeHome).
 */
// How long one start of the program may take to show its entry page: WebKit's processes start
// and the interface's scripts load, which on a small or busy machine takes many seconds. Each start
// gets the whole bound.
export const START_TIMEOUT = 60000

// The bounds of the test files: each start of the program (a `before` hook) has START_BOUND, each
// test of a started program TEST_BOUND, and a test that starts the program itself one START_BOUND
// per start on top of its TEST_BOUND. A describe block carries no bound: node:test holds the block's
// hooks and all its tests together to it, so a slow start on a busy machine would eat into the
// time of the tests after it.
export const START_BOUND = { timeout: 120000 }
export const TEST_BOUND = { timeout: 90000 }

/** The bound of a test that starts the program itself, `starts` times. */
export function startingTestBound(starts = 1) {
  return { timeout: starts * START_BOUND.timeout + TEST_BOUND.timeout }
}

// Drivers (and their programs) not stopped yet. A test that fails before its `stop` leaves them
// running; they do not hold the test file open (its end would wait for the run's whole time limit),
// and are ended when the file's process exits.
const running = new Set()
process.on('exit', () => {
  for (const app of running) {
    if (app.pid) {
      try {
        process.kill(app.pid, 'SIGTERM')
      } catch {
        // already gone
      }
    }
    app.driver.kill('SIGTERM')
  }
})

export async function startApp({ env = {}, args = [], home = makeHome() } = {}) {
  if (!existsSync(APP_PATH)) throw new Error(`program not found: ${APP_PATH}`)
  const port = await freePort()
  const driverEnv = { ...process.env, ...home.env, ...env }
  const driver = spawn(DRIVER_PATH, [`--port=${port}`], { env: driverEnv, stdio: ['ignore', 'pipe', 'pipe'] })
  const left = { driver, pid: 0 }
  running.add(left)
  driver.once('exit', () => running.delete(left))
  driver.unref()
  driver.stdout.unref()
  driver.stderr.unref()
  let driverLog = ''
  driver.stdout.on('data', (d) => (driverLog += d))
  driver.stderr.on('data', (d) => (driverLog += d))
  const base = `http://127.0.0.1:${port}`
  await waitFor(
    async () => {
      const r = await fetch(`${base}/status`)
      return r.ok && (await r.json()).value?.ready
    },
    { timeout: START_TIMEOUT, what: 'the WebDriver service' },
  )
  const res = await fetch(`${base}/session`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: APP_PATH, args: ['--automation', ...args] },
        },
      },
    }),
  })
  const created = await res.json()
  if (!res.ok) {
    driver.kill('SIGTERM')
    throw new Error(`cannot start a session: ${JSON.stringify(created.value)}\n${driverLog}`)
  }
  const session = new Session(base, created.value.sessionId)
  await session.cmd('POST', '/timeouts', { script: 60000, pageLoad: 30000 })
  const app = new App(session, driver, home)
  app.output = () => driverLog
  await waitFor(() => app.execute('return document.readyState === "complete" && !!window.__QV_IPC__'), {
    timeout: START_TIMEOUT,
    what: 'the entry page and its bridge',
  })
  app.pid = left.pid = (await app.invoke('harness:pid')).value
  return app
}

/** `/proc/<pid>/stat` of a process or thread: { name, state, ppid }, or null once it is gone. */
function procStat(file) {
  try {
    const stat = readFileSync(file, 'utf8')
    const close = stat.lastIndexOf(')')
    const [state, ppid] = stat.slice(close + 2).split(' ')
    return { name: stat.slice(stat.indexOf('(') + 1, close), state, ppid: Number(ppid) }
  } catch {
    return null
  }
}

/** `root` and the processes it started, and those they started, … */
function processesUnder(root) {
  const parents = new Map()
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    const stat = procStat(`/proc/${entry}/stat`)
    if (stat) parents.set(Number(entry), stat.ppid)
  }
  const tree = [root]
  for (let i = 0; i < tree.length; i++) for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid)
  return tree
}

/** Whether a process runs (a zombie has ended). */
function runs(pid) {
  const stat = procStat(`/proc/${pid}/stat`)
  return stat !== null && stat.state !== 'Z'
}

/**
 * What the processes under `root` are doing: each with its state, and its threads by name, state
 * and the kernel wait they sit in.
 */
function processTree(root) {
  const lines = []
  for (const pid of processesUnder(root)) {
    const stat = procStat(`/proc/${pid}/stat`)
    if (!stat) continue
    const threads = []
    try {
      for (const tid of readdirSync(`/proc/${pid}/task`)) {
        const t = procStat(`/proc/${pid}/task/${tid}/stat`)
        let wchan = ''
        try {
          wchan = readFileSync(`/proc/${pid}/task/${tid}/wchan`, 'utf8')
        } catch {
          // not readable here
        }
        if (t) threads.push(`${t.name}:${t.state}${wchan && wchan !== '0' ? `:${wchan}` : ''}`)
      }
    } catch {
      // gone meanwhile
    }
    lines.push(`${pid} ${stat.name} ${stat.state} [${threads.join(' ')}]`)
  }
  return lines.join('\n')
}

export class App {
  constructor(session, driver, home) {
    this.session = session
    this.driver = driver
    this.home = home
    this.pid = 0
    this.output = () => ''
  }

  /** For a failure message: the end of the driver's and the program's output, and their processes. */
  diagnosis() {
    return `--- driver and program output (end) ---\n${this.output().slice(-4000)}\n--- processes ---\n${processTree(this.driver.pid)}`
  }

  execute(script, args) {
    return this.session.execute(script, args)
  }

  executeAsync(script, args) {
    return this.session.executeAsync(script, args)
  }

  /** Calls a command through the page's bridge: { ok: true, value } or { ok: false, error }. */
  invoke(cmd, args = {}) {
    return this.executeAsync(
      `const [cmd, args, done] = arguments;
       window.__QV_IPC__.invoke(cmd, args).then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
      [cmd, args],
    )
  }

  /** Records every event of `name` in window.__qvEvents[name]. */
  async record(name) {
    return this.executeAsync(
      `const [name, done] = arguments;
       window.__qvEvents = window.__qvEvents || {};
       window.__qvEvents[name] = window.__qvEvents[name] || [];
       window.__QV_IPC__.invoke('plugin:event|listen', { event: name }).then(() => {
         window.__QV_IPC__.on(name, (e) => window.__qvEvents[name].push(e));
         done(true);
       }, (e) => done(e));`,
      [name],
    )
  }

  recorded(name) {
    return this.execute('return (window.__qvEvents && window.__qvEvents[arguments[0]]) || []', [name])
  }

  url() {
    return this.session.cmd('GET', '/url')
  }

  async setLocalStorage(values) {
    await this.execute('for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v)', [values])
  }

  async reload() {
    try {
      await this.session.cmd('POST', '/refresh', {})
    } catch (e) {
      e.message += `\n${this.diagnosis()}`
      throw e
    }
    await waitFor(() => this.execute('return document.readyState === "complete" && !!window.__QV_IPC__'), {
      timeout: START_TIMEOUT,
      what: 'the reloaded page',
    })
  }

  async screenshot(file) {
    // The driver's screenshot waits for the next frame the engine presents; without accelerated
    // compositing (the program's choice where GL renders in software) a still page presents none,
    // so a one-pixel, nearly transparent mark changes meanwhile.
    await this.execute(
      `const mark = document.createElement('div');
       mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;opacity:0.01;pointer-events:none';
       document.documentElement.appendChild(mark);
       let n = 0;
       const timer = setInterval(() => (mark.style.background = n++ % 2 ? '#000' : '#fff'), 16);
       window.__qvShotDone = () => { clearInterval(timer); mark.remove() };`,
    )
    try {
      const b64 = await this.session.cmd('GET', '/screenshot')
      writeFileSync(file, Buffer.from(b64, 'base64'))
    } finally {
      await this.execute('window.__qvShotDone && window.__qvShotDone()')
    }
  }

  alive() {
    try {
      process.kill(this.pid, 0)
      return true
    } catch {
      return false
    }
  }

  /** Ends the session (the driver ends the program), stops the driver and removes the folders. */
  async stop({ keepHome = false } = {}) {
    // The engine's helper processes close their files (the browser databases among them) after the
    // program has gone: the program has stopped once none of them runs.
    const helpers = processesUnder(this.driver.pid).slice(1)
    try {
      await this.session.cmd('DELETE', '')
    } catch {
      // the program may be gone already
    }
    // Waited for as any other step: the driver's handle alone holds the file open.
    this.driver.ref()
    this.driver.kill('SIGTERM')
    await new Promise((r) => (this.driver.exitCode !== null ? r() : this.driver.once('exit', r)))
    if (this.pid && this.alive()) {
      process.kill(this.pid, 'SIGTERM')
      await waitFor(() => !this.alive(), { what: 'the program to end' }).catch(() => {})
    }
    await waitFor(() => !helpers.some(runs), { what: "the program's helper processes to end" }).catch(async () => {
      for (const pid of helpers.filter(runs)) {
        try {
          process.kill(pid, 'SIGKILL')
        } catch {
          // ended meanwhile
        }
      }
      await waitFor(() => !helpers.some(runs), { timeout: 5000 }).catch(() => {})
    })
    if (!keepHome) this.home.cleanup()
  }
}

/** Starts the program directly (no driver), as an ordinary start does; for exit-code checks. */
export function spawnApp({ env = {}, args = [], home = makeHome() } = {}) {
  const child = spawn(APP_PATH, args, { env: { ...process.env, ...home.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] })
  let stdout = ''
  let stderr = ''
  child.stdout.on('data', (d) => (stdout += d))
  child.stderr.on('data', (d) => (stderr += d))
  const exited = new Promise((resolve) =>
    child.on('exit', (code, signal) => resolve({ code, signal, stdout, stderr })),
  )
  return { child, exited, home }
}
