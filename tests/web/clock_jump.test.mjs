// The wall clock jumps while a generation runs, as it does when the computer wakes from sleep: the
// program runs under libfaketime, whose offset of the wall clock the test moves through a file
// (the monotonic clock is left real). Against the fake backend's generation proxy, with the real
// 4-second looks and 12-minute deadline of the official mode.
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, startApp, waitFor } from '../e2e/harness.mjs'
import { startFakeBackend } from '../../web/test/fake-backend/server.mjs'
import { proxyConfig } from '../../web/test/fake-backend/routes/proxy.mjs'
import { click, messageShown, openAt, shown, type } from './page.mjs'

const USER = { username: 'sleeper3', password: 'pw-303' }
const FAKETIME_LIB = '/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1'
const PROMPT_FIELD = 'textarea[data-field="prompt"], [data-field="prompt"] textarea'
const MINUTE = 60_000
// How often the page writes a followed job's pending entry again (web/create/history/genHistory.ts).
const PENDING_REFRESH_MS = 5000

describe('a generation while the wall clock jumps ahead', () => {
  let app
  let backend
  let work
  let clockFile
  let offset = 0

  before(async () => {
    assert.ok(existsSync(FAKETIME_LIB), `libfaketime is not installed (${FAKETIME_LIB}); see scripts/apt-packages.txt`)
    work = mkdtempSync(path.join(os.tmpdir(), 'qv-clock-'))
    clockFile = path.join(work, 'faketime')
    writeFileSync(clockFile, '+0\n')
    backend = await startFakeBackend({ users: [USER] })
    app = await startApp({
      env: {
        LD_PRELOAD: FAKETIME_LIB,
        FAKETIME_TIMESTAMP_FILE: clockFile,
        // The offset is read again at most a second after the file changes.
        FAKETIME_CACHE_DURATION: '1',
        // Only the wall clock moves; time the program ran stays real.
        FAKETIME_DONT_FAKE_MONOTONIC: '1',
        DONT_FAKE_MONOTONIC: '1',
      },
    })
  }, START_BOUND)

  after(async () => {
    await app?.stop()
    await backend?.close()
    if (work) rmSync(work, { recursive: true, force: true })
  })

  /** Moves the program's wall clock `ms` ahead and waits until the page's own clock shows it. */
  async function jumpAhead(ms) {
    offset += ms
    writeFileSync(clockFile, `+${Math.round(offset / 1000)}\n`)
    await waitFor(async () => (await app.execute('return Date.now()')) - Date.now() > offset - MINUTE / 2, {
      timeout: 15000,
      what: `the page's wall clock ${offset / MINUTE} minutes ahead`,
    })
  }

  const pageNow = () => app.execute('return Date.now()')
  const pending = () => app.execute('return JSON.parse(localStorage.getItem("vt_gen_task_text-to-image") || "null")')
  const records = async () =>
    (await app.execute('return JSON.parse(localStorage.getItem("vt_gen_history") || "[]")')).filter((r) => r.page === 'text-to-image')
  const shownError = () => app.execute('const e = document.querySelector("[data-gen-result] [data-error]"); return e ? e.textContent.trim() : ""')

  async function openTextToImage() {
    await openAt(app, '/text-to-image', {
      vt_api_base: backend.url,
      vt_token: backend.issueToken(USER.username),
      vt_key_mode: 'official',
    })
    await shown(app, '[data-gen-form]')
  }

  /** Starts a text-to-image job that keeps running until `finish`; answers its id and state path. */
  async function startRunningJob(prompt) {
    const id = `pjob-${proxyConfig(backend.state).next}`
    const statePath = `/api/proxy/gen/tasks/${id}`
    backend.override('GET', statePath, { json: { task_id: id, task_status: 'RUNNING' } })
    await type(app, PROMPT_FIELD, prompt)
    await click(app, '[data-action="generate"]')
    await waitFor(() => backend.requestsTo('GET', statePath).length >= 1, { timeout: 30000, what: `the first look at ${id}` })
    assert.equal((await pending())?.taskId, id, 'the running job has its pending entry')
    const link = `${backend.url}/__proxy-files/${id}-1.png`
    const finish = () =>
      backend.override('GET', statePath, { json: { task_id: id, task_status: 'SUCCEEDED', image_urls: [link] } })
    return { id, statePath, link, finish }
  }

  test('13 minutes ahead in the middle of a job: it goes on, finishes, and is kept in the history', TEST_BOUND, async () => {
    await openTextToImage()
    const prompt = '雪山下的木屋 清晨薄雾'
    const job = await startRunningJob(prompt)

    await jumpAhead(13 * MINUTE)
    // Two looks after the page saw the jump (the first may have been sent just before it): a
    // deadline counted on the wall clock ends the job at the first of them.
    const seen = backend.requestsTo('GET', job.statePath).length
    const outcome = await waitFor(
      async () => {
        const error = await shownError()
        if (error) return { error }
        return backend.requestsTo('GET', job.statePath).length >= seen + 2 && { polling: true }
      },
      { timeout: 30000, what: 'two more looks at the job, or a failure shown' },
    )
    assert.deepEqual(outcome, { polling: true })
    assert.equal((await pending())?.taskId, job.id, 'the pending entry stays while the job runs')

    job.finish()
    await messageShown(app, '生成完成，共 1 张', 30000)
    assert.deepEqual(
      (await records()).map((r) => [r.kind, r.urls, r.summary]),
      [['images', [job.link], prompt]],
    )
    assert.equal(await pending(), null)
    assert.equal(await shownError(), '')
  })

  test('40 minutes ahead, then the page starts again: the job is fetched back, not dropped as stale', TEST_BOUND, async () => {
    await openTextToImage()
    const prompt = '海边灯塔 夜景 星空'
    const job = await startRunningJob(prompt)

    await jumpAhead(40 * MINUTE)
    // While the page follows the job, its pending entry ages by the time the program ran: once the
    // entry is written after the jump, the 40 minutes are not in its age.
    const age = await waitFor(
      async () => {
        const entry = await pending()
        const a = entry && (await pageNow()) - entry.at
        return a !== null && a < 5 * MINUTE && a
      },
      { timeout: 3 * PENDING_REFRESH_MS + 5000, what: 'the pending entry written again after the jump (its age on the page clock under 5 minutes)' },
    )
    assert.ok(age >= 0, `age ${age}`)

    // A start of the page (as after a restart of the program) finds the job and waits for it.
    await openAt(app, '/text-to-image', {})
    await shown(app, '[data-gen-result] [data-busy]')
    job.finish()
    await messageShown(app, '已取回上次生成的图片！', 30000)
    assert.deepEqual((await records()).find((r) => r.urls?.[0] === job.link)?.kind, 'images')
    assert.equal(await pending(), null)
  })
})
