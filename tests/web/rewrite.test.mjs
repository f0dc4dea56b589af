// The video rewrite, upscale and download pages in the running program against the fake backend:
// a whole talking-person run in the official key mode saved by the real download_file, one
// upscale job from the file dialog to the saved 1440P file through the real put_file, and one
// export of the download page saved into the download folder. Files are picked in the native
// dialog through the harness's dialog answer, as a user would pick them.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, readFileSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, makeHome, waitFor } from '../e2e/harness.mjs'
import { proxyConfig } from '../../web/test/fake-backend/routes/proxy.mjs'
import { serverJobsState } from '../../web/test/fake-backend/routes/serverJobs.mjs'
import { acceptDialog, click, messageShown, messageStarting, openAt, shown, type } from './page.mjs'
import { savedFolder, startAppWithBackend, stopAppAndBackend } from './session.mjs'

const USER = { username: 'rewriter', password: 'pw-rw' }

/** Waits for the native file dialog, then picks `file` in it. */
async function pickInDialog(app, file) {
  assert.equal(await acceptDialog(app, 'open', file), true)
}

describe('video rewrite, upscale and download pages in the app', () => {
  let app
  let fake
  let downloads

  before(async () => {
    ;({ app, fake } = await startAppWithBackend(USER))
    downloads = savedFolder(app.home)
  }, START_BOUND)

  after(() => stopAppAndBackend({ app, fake }))

  const storage = (extra = {}) => ({
    vt_api_base: fake.url,
    vt_token: fake.issueToken(USER.username),
    vt_download_dir: downloads,
    vt_key_mode: 'official',
    ...extra,
  })

  test('official run: script, system voice, own clip → lip-sync → "<clip stem>-合成.mp4" in 合成后', TEST_BOUND, async () => {
    const clip = path.join(downloads, 'video', '口播 face.mp4')
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=720x1280:rate=10', '-t', '1',
      '-pix_fmt', 'yuv420p', clip])
    await openAt(app, '/rewrite', storage())
    await shown(app, '.rw-script textarea')
    await type(app, '.rw-script textarea', '大家好，今天聊聊露营装备。')
    await click(app, '.rw-chip-voice')
    await shown(app, '.rw-voice.is-picked[data-voice="longxiaochun_v2"]')

    await click(app, '.rw-chip-face')
    await click(app, '.rw-choose-clip')
    await pickInDialog(app, clip)
    await waitFor(async () => (await app.execute(`return document.querySelector('.rw-clip-info')?.textContent ?? ''`)).startsWith('口播 face.mp4'), {
      what: 'the chosen clip',
    })
    await waitFor(() => app.execute(`return !document.querySelector('.rw-start').disabled`), { what: 'the run button', timeout: 20000 })
    // The lip-sync job ends at its first state answer (the page's pace is pinned by the web tests):
    // the speech takes the proxy's next number, the job the one after.
    const lipSync = `retalk-${proxyConfig(fake.state).next + 1}`
    fake.queue('GET', `/api/proxy/retalk/task/${lipSync}`, {
      json: { task_id: lipSync, task_status: 'SUCCEEDED', video_url: `${fake.url}/__proxy-files/${lipSync}.mp4` },
    })
    await click(app, '.rw-start')
    await messageShown(app, '合成完成', 60000)
    await messageShown(app, '已存到「合成后」，成片库里随时可取。', 30000)

    const saved = path.join(downloads, '合成后', '口播 face-合成.mp4')
    assert.equal(readFileSync(saved, 'utf8'), 'fake proxy file')
    const tts = fake.requestsTo('POST', '/api/proxy/tts')[0].json
    assert.deepEqual([tts.voice, tts.model, tts.text], ['longxiaochun_v2', 'cosyvoice-v2', '大家好，今天聊聊露营装备。'])
    const retalk = fake.requestsTo('POST', '/api/proxy/retalk/submit')[0].json
    assert.match(retalk.video_url, /\/ephemeral\/[0-9a-f]+\//)
    assert.equal(retalk.video_extension, true)
    assert.match(await app.execute(`return document.querySelector('.rw-save-status').textContent`), /^已保存到：/)
  })

  test('upscale: file dialog → presign → real put_file → job → "-1440P.mp4" in the download folder', TEST_BOUND, async () => {
    const source = path.join(downloads, 'video', 'trip 720.mp4')
    writeFileSync(source, Buffer.from('upscale-source-bytes'))
    serverJobsState(fake.state).readsToFinish = 2
    await openAt(app, '/upscale', storage())
    await shown(app, '.upscale__choose')
    await waitFor(() => app.execute(`return !document.querySelector('.upscale__choose').disabled`), { what: 'the limits' })
    await click(app, '.upscale__choose')
    await pickInDialog(app, source)
    await messageShown(app, '超清完成！', 40000)
    const put = fake.requests.find((r) => r.method === 'PUT')
    assert.equal(put.bodyText, 'upscale-source-bytes')
    assert.deepEqual(fake.requests.find((r) => r.path.endsWith('/start')).json, { mode: 'official' })

    await click(app, '.upscale__save-active')
    const shownText = await messageStarting(app, '已保存到：', 60000)
    const saved = path.join(downloads, 'trip 720-1440P.mp4')
    assert.equal(shownText, `已保存到：${saved}`)
    assert.equal(readFileSync(saved, 'utf8'), 'upscale-source-bytes')
  })

  test('download page: tool from the query, parse, save into the "video" subfolder', TEST_BOUND, async () => {
    await openAt(app, '/download?tool=kuaishou', storage())
    await shown(app, '.dl-page__tool.is-active[data-tool="kuaishou"]')
    await type(app, '.dl-page__link textarea', 'https://v.kuaishou.com/abc123/')
    await click(app, '.dl-page__parse')
    await messageShown(app, '解析成功')
    await click(app, '.dl-page__save')
    const shownText = await messageStarting(app, '已保存到：', 60000)
    const saved = path.join(downloads, 'video', 'kuaishou-1.mp4')
    assert.equal(shownText, `已保存到：${saved}`)
    assert.ok(existsSync(saved))
    const fetched = fake.requests.find((r) => r.path === '/api/export/files/1')
    assert.equal(fetched.query.fmt, 'mp4')
    assert.ok(fetched.query.token)
  })
})

// A new account's home: no user-dirs.dirs and no download folder chosen in the settings. The
// system download folder is $HOME/Downloads, and a save lands there without any dialog.
describe('the download page in a fresh home', () => {
  let app
  let fake

  before(async () => {
    ;({ app, fake } = await startAppWithBackend(USER, { home: makeHome('qv-fresh-', { userDirs: false }) }))
  }, START_BOUND)

  after(() => stopAppAndBackend({ app, fake }))

  test('saves into $HOME/Downloads/video', TEST_BOUND, async () => {
    const downloads = path.join(app.home.root, 'Downloads')
    assert.equal(existsSync(path.join(app.home.env.XDG_CONFIG_HOME, 'user-dirs.dirs')), false)
    assert.deepEqual(await app.invoke('plugin:path|resolve_directory', { directory: 'download' }), { ok: true, value: downloads })
    await openAt(app, '/download?tool=kuaishou', { vt_api_base: fake.url, vt_token: fake.issueToken(USER.username), vt_download_dir: null })
    await shown(app, '.dl-page__tool.is-active[data-tool="kuaishou"]')
    await type(app, '.dl-page__link textarea', 'https://v.kuaishou.com/abc123/')
    await click(app, '.dl-page__parse')
    await messageShown(app, '解析成功')
    await click(app, '.dl-page__save')
    const saved = path.join(downloads, 'video', 'kuaishou-1.mp4')
    assert.equal(await messageStarting(app, '已保存到：', 60000), `已保存到：${saved}`)
    assert.ok(existsSync(saved))
    assert.deepEqual((await app.invoke('harness:dialogs')).value, [])
  })
})
