// The generation and transcription pages in the running program (WebKitGTK under Xvfb), against
// the fake backend and the fake AI provider on loopback. The provider fake listens on the fixed
// port the test build of the interface calls (web/.env.test). Result videos are a real MP4 made
// by ffmpeg at the start; they must play in the page's player and save through `download_file`.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { after, before, beforeEach, describe, test } from 'node:test'

import { ANSWERING_BOUND, START_BOUND, TEST_BOUND, answeringApp, waitFor } from '../e2e/harness.mjs'
import { proxyConfig } from '../../web/test/fake-backend/routes/proxy.mjs'
import { defaultResult } from '../../web/test/fake-provider/routes/jobs.mjs'
import { KEY, click, messageShown, messageStarting, openAt, shown, storeKeyInVault, text, type } from './page.mjs'
import { startAppWithFakes, stopAppAndBackend } from './session.mjs'

const USER = { username: 'creator9', password: 'pw-789' }
const OWN_KEY = 'sk-own-5f2a9c71e0'
const CLIP_SECONDS = 3
const PROMPT_FIELD = 'textarea[data-field="prompt"], [data-field="prompt"] textarea'
const LINKS_FIELD = 'textarea[data-field="links"], [data-field="links"] textarea'

/** A few seconds of test picture and tone, H.264 + AAC with the index first. */
function makeClip(dir) {
  const file = path.join(dir, 'clip.mp4')
  execFileSync('ffmpeg', [
    '-v', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc=duration=${CLIP_SECONDS}:size=320x240:rate=25`,
    '-f', 'lavfi', '-i', `sine=frequency=440:duration=${CLIP_SECONDS}`,
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', '-movflags', '+faststart',
    file,
  ])
  return file
}

/** State of the media element: ready and network state, duration, position, what it holds, error code. */
function mediaState(app, css) {
  return app.execute(
    `const v = document.querySelector(arguments[0]);
     const ranges = (r) => Array.from({ length: r.length }, (_, i) => [r.start(i), r.end(i)]);
     return v && { src: v.currentSrc || v.src, readyState: v.readyState, networkState: v.networkState, duration: v.duration,
                   time: v.currentTime, paused: v.paused, seeking: v.seeking, buffered: ranges(v.buffered), error: v.error && v.error.code };`,
    [css],
  )
}

// How long the player may take for each step (metadata, starting, moving on, a seek).
const PLAYER_STEP = 20000

/** Waits until the media element's state passes `ok`; on time-out says the last state seen. */
async function mediaReaches(app, css, ok, what) {
  let last = null
  try {
    return await waitFor(async () => {
      last = await mediaState(app, css)
      return last && ok(last) && last
    }, { timeout: PLAYER_STEP, what })
  } catch (e) {
    throw new Error(`${e.message}; the player: ${JSON.stringify(last)}`)
  }
}

/**
 * Runs `act` (a statement on the media element `v`) in the page and waits for the player's `event`
 * there, at most PLAYER_STEP; answers the element's state at the event, or fails with the state the
 * player was in when none came.
 */
async function mediaEvent(app, css, act, event) {
  const got = await app.executeAsync(
    `const [css, event, bound, done] = arguments;
     const v = document.querySelector(css);
     const state = () => ({ time: v.currentTime, readyState: v.readyState, networkState: v.networkState, paused: v.paused, seeking: v.seeking, error: v.error && v.error.code });
     const timer = setTimeout(() => done({ missed: true, state: state() }), bound);
     v.addEventListener(event, () => { clearTimeout(timer); done({ state: state() }); }, { once: true });
     ${act}`,
    [css, event, PLAYER_STEP],
  )
  assert.ok(!got.missed, `no "${event}" from ${css} within ${PLAYER_STEP} ms; the player: ${JSON.stringify(got.state)}`)
  return got.state
}

/**
 * The media element loads its metadata (duration of the clip), then, started muted, its position
 * moves on: the stream is decoded, not only fetched.
 */
async function assertPlays(app, css) {
  const meta = await mediaReaches(
    app,
    css,
    (s) => s.error || (s.readyState >= 1 && Number.isFinite(s.duration) && s.duration > 0),
    `the metadata of ${css}`,
  )
  if (meta.error) throw new Error(`media error ${meta.error} for ${meta.src}`)
  assert.ok(Math.abs(meta.duration - CLIP_SECONDS) < 0.5, `duration ${meta.duration}`)
  await mediaEvent(
    app,
    css,
    // play() settles once playback has started (an element already playing fires no new event).
    `v.muted = true;
     v.play().then(
       () => { clearTimeout(timer); done({ state: state() }); },
       (e) => { clearTimeout(timer); done({ missed: true, state: { refused: String(e), ...state() } }); },
     );`,
    'playing',
  )
  await mediaReaches(app, css, (s) => s.time > 0.3, `${css} playing`)
  return meta
}

function history(app) {
  return app.execute('return JSON.parse(localStorage.getItem("vt_gen_history") || "[]")')
}

/** Clicks "保存到本地" and answers the path of the success notice. */
async function saveShown(app) {
  await click(app, '[data-gen-result] [data-action="save"]')
  const notice = await messageStarting(app, '已保存到：')
  return notice.slice('已保存到：'.length)
}

describe('generation pages in the app', () => {
  let app
  let backend
  let provider
  let work
  let clip
  let clipBytes
  let downloads

  before(async () => {
    work = mkdtempSync(path.join(os.tmpdir(), 'qv-gen-'))
    clip = makeClip(work)
    clipBytes = readFileSync(clip)
    downloads = path.join(work, 'downloads')
    ;({ app, fake: backend, provider } = await startAppWithFakes(USER))
  }, START_BOUND)

  // Each test sets up what it needs in the program (its pages' storage, the stored key), so that
  // one a test left hung can be replaced by a fresh one.
  beforeEach(async () => {
    app = await answeringApp(app)
  }, ANSWERING_BOUND)

  after(async () => {
    await stopAppAndBackend({ app, fake: backend, provider })
    if (work) rmSync(work, { recursive: true, force: true })
  })

  // A page of the logged-in user in a key mode, results saved under `downloads`.
  async function openPage(route, mode) {
    await openAt(app, route, {
      vt_api_base: backend.url,
      vt_token: backend.issueToken(USER.username),
      vt_key_mode: mode,
      vt_download_dir: downloads,
    })
    await shown(app, '[data-gen-form]')
  }

  // The result videos of both fakes are the ffmpeg clip (a reset of either would drop it).
  function serveClip() {
    proxyConfig(backend.state).video = clipBytes
    provider.state.video = clipBytes
  }

  // The next generation job through the backend proxy ends at its first state answer (how the page
  // waits through PENDING and RUNNING, and at what pace, is pinned by the web tests).
  function proxyJobEndsAtOnce() {
    const id = `pjob-${proxyConfig(backend.state).next}`
    backend.queue('GET', `/api/proxy/gen/tasks/${id}`, {
      json: { task_id: id, task_status: 'SUCCEEDED', video_url: `${backend.url}/__proxy-files/${id}.mp4` },
    })
  }

  // The address the interface's convertFileSrc gives for a local path (with the launch's secret).
  const assetUrl = async (file) => (await app.execute('return window.__QV_IPC__.assetBase')) + encodeURIComponent(file)

  test('a local MP4 made by ffmpeg: the asset protocol serves it, and those bytes play with their duration', TEST_BOUND, async () => {
    await openPage('/text-to-video', 'official')
    const served = await app.executeAsync(
      `const [url, done] = arguments;
       fetch(url).then(async (r) => {
         const blob = await r.blob();
         const v = document.createElement('video');
         v.id = 'qv-local-clip';
         v.preload = 'metadata';
         v.src = URL.createObjectURL(blob);
         document.body.appendChild(v);
         done({ status: r.status, type: r.headers.get('content-type'), size: blob.size });
       }, (e) => done({ error: String(e) }));`,
      [await assetUrl(clip)],
    )
    assert.deepEqual(served, { status: 200, type: 'video/mp4', size: clipBytes.length })
    await assertPlays(app, '#qv-local-clip')
  })

  test('the same clip plays straight from the address convertFileSrc gives a video: the loopback media route', TEST_BOUND, async () => {
    // convertFileSrc: the bridge's media base (this launch's secret as the first segment) plus the
    // encoded path, for video and audio; the player cannot read the asset protocol.
    const base = await app.execute('return window.__QV_IPC__.mediaBase')
    assert.match(base, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/$/)
    await app.execute(
      `const v = document.createElement('video');
       v.id = 'qv-media-clip';
       v.preload = 'metadata';
       v.src = arguments[0];
       document.body.appendChild(v);`,
      [base + encodeURIComponent(clip)],
    )
    const meta = await assertPlays(app, '#qv-media-clip')
    assert.equal(meta.src, base + encodeURIComponent(clip))
    // Seeking asks for ranges; the player lands on the new position.
    const seeked = await mediaEvent(app, '#qv-media-clip', 'v.currentTime = 2.2;', 'seeked')
    assert.ok(Math.abs(seeked.time - 2.2) < 0.3, `seeked to ${seeked.time}`)
    await app.execute('document.getElementById("qv-media-clip").remove()')
  })

  test('official mode: text to video goes to the backend proxy, plays, and "保存" writes it into the output folder', TEST_BOUND, async () => {
    serveClip()
    backend.clearLog()
    provider.clearLog()
    await openPage('/text-to-video', 'official')
    const prompt = '海边 女孩/奔跑 夕阳下的长镜头'
    await type(app, PROMPT_FIELD, prompt)
    proxyJobEndsAtOnce()
    await click(app, '[data-action="generate"]')
    await shown(app, '[data-gen-result] [data-busy]')
    await shown(app, '[data-result-video]', 40000)
    await messageShown(app, '生成完成！')

    const submits = backend.requestsTo('POST', '/api/proxy/gen/submit')
    assert.equal(submits.length, 1)
    assert.equal(submits[0].json.kind, 't2v')
    assert.equal(JSON.stringify(submits[0].json).includes(prompt), true, 'the prompt is submitted')
    assert.equal(provider.requests.length, 0, 'nothing reaches the provider in official mode')

    const meta = await assertPlays(app, '[data-result-video]')
    assert.match(meta.src, new RegExp(`^${backend.url}/__proxy-files/pjob-\\d+\\.mp4$`))
    const records = (await history(app)).filter((r) => r.page === 'text-to-video')
    assert.deepEqual(records.map((r) => [r.kind, r.url, r.summary]), [['video', meta.src, prompt]])

    // Saved without asking, under the cleaned first 12 characters of the prompt and the time.
    const saved = await saveShown(app)
    assert.equal(path.dirname(saved), path.join(downloads, '合成后'))
    assert.match(path.basename(saved), /^海边-女孩-奔跑-夕阳下-\d{13}\.mp4$/)
    assert.ok(readFileSync(saved).equals(clipBytes), 'the saved file is the served video')
  })

  test('own-key mode: the job goes to the provider with the stored key, plays, and saves', TEST_BOUND, async () => {
    serveClip()
    await openPage('/text-to-video', 'cyok')
    assert.equal(await storeKeyInVault(app, 'key_qwen', OWN_KEY), true)
    await openPage('/text-to-video', 'cyok')
    assert.equal(await app.execute('return !!document.querySelector(".not-ready-line")'), false, 'ready with the stored key')
    backend.clearLog()
    provider.clearLog()

    await type(app, PROMPT_FIELD, 'rainy neon street, slow push in')
    provider.scriptJob([{ task_status: 'SUCCEEDED', result: true }])
    await click(app, '[data-action="generate"]')
    await shown(app, '[data-result-video]', 40000)
    await messageShown(app, '生成完成！')

    const submits = provider.requestsTo('POST', '/api/v1/services/aigc/video-generation/video-synthesis')
    assert.equal(submits.length, 1)
    assert.equal(submits[0].headers.authorization, `Bearer ${OWN_KEY}`)
    assert.equal(submits[0].json.input.prompt, 'rainy neon street, slow push in')
    const polls = provider.requests.filter((r) => r.path.startsWith('/api/v1/tasks/'))
    assert.ok(polls.length >= 1 && polls.every((r) => r.headers.authorization === `Bearer ${OWN_KEY}`))
    assert.equal(backend.requestsTo('POST', '/api/proxy/gen/submit').length, 0, 'the proxy is not used')

    const meta = await assertPlays(app, '[data-result-video]')
    assert.match(meta.src, new RegExp(`^${provider.url}/__files/video/task-\\d+\\.mp4$`))
    const saved = await saveShown(app)
    assert.equal(path.dirname(saved), path.join(downloads, '合成后'))
    assert.match(path.basename(saved), /^rainy-neon-s-\d{13}\.mp4$/)
    assert.ok(readFileSync(saved).equals(clipBytes))
  })

  test('a job running at a reload is fetched back: its result shows and it leaves one history record', TEST_BOUND, async () => {
    serveClip()
    await openPage('/text-to-video', 'cyok')
    assert.equal(await storeKeyInVault(app, 'key_qwen', OWN_KEY), true)
    await openPage('/text-to-video', 'cyok')
    provider.clearLog()
    const before = (await history(app)).length
    // A job that runs until the reloaded page is up.
    provider.scriptJob([{ task_status: 'PENDING' }, { task_status: 'RUNNING' }])
    await type(app, PROMPT_FIELD, 'a paper boat drifting down a stream')
    await click(app, '[data-action="generate"]')
    const pending = await waitFor(
      () => app.execute('return JSON.parse(localStorage.getItem("vt_gen_task_text-to-video") || "null")'),
      { what: 'the pending entry of the job' },
    )
    assert.equal(pending.mode, 'cyok')
    assert.equal(pending.kind, 'video')

    await app.reload()
    await shown(app, '[data-gen-form]')
    // The job ends now: its next state answer is the finished one.
    const job = provider.state.jobs.get(pending.taskId)
    job.steps = [{ task_status: 'SUCCEEDED', ...defaultResult(job.kind, pending.taskId, job.body, provider.url) }]
    await messageShown(app, '已取回上次生成的成片！', 40000)
    const meta = await assertPlays(app, '[data-result-video]')
    assert.equal(meta.src, `${provider.url}/__files/video/${pending.taskId}.mp4`)
    assert.equal(await app.execute('return localStorage.getItem("vt_gen_task_text-to-video")'), null)

    // The reloaded page alone recorded the job, once; nothing was submitted again.
    const records = await history(app)
    assert.equal(records.length, before + 1)
    assert.equal(records.filter((r) => r.url === meta.src).length, 1)
    assert.equal(provider.requestsTo('POST', '/api/v1/services/aigc/video-generation/video-synthesis').length, 1)
    // The job's end: the page runs no job any more and its pending entry is gone, so nothing is
    // left that could fetch the job back and record it a second time.
    await waitFor(async () => (await text(app, '[data-action="generate"]')) === '生成视频', { what: 'the page without a running job' })
    assert.equal((await history(app)).length, before + 1, 'no late second record')
  })

  test('video to text: three links, two workers, one failing link fails only its own item', TEST_BOUND, async () => {
    backend.clearLog()
    await openPage('/video-to-text', 'official')
    const links = ['https://v.douyin.com/abc123/', 'not a share link', 'https://www.bilibili.com/video/BV1xx']
    await type(app, LINKS_FIELD, links.join(KEY.enter))
    await click(app, '[data-action="extract"]')
    await messageShown(app, '提取完成：2 条，失败 1 条', 30000)

    const rows = await app.execute(
      `return [...document.querySelectorAll('[data-item]')].map((row) => ({
         status: row.dataset.status,
         url: row.querySelector('.v2t-item__url').textContent.trim(),
         transcript: row.querySelector('textarea') ? row.querySelector('textarea').value : null,
         error: row.querySelector('[data-error]') ? row.querySelector('[data-error]').textContent.trim() : null,
       }))`,
    )
    const asrText = '大家好，今天给大家分享三个剪辑小技巧。'
    assert.deepEqual(rows, [
      { status: 'success', url: links[0], transcript: asrText, error: null },
      { status: 'failed', url: links[1], transcript: null, error: '无法解析该链接' },
      { status: 'success', url: links[2], transcript: asrText, error: null },
    ])
    assert.match(await app.execute('return document.querySelector("[data-counts]").textContent.replace(/\\s+/g, " ").trim()'), /^共 3 条 · 成功 2 · 失败 1$/)
    // Each resolved link went to recognition with its own public address and the typed link as note.
    const asr = backend.requestsTo('POST', '/api/proxy/asr').map((r) => r.json)
    assert.equal(asr.length, 2)
    assert.deepEqual(asr.map((b) => b.note).sort(), [links[0], links[2]].sort())
    assert.ok(asr.every((b) => b.model === 'fun-asr' && /\/public\/link-\d+\.mp4$/.test(b.file_url)))
  })

  test('one width rule: in a 1440 px window every creation page fills the work area beside the sidebar', TEST_BOUND, async () => {
    const before = await app.session.cmd('GET', '/window/rect')
    await app.session.cmd('POST', '/window/rect', { width: 1440, height: 900 })
    try {
      const pages = [
        ['/text-to-video', '文生视频'],
        ['/text-to-image', 'AI 图像生成'],
        ['/title-topics', '标题话题助手'],
        ['/image-editor', 'AI 图片编辑器'],
        ['/video-to-prompt', '视频反推提示词'],
        ['/image-to-video', '图生视频'],
        ['/upscale', '视频超清'],
        ['/auto-produce', '一键成片'],
      ]
      for (const [route, title] of pages) {
        await openAt(app, route, { vt_api_base: backend.url, vt_token: backend.issueToken(USER.username) })
        await shown(app, '.app-shell__work h1')
        const [heading, page, work] = await app.execute(
          `const work = document.querySelector('.app-shell__work');
           return [work.querySelector('h1').textContent.trim(), work.firstElementChild.getBoundingClientRect().width, work.clientWidth]`,
        )
        assert.equal(heading, title, route)
        assert.ok(work > 1100, `${route}: the work area is ${work} px wide`)
        assert.equal(page, work, `${route}: the page is ${page} px wide in a work area of ${work} px`)
      }
    } finally {
      await app.session.cmd('POST', '/window/rect', { width: before.width, height: before.height })
    }
  })
})
