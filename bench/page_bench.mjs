// Page figures of the AI creation, transcription and prompt pages in the running app, against the
// fake backend (and the fake AI provider on the test build's port, when that port is free):
//   - per route of web/create/routes/generation.ts: the time from the navigation (the hash change,
//     coming from the home page) to the page's form in the document and to the next painted frame;
//     medians of RUNS visits, plus the first (cold: its code not loaded yet) visit;
//   - the resident memory (RSS and PSS of all the program's processes) on the login page, and after
//     one tour of all those pages, each after IDLE_SECONDS of quiet (and, for information, after all
//     the timing visits);
//   - per page with a list of the backend, against answers of 50,000 entries (the fake's hostile
//     sizes): the time from the navigation to the first entry on screen, and the growth of the web
//     process's memory (RSS) over its size on the home page before.
//   - in the storm mode (STORM=1, alone): STORMS storms of STORM_CHANGES route changes over the list
//     pages within STORM_SECONDS each, while every list answer takes 5 to 20 s, so that nearly every
//     load is cancelled by leaving its page; the web process's memory after each storm and after
//     STORM_IDLE_SECONDS of quiet at the end. What a left page leaves behind shows as growth that
//     goes on storm after storm.
//   QV_APP=<program> node bench/page_bench.mjs          (RUNS=9, IDLE_SECONDS=3; LISTS_ONLY=1 for the
//   long lists alone, without the provider fake; STORM=1 with STORMS=20, STORM_CHANGES=50,
//   STORM_SECONDS=5, STORM_IDLE_SECONDS=60)
import { readFileSync, readdirSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

import { sleep, startApp, waitFor } from '../tests/e2e/harness.mjs'
import { startFakeBackend } from '../web/test/fake-backend/server.mjs'
import { hostileSizeAnswers, installHostileSizes, LONG_LIST } from '../web/test/fake-backend/hostile.mjs'
import { startFakeProvider, testBuildPort } from '../web/test/fake-provider/server.mjs'
import { openAt, shown } from '../tests/web/page.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const RUNS = Number(process.env.RUNS ?? 9)
const IDLE_SECONDS = Number(process.env.IDLE_SECONDS ?? 3)
const FORM = '[data-gen-form]'
const PAGE_TARGET_MS = 150
const MEMORY_TARGET_RATIO = 1.3
const USER = { username: 'bench', password: 'bench-pw' }
const LISTS_ONLY = process.env.LISTS_ONLY === '1'
const LIST_TARGET_MS = 1000
const STORM = process.env.STORM === '1'
const STORMS = Number(process.env.STORMS ?? 20)
const STORM_CHANGES = Number(process.env.STORM_CHANGES ?? 50)
const STORM_SECONDS = Number(process.env.STORM_SECONDS ?? 5)
const STORM_IDLE_SECONDS = Number(process.env.STORM_IDLE_SECONDS ?? 60)
// List answers in the storm come after 5 to 20 s.
const STORM_DELAY_MS = [5000, 20000]
const LIST_MEMORY_TARGET_MB = 100
// Pages with a list of the backend: route, the first entry's text, an entry of the list.
const LIST_PAGES = [
  ['/hotspot', '专题1', '.hs-card'],
  ['/hotspot/topic/1', '内容1', '.hs-content-table tbody tr'],
  ['/hotspot/content/11', '#话题1', '.hs-chips .el-tag'],
  ['/workbench', '素材1', '[data-item]'],
  ['/upscale', '文件1', '[data-job]'],
  ['/video-watermark', '文件1', '.sj-row'],
  ['/media-tools', '文件1', '.sj-row'],
  ['/ad-studio', '模板1', '.ads__tile'],
  ['/download', '平台1', '.dl-page__tool'],
  ['/digital-human', '系统音色1', '[data-chip="voice"]'],
]

/** The paths of the area's route table, in its order. */
function routePaths() {
  const source = readFileSync(path.join(here, '..', 'web', 'create', 'routes', 'generation.ts'), 'utf8')
  return [...source.matchAll(/\bpath:\s*'([^']+)'/g)].map((m) => m[1])
}

/** Every process of the tree under `pid` (the program, its web and network processes). */
function treePids(pid) {
  const out = [pid]
  let tasks = []
  try {
    tasks = readdirSync(`/proc/${pid}/task`)
  } catch {
    return out
  }
  for (const t of tasks) {
    let children = ''
    try {
      children = readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8')
    } catch {
      continue
    }
    for (const c of children.split(/\s+/).filter(Boolean)) out.push(...treePids(Number(c)))
  }
  return out
}

/** The RSS (KiB) of the program's web process (the one rendering the page). */
function webProcessRss(pid) {
  let rss = 0
  for (const p of treePids(pid)) {
    try {
      if (!readFileSync(`/proc/${p}/comm`, 'utf8').startsWith('WebKitWebProces')) continue
      rss += Number(/^Rss:\s+(\d+)/m.exec(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'))?.[1] ?? 0)
    } catch {
      // a process that ended meanwhile
    }
  }
  return rss
}

/** Navigates to `route` and answers the ms to the first entry (`css` holding `text`) painted, or null. */
function visitList(app, route, text, css) {
  return app.executeAsync(
    `const [route, text, css, done] = arguments;
     const t0 = performance.now();
     const found = () => {
       if (location.hash !== '#' + route) return false;
       const entry = document.querySelector('.app-shell__work ' + css);
       return !!entry && entry.textContent.includes(text);
     };
     const painted = () => requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
     const observer = new MutationObserver(() => {
       if (!found()) return;
       observer.disconnect();
       painted();
     });
     observer.observe(document.getElementById('app'), { childList: true, subtree: true, characterData: true });
     location.hash = '#' + route;
     setTimeout(() => { observer.disconnect(); done(null) }, 60000);`,
    [route, text, css],
  )
}

/** Sums of RSS and PSS (KiB) over the program's process tree. */
function treeMemory(pid) {
  let rss = 0
  let pss = 0
  for (const p of treePids(pid)) {
    try {
      const text = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8')
      rss += Number(/^Rss:\s+(\d+)/m.exec(text)?.[1] ?? 0)
      pss += Number(/^Pss:\s+(\d+)/m.exec(text)?.[1] ?? 0)
    } catch {
      // a process that ended meanwhile
    }
  }
  return { rss, pss }
}

const median = (values) => {
  const s = [...values].sort((a, b) => a - b)
  const m = s.length >> 1
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2
}

/** Navigates to `route` and answers [ms to the form in the document, ms to the next painted frame]. */
function visit(app, route) {
  return app.executeAsync(
    `const [route, css, done] = arguments;
     const t0 = performance.now();
     let inDom = 0;
     const found = () => location.hash === '#' + route && document.querySelector(css);
     const painted = () => requestAnimationFrame(() => setTimeout(() => done([inDom, performance.now() - t0]), 0));
     const observer = new MutationObserver(() => {
       if (!found()) return;
       observer.disconnect();
       inDom = performance.now() - t0;
       painted();
     });
     observer.observe(document.getElementById('app'), { childList: true, subtree: true });
     location.hash = '#' + route;
     setTimeout(() => { observer.disconnect(); done(null) }, 15000);`,
    [route, FORM],
  )
}

async function home(app) {
  await app.execute('location.hash = "#/home"')
  await waitFor(async () => app.execute('return location.hash === "#/home" && !document.querySelector(arguments[0])', [FORM]), {
    what: 'the home page',
  })
  await shown(app, '.home__greeting')
}

/**
 * The storm mode: route changes over the list pages faster than their answers come; prints the web
 * process's memory (MB) on the home page before, after each storm and after the quiet at the end.
 */
async function storms(app, backend) {
  const [least, most] = STORM_DELAY_MS
  for (const [key, answer] of Object.entries(hostileSizeAnswers())) {
    const [method, path] = key.split(' ')
    backend.override(method, path, () => ({ ...answer, delayMs: least + Math.random() * (most - least) }))
  }
  const mb = () => webProcessRss(app.pid) / 1024
  await home(app)
  await sleep(IDLE_SECONDS * 1000)
  const before = mb()
  console.log(`== ${STORMS} storms of ${STORM_CHANGES} route changes in ${STORM_SECONDS} s, list answers after ${least / 1000}-${most / 1000} s: web process RSS (MB)`)
  console.log(`home_before           ${before.toFixed(1).padStart(8)}`)
  const after = []
  const routes = LIST_PAGES.map(([route]) => route)
  for (let s = 1; s <= STORMS; s++) {
    // The changes are made by the page itself, evenly over the storm's seconds.
    await app.executeAsync(
      `const [routes, changes, ms, done] = arguments;
       let n = 0;
       const next = () => {
         if (n === changes) return done(null);
         location.hash = '#' + routes[n++ % routes.length];
         setTimeout(next, ms / changes);
       };
       next();`,
      [routes, STORM_CHANGES, STORM_SECONDS * 1000],
    )
    after.push(mb())
    console.log(`after_storm_${String(s).padEnd(3)}       ${after[after.length - 1].toFixed(1).padStart(8)}  (+${(after[after.length - 1] - before).toFixed(1)})`)
  }
  await home(app)
  await sleep(STORM_IDLE_SECONDS * 1000)
  const idle = mb()
  console.log(`after_${STORM_IDLE_SECONDS}s_idle         ${idle.toFixed(1).padStart(8)}  (+${(idle - before).toFixed(1)})`)
  // The growth per storm over the second half (the first storms also fill caches that stay).
  const half = after.slice(Math.floor(after.length / 2))
  if (half.length >= 2) {
    const perStorm = (half[half.length - 1] - half[0]) / (half.length - 1)
    console.log(`growth_per_storm_second_half  ${perStorm.toFixed(2)} MB`)
  }
}

const backend = await startFakeBackend({ users: [USER] })
let provider = null
try {
  if (!LISTS_ONLY && !STORM) provider = await startFakeProvider({ port: testBuildPort() })
} catch {
  // the port is taken (a test runs): the pages only render, they call no provider on the way
}
const app = await startApp()
try {
  const ms = (n) => n.toFixed(1).padStart(7)
  await openAt(app, '/login', { vt_api_base: backend.url, vt_token: null })
  await shown(app, 'input[data-field="username"]')
  await sleep(IDLE_SECONDS * 1000)
  const login = treeMemory(app.pid)

  await openAt(app, '/home', { vt_api_base: backend.url, vt_token: backend.issueToken(USER.username), vt_key_mode: 'official' })
  await shown(app, '.home__greeting')
  if (STORM) {
    await storms(app, backend)
  } else {
    const routes = LISTS_ONLY ? [] : routePaths().map((p) => '/' + p)
    // One tour of every page (each page's first, cold visit), then the memory; then the repeated
    // visits for the timing medians, and the memory once more after all of them.
    const cold = new Map()
    for (const route of routes) {
      await home(app)
      const r = await visit(app, route)
      if (!r) throw new Error(`${route}: no form within 15 s`)
      cold.set(route, r)
    }
    await home(app)
    await sleep(IDLE_SECONDS * 1000)
    const after = treeMemory(app.pid)

    const figures = []
    for (const route of routes) {
      const warm = []
      for (let i = 0; i < RUNS; i++) {
        await home(app)
        const r = await visit(app, route)
        if (!r) throw new Error(`${route}: no form within 15 s`)
        warm.push(r)
      }
      figures.push({ route, cold: cold.get(route), dom: median(warm.map((r) => r[0])), paint: median(warm.map((r) => r[1])) })
    }
    await home(app)
    await sleep(IDLE_SECONDS * 1000)
    const afterAll = treeMemory(app.pid)

    if (!LISTS_ONLY) {
      console.log(`== navigation to the first rendered form (median of ${RUNS} visits from /home; first visit apart)`)
      console.log('route                 in_dom_ms  painted_ms  first_visit_painted_ms  target')
      for (const f of figures) {
        const verdict = f.paint <= PAGE_TARGET_MS ? 'ok' : 'OVER'
        console.log(`${f.route.padEnd(20)} ${ms(f.dom)}    ${ms(f.paint)}    ${ms(f.cold[1])}                <= ${PAGE_TARGET_MS} ms  ${verdict}`)
      }
      const ratio = (a, b) => (a / b).toFixed(3)
      console.log('== memory of all the program\'s processes (KiB)')
      console.log(`login_page   rss ${login.rss}  pss ${login.pss}`)
      console.log(`after_tour   rss ${after.rss}  pss ${after.pss}`)
      console.log(
        `ratio        rss ${ratio(after.rss, login.rss)}  pss ${ratio(after.pss, login.pss)}  (target <= ${MEMORY_TARGET_RATIO})`,
      )
      console.log(`after ${RUNS} more visits of each page: rss ${afterAll.rss}  pss ${afterAll.pss}  (ratio ${ratio(afterAll.rss, login.rss)})`)
    }

    // Lists of 50,000 entries: each page visited once from the home page (its own list of tools
    // is long too); the web process's growth is taken right after the first entry was painted and
    // once more after IDLE_SECONDS of quiet.
    installHostileSizes(backend)
    console.log(`== ${LONG_LIST}-entry list answers: navigation to the first entry on screen, web process growth over the home page's`)
    console.log('route                 first_entry_ms  target        rss_growth_mb  after_idle_mb  target')
    for (const [route, text, css] of LIST_PAGES) {
      await home(app)
      await sleep(IDLE_SECONDS * 1000)
      const base = webProcessRss(app.pid)
      const ms = await visitList(app, route, text, css)
      const grown = (webProcessRss(app.pid) - base) / 1024
      await sleep(IDLE_SECONDS * 1000)
      const idle = (webProcessRss(app.pid) - base) / 1024
      const time = ms === null ? '  none in 60 s' : `${ms.toFixed(1).padStart(14)}`
      const timeVerdict = ms !== null && ms <= LIST_TARGET_MS ? 'ok  ' : 'OVER'
      const memVerdict = Math.max(grown, idle) <= LIST_MEMORY_TARGET_MB ? 'ok' : 'OVER'
      console.log(
        `${route.padEnd(20)} ${time}  <= ${LIST_TARGET_MS} ms ${timeVerdict}  ${grown.toFixed(1).padStart(12)}  ${idle.toFixed(1).padStart(13)}  <= +${LIST_MEMORY_TARGET_MB} MB ${memVerdict}`,
      )
    }
  }
} finally {
  await app.stop()
  await backend.close()
  await provider?.close()
}
