// The publish page in the running program: a whole publish of two pictures to the fake creator
// site of the publishing tests, through a headless Chromium standing in for Edge (the publisher
// finds it through QV_TEST_HOOK_EDGE_PATH). Where a private network namespace can be made (root
// and unshare) the test runs itself again inside one, with its loopback up, the creator site on
// port 443; elsewhere (or with QV_TEST_PUBLISH_NET=loopback) it runs on the machine's loopback, the
// creator site on a free port behind the browser's host-resolver rules, holding the lock the
// native publishing tests take for the fixed debugging ports.
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, freePort, makeHome, startApp, waitFor } from '../e2e/harness.mjs'
import { startFakeBackend } from '../../web/test/fake-backend/server.mjs'
import { acceptDialog, click, openAt, recordMessages, routeIs, shown, text, type } from './page.mjs'

const self = fileURLToPath(import.meta.url)
const here = path.dirname(self)
const publishTests = path.resolve(here, '../publish')
const SITES = ['creator.xiaohongshu.com', 'creator.douyin.com']

// A 1×1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
)

function runInNamespace() {
  // A run of its own, not a subtest of this runner.
  const env = { ...process.env }
  delete env.NODE_TEST_CONTEXT
  return new Promise((resolve) => {
    const child = spawn(
      'unshare',
      ['--net', '--', 'sh', '-c', 'ip link set lo up && exec dbus-run-session -- "$0" --test-reporter=spec "$1"', process.execPath, self],
      { env: { ...env, QV_PUBLISH_NETNS: '1' }, stdio: 'inherit' },
    )
    child.on('exit', (code, signal) => resolve({ code, signal }))
    child.on('error', (e) => resolve({ code: -1, signal: String(e) }))
  })
}

function canUnshare() {
  try {
    execFileSync('unshare', ['--net', '--', 'true'], { stdio: 'ignore' })
    return true
  } catch {
    return false
  }
}

const PORTS_LOCK = '/tmp/qv-publish-test-ports.lock'
const DEBUG_PORTS = [9333, 9334]

function portOpen(port) {
  try {
    execFileSync('python3', ['-c', `import socket; socket.create_connection(("127.0.0.1", ${port}), 1).close()`], { stdio: 'ignore' })
    return true
  } catch {
    return false
  }
}

// Takes the lock of the fixed debugging ports (held by a child until it is killed), then waits
// for the ports to be free.
async function lockDebugPorts() {
  // --no-fork: the shell holding the lock is the process we kill; it also ends with this process.
  const holder = spawn('flock', ['--no-fork', PORTS_LOCK, 'sh', '-c', 'echo locked; while kill -0 $PPID 2>/dev/null; do sleep 1; done'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  })
  await new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve)
    holder.once('exit', (code) => reject(new Error(`flock ended with ${code}`)))
  })
  await waitFor(() => DEBUG_PORTS.every((p) => !portOpen(p)), { timeout: 10000, what: 'free debugging ports' })
  return holder
}

// The publish drives a browser through a whole post: on two busy processors the post alone can take
// most of a test's bound (its wait is given one), so this test has two.
const PUBLISH_BOUND = { timeout: 2 * TEST_BOUND.timeout }

const inNamespace = !!process.env.QV_PUBLISH_NETNS
const onLoopback = !inNamespace && (process.env.QV_TEST_PUBLISH_NET === 'loopback' || !canUnshare())

if (!inNamespace && !onLoopback) {
  // The run inside holds its start and its test to their own bounds; this one adds the time of a
  // second test runner starting and ending.
  test('the publish page in a private network namespace', { timeout: START_BOUND.timeout + PUBLISH_BOUND.timeout + 30000 }, async () => {
    const { code, signal } = await runInNamespace()
    assert.equal(code, 0, `the run inside the namespace ended with ${code ?? signal}`)
  })
} else {
  describe('publish page in the app', () => {
    const USER = { username: 'publisher', password: 'pw-2' }
    let app
    let fake
    let site
    let work
    let siteLog
    let pidfile
    let home
    let portsLock

    before(async () => {
      let sitePort = 443
      if (onLoopback) {
        portsLock = await lockDebugPorts()
        sitePort = await freePort()
      }
      fake = await startFakeBackend({ users: [USER] })
      home = makeHome('qv-publish-')
      work = path.join(home.root, 'work')
      mkdirSync(work, { recursive: true })
      pidfile = path.join(work, 'browser.pid')
      app = await startApp({
        home,
        env: {
          QV_TEST_BROWSER_PIDFILE: pidfile,
          QV_TEST_HOOK_EDGE_PATH: path.join(publishTests, 'edge_wrapper.sh'),
          QV_TEST_BROWSER_MODE: 'chromium',
          QV_TEST_RESOLVER_RULES: SITES.map((h) => `MAP ${h} 127.0.0.1${onLoopback ? `:${sitePort}` : ''}`).join(', '),
          QV_TEST_OWNER_PID: String(process.pid),
        },
      })
      siteLog = path.join(work, 'site.log')
      writeFileSync(siteLog, '')
      const cert = path.join(work, 'cert.pem')
      const key = path.join(work, 'key.pem')
      execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
        '-subj', '/CN=creator-site-test', '-keyout', key, '-out', cert], { stdio: 'ignore' })
      site = spawn('python3', [path.join(publishTests, 'fake_creator_site.py'), '--port', String(sitePort), '--cert', cert, '--key', key,
        '--log', siteLog, '--mode', 'normal'], { stdio: 'ignore' })
      await waitFor(() => portOpen(sitePort), { what: 'the fake creator site' })
    }, START_BOUND)

    after(async () => {
      await app?.stop({ keepHome: true })
      site?.kill('SIGKILL')
      // The browser started for publishing outlives the program: end its process group.
      const pid = existsSync(pidfile) ? Number(readFileSync(pidfile, 'utf8').trim()) : 0
      if (pid > 1) {
        for (const target of [-pid, pid]) {
          try {
            process.kill(target, 'SIGKILL')
          } catch {
            // already gone
          }
        }
      }
      await fake?.close()
      app?.home.cleanup()
      portsLock?.kill('SIGKILL')
    })

    function siteEvents() {
      return readFileSync(siteLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    }

    test('two pictures of a folder, a title and tags: the run fills and submits the post, the log reaches done', PUBLISH_BOUND, async () => {
      // The folder dialog starts in the download folder; the pictures' folder is in it.
      const downloads = path.join(home.root, 'dl')
      const pictures = path.join(downloads, 'camping')
      mkdirSync(pictures, { recursive: true })
      writeFileSync(path.join(pictures, 'p2.png'), PNG)
      writeFileSync(path.join(pictures, 'p1.png'), PNG)
      writeFileSync(path.join(pictures, 'notes.txt'), 'not a picture')

      await openAt(app, '/publish', { vt_api_base: fake.url, vt_token: fake.issueToken(USER.username), vt_download_dir: downloads })
      await routeIs(app, '/publish')
      await shown(app, '[data-action="pick-folder"]')
      // Each toast is looked for among those shown since the step began: it may have gone again by
      // the time a busy machine looks.
      let seen = await recordMessages(app)
      await click(app, '[data-action="pick-folder"]')
      await acceptDialog(app, 'folder', pictures)
      await seen.shown('已读取 2 个文件')
      assert.equal(await text(app, '[data-field="mode"]'), '图文 · 2 张')

      await type(app, 'input[data-field="title"]', '周末露营带了个折叠椅')
      await type(app, 'textarea[data-field="body"]', '三秒收好，后备箱不占地。')
      await type(app, 'input[data-field="tags"]', '#露营 ,折叠椅  户外')
      await click(app, '.publish__auto-submit')
      seen = await recordMessages(app)
      await click(app, '[data-action="publish"]')

      const done = '已提交发布到小红书，请在打开的浏览器里确认结果（窗口会一直开着）'
      await seen.shown(done, TEST_BOUND.timeout)
      const log = await app.execute(`return [...document.querySelectorAll('.publish__log-line')].map((l) => l.textContent.trim())`)
      assert.equal(log[0], '准备发布到小红书…')
      assert.ok(log.includes('上传素材（2 个文件）…'), log.join('\n'))
      assert.ok(log.includes('标题已写入 10 字'), log.join('\n'))
      assert.equal(log[log.length - 1], done)
      assert.equal(await text(app, '[data-action="publish"]'), '一键发布到小红书')

      const events = await waitFor(() => {
        const list = siteEvents()
        return list.some((e) => e.event === 'submit') && list
      }, { what: 'the submit report of the creator site' })
      const files = events.find((e) => e.event === 'files')
      assert.deepEqual(files.files, ['p1.png', 'p2.png'])
      assert.equal(files.page, '/publish/publish?target=image')
      const submit = events.find((e) => e.event === 'submit')
      assert.equal(submit.title, '周末露营带了个折叠椅')
      assert.deepEqual(submit.body.split('\n').filter(Boolean), [
        '三秒收好，后备箱不占地。',
        '（本内容由 AI 生成，仅供参考）',
        '#露营 #折叠椅 #户外 #AI创作',
      ])
    })
  })
}
