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
import { spawn, spawnSync } from 'node:child_process'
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

// The driver's own limits on a session's scripts and page loads (set at each start).
const SCRIPT_TIMEOUT = 60000
const PAGE_LOAD_TIMEOUT = 30000
// How long the harness waits for the driver's answer to one command: the driver's own limit on
// what the command waits for, and some seconds more. A program whose page no longer runs its
// scripts (its engine hung) leaves the driver's command unanswered for ever, and a check waiting
// for it would wait with it; past these bounds the command fails and says so.
export const COMMAND_BOUND = {
  script: SCRIPT_TIMEOUT + 15000,
  other: PAGE_LOAD_TIMEOUT + 15000,
}

class Session {
  constructor(base, id) {
    this.base = base
    this.id = id
  }

  async cmd(method, route, body, bound = route.startsWith('/execute/') ? COMMAND_BOUND.script : COMMAND_BOUND.other) {
    let res
    let json
    try {
      res = await fetch(`${this.base}/session/${this.id}${route}`, {
        method,
        headers: { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(bound),
      })
      json = await res.json()
    } catch (e) {
      if (e?.name !== 'TimeoutError') throw e
      throw new WebDriverError(`${method} ${route}: no answer from the driver within ${bound / 1000} s (the program stopped answering)`)
    }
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
  await session.cmd('POST', '/timeouts', { script: SCRIPT_TIMEOUT, pageLoad: PAGE_LOAD_TIMEOUT })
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

// How long a program may take to run a trivial script before it counts as hung, and how long
// each step of stopping it waits before the step is forced.
export const ANSWER_BOUND = 20000
const STOP_BOUND = 15000
// How long the debugger may take for the stacks of one process.
const STACKS_BOUND = 20000

/**
 * What the threads of a process are in (their call stacks), when a debugger is at hand; for the
 * log of a program that stopped answering.
 */
function threadStacks(pid) {
  const gdb = ['/usr/bin/gdb', '/bin/gdb'].find((p) => existsSync(p))
  if (!gdb) return '(no debugger for the threads\' stacks)'
  const r = spawnSync(gdb, ['-p', String(pid), '-batch', '-nx', '-ex', 'thread apply all bt 30'], {
    encoding: 'utf8',
    timeout: STACKS_BOUND,
    maxBuffer: 16 << 20,
  })
  const stacks = `${r.stdout ?? ''}`
    .split('\n')
    .filter((l) => /^(Thread |#)/.test(l))
    .join('\n')
  // None when the debugger may not look (no right to trace the process) or took too long: why.
  return stacks || `(no stacks: ${r.error ? r.error.message : `${r.stderr ?? ''}`.trim().split('\n').slice(-2).join(' ')})`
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

  /**
   * Whether the page still runs a script for the driver within `timeout` ms: a program whose
   * engine hung (or a driver that stopped) does not.
   */
  async answers(timeout = ANSWER_BOUND) {
    try {
      return (await this.session.cmd('POST', '/execute/sync', { script: 'return 1', args: [] }, timeout)) === 1
    } catch {
      return false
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
  async stop({ keepHome = false, hung = false } = {}) {
    // The engine's helper processes close their files (the browser databases among them) after the
    // program has gone: the program has stopped once none of them runs.
    const helpers = processesUnder(this.driver.pid).slice(1)
    // A hung program's driver answers no command; it is ended at once.
    if (!hung) {
      try {
        await this.session.cmd('DELETE', '', undefined, STOP_BOUND)
      } catch {
        // the program may be gone already, or no longer answer
      }
    }
    // Waited for as any other step: the driver's handle alone holds the file open. A driver or a
    // program that does not end when asked (one that hung) is killed.
    this.driver.ref()
    const driverEnded = new Promise((r) =>
      this.driver.exitCode !== null || this.driver.signalCode !== null ? r() : this.driver.once('exit', r),
    )
    this.driver.kill('SIGTERM')
    let timer
    const ended = await Promise.race([driverEnded.then(() => true), new Promise((r) => (timer = setTimeout(r, STOP_BOUND, false)))])
    clearTimeout(timer)
    if (!ended) {
      this.driver.kill('SIGKILL')
      await driverEnded
    }
    if (this.pid && this.alive()) {
      process.kill(this.pid, 'SIGTERM')
      await waitFor(() => !this.alive(), { timeout: STOP_BOUND, what: 'the program to end' }).catch(() => {
        try {
          process.kill(this.pid, 'SIGKILL')
        } catch {
          // ended meanwhile
        }
      })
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

/**
 * For a file whose tests share one program, before each test: `app` itself while it answers.
 * One that no longer does (a test before left it hung) is stopped, what its processes were doing
 * written to the log, and a fresh one started with `start` in its place, so that one hung test
 * does not fail the rest of the file with it. The tests must then not lean on what an earlier test
 * left in the program.
 */
export async function answeringApp(app, start = () => startApp()) {
  const t0 = Date.now()
  if (await app.answers()) return app
  const looked = Date.now()
  // The program and its page's engine process: the threads that run the window and the page.
  const stacks = processesUnder(app.driver.pid)
    .filter((pid) => runs(pid) && ['qovra-vantle', 'WebKitWebProces'].includes(procStat(`/proc/${pid}/stat`)?.name))
    .map((pid) => `--- threads of ${pid} (${procStat(`/proc/${pid}/stat`)?.name}) ---\n${threadStacks(pid)}`)
    .join('\n')
  const seen = app.diagnosis()
  const noted = Date.now()
  await app.stop({ hung: true })
  const stopped = Date.now()
  const fresh = await start()
  console.log(
    `# the program did not answer within ${(looked - t0) / 1000} s; a fresh one took its place ` +
      `(stacks ${(noted - looked) / 1000} s, stop ${(stopped - noted) / 1000} s, start ${(Date.now() - stopped) / 1000} s)\n` +
      `${seen}\n${stacks}`,
  )
  return fresh
}

// The bound of the hook that calls answeringApp: the look, the stacks of the two processes, the
// forced stop and a fresh start.
export const ANSWERING_BOUND = { timeout: ANSWER_BOUND + 2 * STACKS_BOUND + 4 * STOP_BOUND + START_BOUND.timeout }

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
