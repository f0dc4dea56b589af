// The update check in the running program: the fake backend offers a release whose installer is
// served over https on loopback (a certificate made for the test and trusted through the shell's
// certificate test hook); the installer goes to the opener stand-in, the companion service is
// stopped and the program ends with code 0. A package whose digest does not match runs nothing.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import https from 'node:https'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, makeHome, startApp, waitFor } from '../e2e/harness.mjs'
import { startFakeBackend } from '../../web/test/fake-backend/server.mjs'
import { publishRelease } from '../../web/test/fake-backend/routes/update.mjs'
import { openAt, routeIs, shown, text } from './page.mjs'
import { companionDevCopy } from './session.mjs'

const USER = { username: 'creator7', password: 'pw-123' }
const PACKAGE = Buffer.from('#!/bin/sh\necho installer\n'.repeat(2000))
const PACKAGE_SHA = createHash('sha256').update(PACKAGE).digest('hex')

/** An https server on loopback with a fresh self-signed certificate for 127.0.0.1; counts GETs per path. */
async function startTlsServer(dir) {
  const key = path.join(dir, 'key.pem')
  const cert = path.join(dir, 'cert.pem')
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert,
  ], { stdio: 'ignore' })
  const gets = new Map()
  const server = https.createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    gets.set(req.url, (gets.get(req.url) ?? 0) + 1)
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': PACKAGE.length })
    res.end(PACKAGE)
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  return { url: `https://127.0.0.1:${server.address().port}`, cert, gets, close: () => new Promise((r) => server.close(r)) }
}

function running(pid) {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'))
  } catch {
    return false
  }
}

describe('update check and installer hand-off in the app', () => {
  let fake
  let tls
  let home
  let app
  let hooks
  let openerLog
  let companionPids

  before(async () => {
    fake = await startFakeBackend({ users: [USER] })
    home = makeHome()
    tls = await startTlsServer(home.root)
    hooks = path.join(home.root, 'hooks')
    mkdirSync(hooks)
    // The opener stand-in records the target and the digest of the file it was given.
    openerLog = path.join(home.root, 'opener.log')
    const opener = path.join(home.root, 'opener.sh')
    writeFileSync(opener, `#!/bin/sh\necho "$1" >> "${openerLog}"\nsha256sum "$1" | cut -d' ' -f1 >> "${openerLog}"\n`, { mode: 0o755 })
    // The companion service: the fake of the native tests, run as a development copy.
    const dev = companionDevCopy(home)
    companionPids = path.join(home.root, 'companion.pids')
    app = await startApp({
      home,
      env: {
        QV_TEST_HOOKS_DIR: hooks,
        QV_TEST_HOOK_OPENER: opener,
        QV_TEST_HOOK_CA_FILE: tls.cert,
        KST_SIDECAR_DIR: dev,
        FAKE_SIDECAR_MODE: 'http',
        FAKE_SIDECAR_PIDS: companionPids,
      },
    })
  }, START_BOUND)

  after(async () => {
    if (app?.alive()) await app.invoke('dl_sidecar_stop').catch(() => {})
    await app?.stop()
    await tls?.close()
    await fake?.close()
  })

  async function openHomeWith(release) {
    fake.reset()
    publishRelease(fake.state, { platform: 'linux-x86_64', versionCode: 139, ...release })
    await openAt(app, '/home', { vt_api_base: fake.url, vt_token: fake.issueToken(USER.username) })
    await routeIs(app, '/home')
  }

  test('a package whose sha256 does not match is deleted and never run; the tip offers a retry', TEST_BOUND, async () => {
    await openHomeWith({
      latest: { version: '1.4.0', download_url: `${tls.url}/bad/qv-setup.run`, file_name: 'qv-setup.run', sha256: '0'.repeat(64) },
    })
    await shown(app, '.update-tip')
    await waitFor(async () => (await text(app, '.update-tip__subtitle')) === '下载失败 · 点击重试', { what: 'the failed download tip' })
    assert.equal(await text(app, '.update-tip__title'), '发现新版本 v1.4.0')
    assert.equal(tls.gets.get('/bad/qv-setup.run'), 1)
    const check = fake.requestsTo('GET', '/api/app/version/check')[0]
    assert.equal(check.search, '?platform=linux-x86_64&version_code=138&channel=production')
    // Nothing of it is left in the data folder.
    const left = readdirSync(home.env.XDG_DATA_HOME, { recursive: true }).filter((f) => String(f).includes('qv-setup'))
    assert.deepEqual(left, [])
    assert.equal(existsSync(openerLog), false)
    assert.equal(app.alive(), true)
  })

  test('a forced update downloads over https, hands the package to the opener, stops the companion and exits 0', TEST_BOUND, async () => {
    const status = await app.invoke('dl_sidecar_ensure', { explicitPath: null })
    assert.equal(status.ok, true, JSON.stringify(status))
    const companion = Number(readFileSync(companionPids, 'utf8').split('\n')[0])
    assert.equal(running(companion), true)

    await openHomeWith({
      force: true,
      latest: {
        version: '1.5.0',
        download_url: `${tls.url}/good/qv-setup.run`,
        file_name: '../../qv-setup.run',
        sha256: PACKAGE_SHA.toUpperCase(),
        release_notes: { zh: '重要更新' },
      },
    })
    await shown(app, '.forced-update')
    assert.equal(await text(app, '.forced-update__title'), '发现新版本 v1.5.0')
    assert.equal(await text(app, '.forced-update__notes'), '重要更新')
    await waitFor(async () => (await text(app, '.forced-update__button')) === '立即更新', { what: 'the finished download' })

    // The button: the program may be gone before the driver hears back.
    await app.execute('document.querySelector(".forced-update__button").click()').catch(() => {})
    await waitFor(() => !app.alive(), { what: 'the program to end', timeout: 30000 })
    assert.equal(readFileSync(path.join(hooks, 'exit'), 'utf8'), 'exit 0\n')
    const [target, digest] = readFileSync(openerLog, 'utf8').trim().split('\n')
    assert.match(target, /\/updates\/qv-setup\.run$/)
    assert.ok(target.startsWith(home.env.XDG_DATA_HOME + '/'), target)
    assert.equal(digest, PACKAGE_SHA)
    assert.equal(tls.gets.get('/good/qv-setup.run'), 1)
    await waitFor(() => !running(companion), { what: 'the companion service to end', timeout: 5000 })
  })
})
