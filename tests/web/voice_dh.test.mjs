// The voice library and the digital-human page in the running program (WebKitGTK under Xvfb)
// against the fake backend: a voice recorded through WebKitGTK's mock capture device is saved as
// a WAV file, listed and enrolled; a digital-human plan of text-to-video, speech and lip-sync
// runs through the generation proxy and its result is downloaded twice without replacing.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, waitFor } from '../e2e/harness.mjs'
import { acceptDialog, click, openAt, recordMessages, routeIs, shown, text, type } from './page.mjs'
import { startAppWithBackend, stopAppAndBackend } from './session.mjs'

const USER = { username: 'voice-maker', password: 'pw-1' }

// Enrols a stored voice (by its index in vt_voices) with the built interface's own enrolment
// code: the voice-library chunk is the loaded (or preloaded) script holding the library's storage key and its
// texts; its enrolment is the export that refuses a missing voice with "请先选择音色" (every
// export is tried with no voice, local storage put back afterwards).
function enrolStoredVoice(app, index) {
  return app.executeAsync(
    `const [index, done] = arguments;
     (async () => {
       const urls = new Set([
         ...[...document.querySelectorAll('link[rel=modulepreload], script[src]')].map((l) => l.href || l.src),
         ...performance.getEntriesByType('resource').map((e) => e.name),
       ].filter((u) => /\\.js(\\?|$)/.test(u)));
       for (const url of urls) {
         const src = await fetch(url).then((r) => r.text()).catch(() => '');
         if (!src.includes('vt_voices') || !src.includes('请先选择音色')) continue;
         const mod = await import(url);
         const saved = Object.entries(localStorage);
         let enrol = null;
         for (const f of Object.values(mod)) {
           if (typeof f !== 'function') continue;
           try { await f(null) } catch (e) { if (e && e.message === '请先选择音色') enrol = f }
         }
         localStorage.clear();
         for (const [k, v] of saved) localStorage.setItem(k, v);
         if (!enrol) break;
         return await enrol(JSON.parse(localStorage.getItem('vt_voices'))[index]);
       }
       throw new Error('voice library code not found among the loaded scripts');
     })().then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: String((e && e.message) || e) }));`,
    [index],
  )
}

describe('voice library and digital human in the app', () => {
  let app
  let fake
  let downloads

  before(async () => {
    ;({ app, fake } = await startAppWithBackend(USER, { env: { QV_TEST_MOCK_CAPTURE: '1' } }))
    downloads = path.join(app.home.root, 'dl')
  }, START_BOUND)

  after(() => stopAppAndBackend({ app, fake }))

  function storage(extra = {}) {
    return {
      vt_api_base: fake.url,
      vt_token: fake.issueToken(USER.username),
      vt_key_mode: 'official',
      vt_download_dir: downloads,
      ...extra,
    }
  }

  test('a voice recorded from the microphone is saved as WAV, listed, and enrolled once', TEST_BOUND, async () => {
    await openAt(app, '/voice-library', storage({ vt_voices: null, vt_current_voice: null }))
    await routeIs(app, '/voice-library')
    await shown(app, '.voice-manager__empty')

    await click(app, '[data-action="start-recording"]')
    await shown(app, '[data-action="stop-recording"]')
    await waitFor(async () => /^停止（00:0[2-9]）$/.test(await text(app, '[data-action="stop-recording"]')), {
      timeout: 10000,
      what: 'two seconds on the recording clock',
    })
    // Each toast is looked for among those shown since the click: it may have gone again by the
    // time a busy machine looks.
    let seen = await recordMessages(app)
    await click(app, '[data-action="stop-recording"]')
    await seen.shown('录音偏短，建议 10~20 秒，重录一下效果更好。')
    assert.match(await text(app, '[data-field="recorded"]'), /^已录制 00:0[2-9] · \d+ KB$/)

    await type(app, 'input[data-field="voice-name"]', '我的口播音')
    seen = await recordMessages(app)
    await click(app, '[data-action="create-voice"]')
    await seen.shown('音色已创建（已存到本机），并设为「使用中」')
    const rows = await app.execute(
      `return [...document.querySelectorAll('.voice-manager__row')].map((r) => [r.querySelector('.voice-manager__name').textContent.trim(), r.textContent.includes('使用中')])`,
    )
    assert.deepEqual(rows, [['我的口播音', true]])

    // The sample: a real 16-bit mono WAV in the audio download folder.
    const sample = path.join(downloads, 'audio', '我的口播音.wav')
    assert.ok(existsSync(sample), `no sample at ${sample}: ${existsSync(path.join(downloads, 'audio')) ? readdirSync(path.join(downloads, 'audio')) : 'no folder'}`)
    const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-show_format', '-of', 'json', sample], { encoding: 'utf8' }))
    assert.equal(probe.streams[0].codec_name, 'pcm_s16le')
    assert.equal(probe.streams[0].channels, 1)
    assert.ok(Number(probe.format.duration) >= 1.5, `duration ${probe.format.duration}`)
    const stored = JSON.parse(await app.execute('return localStorage.getItem("vt_voices")'))
    assert.equal(stored[0].localPath, sample)
    assert.equal(stored[0].voiceId, '')
    assert.equal(fake.requestsTo('POST', '/api/video-rewrite/ephemeral-upload').length, 0)

    // First use: the sample goes up once and is enrolled through the proxy; the id is kept.
    fake.clearLog()
    const first = await enrolStoredVoice(app, 0)
    assert.equal(first.ok, true, first.error)
    assert.match(first.value, /^cosyvoice-v3\.5-flash-qovra-\d+$/)
    const [upload] = fake.requestsTo('POST', '/api/video-rewrite/ephemeral-upload')
    assert.ok(upload.bodyText.includes('RIFF'), 'the upload carries the WAV')
    const [enrol] = fake.requestsTo('POST', '/api/proxy/voice-enroll')
    assert.match(enrol.json.sample_url, new RegExp(`^${fake.url}/ephemeral/`))
    assert.deepEqual([enrol.json.target_model, enrol.json.prefix], ['cosyvoice-v3.5-flash', 'qovra'])
    const again = await enrolStoredVoice(app, 0)
    assert.equal(again.value, first.value)
    assert.equal(fake.requestsTo('POST', '/api/proxy/voice-enroll').length, 1)
    assert.equal(JSON.parse(await app.execute('return localStorage.getItem("vt_voices")'))[0].voiceId, first.value)
  })

  test('a digital-human plan of text-to-video, speech and lip-sync runs and its result is saved twice', TEST_BOUND, async () => {
    // A fresh backend state: proxy job ids start at 1, so their answers can be scripted.
    fake.reset()
    fake.clearLog()
    fake.queue('GET', '/api/proxy/gen/tasks/pjob-1', { json: { task_status: 'SUCCEEDED', video_url: `${fake.url}/__proxy-files/pjob-1.mp4` } })
    fake.queue('GET', '/api/proxy/retalk/task/retalk-3', { json: { task_status: 'SUCCEEDED', video_url: `${fake.url}/__proxy-files/retalk-3.mp4` } })
    await openAt(app, '/digital-human', storage())
    await routeIs(app, '/digital-human')
    await waitFor(async () => (await text(app, '[data-chip="voice"]'))?.includes('龙小淳'), { what: 'the default system voice' })
    await type(app, 'textarea[data-field="script"]', '大家好，今天聊聊露营装备。')
    await waitFor(async () => (await text(app, '[data-field="hint"]'))?.includes('生成出镜形象 → 合成配音 → 对口型合成'), {
      what: 'the plan',
    })
    let seen = await recordMessages(app)
    await click(app, '[data-action="run"]')
    await seen.shown('合成完成', 30000)
    await shown(app, '[data-field="result"] video')

    const submit = fake.requestsTo('POST', '/api/proxy/gen/submit')[0].json
    assert.deepEqual([submit.kind, submit.note], ['t2v', '生成出镜形象'])
    assert.deepEqual(fake.requestsTo('POST', '/api/proxy/tts')[0].json, {
      text: '大家好，今天聊聊露营装备。',
      voice: 'longxiaochun_v2',
      model: 'cosyvoice-v2',
      format: 'wav',
      sample_rate: 24000,
    })
    const retalk = fake.requestsTo('POST', '/api/proxy/retalk/submit')[0].json
    assert.equal(retalk.video_url, `${fake.url}/__proxy-files/pjob-1.mp4`)
    assert.match(retalk.audio_url, /\/__proxy-files\/tts-2\.wav$/)

    const out = path.join(downloads, '合成后')
    seen = await recordMessages(app)
    await click(app, '[data-action="save-result"]')
    await seen.shown(`已保存到：${path.join(out, '数字人成片.mp4')}`)
    await click(app, '[data-action="go-publish"]')
    await routeIs(app, '/publish')
    assert.deepEqual(readdirSync(out).sort(), ['数字人成片-1.mp4', '数字人成片.mp4'])
    assert.equal(readFileSync(path.join(out, '数字人成片.mp4'), 'utf8'), 'fake proxy file')
  })
  test('a ready recording with &, # and ? in its name is uploaded as one name, probed and selected', TEST_BOUND, async () => {
    const audioDir = path.join(downloads, 'audio')
    mkdirSync(audioDir, { recursive: true })
    const file = path.join(audioDir, 'a&b#c?.wav')
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=1.5', '-ac', '1', file])
    fake.clearLog()
    await openAt(app, '/digital-human', storage())
    await routeIs(app, '/digital-human')
    await waitFor(async () => (await text(app, '[data-chip="voice"]'))?.includes('龙小淳'), { what: 'the default system voice' })
    await click(app, '[data-chip="voice"]')
    await click(app, '[data-drawer="voice"] .dh__tile--add')
    // The dialog starts in the audio download folder, where the file is.
    const seen = await recordMessages(app)
    await acceptDialog(app, 'open', file)
    await seen.shown('现成录音已添加')

    const [upload] = fake.requestsTo('POST', '/api/dh/assets')
    assert.equal(upload.query.kind, 'audio')
    assert.equal(upload.query.name, 'a&b#c?.wav')
    assert.deepEqual(Object.keys(upload.query).sort(), ['kind', 'meta', 'name'])
    assert.ok(Math.abs(JSON.parse(upload.query.meta).duration - 1.5) < 0.1, upload.query.meta)
    await waitFor(async () => (await text(app, '[data-chip="voice"]')) === '声音 我的录音 · a&b#c?.wav', { what: 'the recording chosen as the voice' })
  })
})
