// The key vault in the running program, with and without the desktop's secret store. A real Secret
// Service (an unlocked keyring daemon on this test's own session bus, its keyring file in the test's
// home) protects the vault: the data folder's files alone then decrypt no saved key, while the
// store's secret does. Without a store the vault keeps its browser-only key, and the model-keys
// panel says so once; keys saved then are sealed under the store when it answers again. A store that
// is locked is left so (no prompt), and one that never answers leaves the page on the browser-only
// vault after a bound instead of hanging. The store's secret goes to our own page only: asked for
// while the window's address is another origin's, it is refused.
//
// Each test has its own home and program, and starts the keyring it needs (one at a time on the
// test's session bus), so any one of them runs alone.
import assert from 'node:assert/strict'
import { createDecipheriv, hkdfSync } from 'node:crypto'
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, makeHome, startApp, startingTestBound, waitFor } from '../e2e/harness.mjs'
import { startFakeBackend } from '../../web/test/fake-backend/server.mjs'
import { startKeyring, storeRunning } from './keyring.mjs'
import { click, openAt, recordMessages, shown, text, type } from './page.mjs'

const USER = { username: 'vaulter', password: 'pw-vault-1' }
const OLD_KEY = 'sk-vault-before-4f1c2a9e77'
const NEW_KEY = 'sk-vault-keyring-b83d5e0c19'
const masked = (key) => `已配置 ${key.slice(0, 4)}****${key.slice(-4)}`
const NOTICE = '未找到系统密钥环，密钥仅在本机浏览器数据中加密保存'

/** Every file under `dir` (the program's data folder). */
function filesUnder(dir) {
  const out = []
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name)
    const st = statSync(p)
    if (st.isDirectory()) out.push(...filesUnder(p))
    else if (st.isFile()) out.push(p)
  }
  return out
}

function decrypts(key, entry) {
  const iv = Buffer.from(entry.iv, 'base64')
  const ct = Buffer.from(entry.ct, 'base64')
  try {
    const d = createDecipheriv('aes-256-gcm', key, iv)
    d.setAuthTag(ct.subarray(ct.length - 16))
    return Buffer.concat([d.update(ct.subarray(0, ct.length - 16)), d.final()]).toString('utf8')
  } catch {
    return null
  }
}

/**
 * The attack on a vault kept on disk: every 32-byte window of every file in the data folder tried as
 * the AES key of a saved entry. Answers the plain secret it recovers, or null.
 */
function recoverFromFiles(dataDir, entry) {
  for (const file of filesUnder(dataDir)) {
    const bytes = readFileSync(file)
    for (let i = 0; i + 32 <= bytes.length; i++) {
      const plain = decrypts(bytes.subarray(i, i + 32), entry)
      if (plain !== null) return plain
    }
  }
  return null
}

describe('key vault and the desktop secret store in the app', () => {
  let backend

  before(async () => {
    backend = await startFakeBackend({ users: [USER] })
    assert.equal(await storeRunning(), false, 'this test needs a session bus without a Secret Service')
  }, START_BOUND)

  after(async () => {
    await backend?.close()
  })

  /**
   * A home of the test's own, the programs started on it one at a time, and the keyring it starts;
   * `end` stops them all and removes the home (a failed step leaves nothing to the next test).
   */
  function vaultHome() {
    const home = makeHome('qv-vault-')
    const s = {
      home,
      dataDir: path.join(home.env.XDG_DATA_HOME, 'com.qovra.vantle'),
      app: undefined,
      keyring: undefined,
      async startKeyring() {
        s.keyring = await startKeyring(home.root)
        return s.keyring
      },
      /** A start of the program on this home, on the model-keys panel. */
      async startOnKeysPanel() {
        if (s.app) await s.stopApp()
        s.app = await startApp({ home })
        await openAt(s.app, '/home', { vt_api_base: backend.url, vt_token: backend.issueToken(USER.username), vt_key_mode: 'cyok' })
        await click(s.app, '.app-shell__mode')
        await shown(s.app, '.settings-dialog [data-pane="model"] .keys-panel')
        return s.app
      },
      async stopApp() {
        await s.app.stop({ keepHome: true })
        s.app = undefined
      },
      async end() {
        try {
          if (s.app) await s.stopApp()
        } finally {
          try {
            await s.keyring?.stop()
          } finally {
            home.cleanup()
          }
        }
      },
    }
    return s
  }

  async function saveQwenKey(app, key) {
    await type(app, 'input[data-field="key-qwen"]', key)
    // The toast lasts three seconds: recorded from before the click.
    const seen = await recordMessages(app)
    await click(app, '[data-action="save-keys"]')
    await seen.shown('已本地加密保存（Key 只存在你电脑上，不上传服务器）')
    await configuredIs(app, key, 'the saved key, read back and masked')
  }

  const configuredIs = (app, key, what) =>
    waitFor(async () => (await text(app, '[data-provider="qwen"] .keys-panel__configured')) === masked(key), { what })

  /** The panel's notices about the vault (their texts). */
  const notices = (app) =>
    app.execute('return [...document.querySelectorAll(".keys-panel [data-note=\\"vault-local\\"]")].map((e) => e.textContent.trim())')

  /** The vault's browser-database records: their keys and kinds. */
  const vaultRecords = (app) =>
    app.executeAsync(`const done = arguments[0];
      const req = indexedDB.open('vt_secure', 1);
      req.onerror = () => done({ error: String(req.error) });
      req.onsuccess = () => {
        const store = req.result.transaction('meta', 'readonly').objectStore('meta');
        const keys = store.getAllKeys();
        const values = store.getAll();
        values.onsuccess = () => {
          done(keys.result.map((k, i) => [String(k), values.result[i] instanceof CryptoKey ? 'CryptoKey' : values.result[i]]));
          req.result.close();
        };
      };`)

  const storedEntry = async (app) => JSON.parse(await app.execute('return localStorage.getItem("vt_sec_key_qwen")'))

  /** Without a store: the key saved on the panel, and its entry as the data folder holds it. */
  async function saveWithoutStore(s, key) {
    const app = await s.startOnKeysPanel()
    await waitFor(async () => (await notices(app)).length > 0, { what: 'the browser-only notice' })
    await saveQwenKey(app, key)
    assert.deepEqual(await notices(app), [NOTICE])
    assert.deepEqual((await vaultRecords(app)).map(([k, v]) => [k, v === 'CryptoKey' ? v : typeof v]), [['master_key', 'CryptoKey']])
    const entry = await storedEntry(app)
    await s.stopApp()
    return entry
  }

  test('without a secret store: one notice in the panel, and a key saved there reads back', startingTestBound(), async () => {
    const s = vaultHome()
    try {
      const entry = await saveWithoutStore(s, OLD_KEY)
      // The weakness the secret store removes: the browser-only key lies in the data folder's files.
      assert.equal(recoverFromFiles(s.dataDir, entry), OLD_KEY)
    } finally {
      await s.end()
    }
  })

  test('with an unlocked secret store: the older key is sealed under it, and a key saved now works after a restart', startingTestBound(3), async () => {
    const s = vaultHome()
    try {
      const browserOnlyEntry = await saveWithoutStore(s, OLD_KEY)
      const keyring = await s.startKeyring()
      let app = await s.startOnKeysPanel()
      await configuredIs(app, OLD_KEY, 'the key saved without the store, read back')
      assert.deepEqual(await notices(app), [])
      await saveQwenKey(app, NEW_KEY)
      const records = await vaultRecords(app)
      assert.deepEqual(records.map(([k]) => k), ['keyring'])
      await s.stopApp()

      app = await s.startOnKeysPanel()
      await configuredIs(app, NEW_KEY, 'the key read back after the restart')
      assert.deepEqual(await notices(app), [])
      const entry = await storedEntry(app)
      // The page gets the store's secret through its bridge; a request without the launch's key gets nothing.
      const secret = await keyring.secret()
      assert.deepEqual(await app.invoke('plugin:vault|secret'), { ok: true, value: secret })
      const keyless = await app.executeAsync(`const done = arguments[0];
        window.webkit.messageHandlers.qv.postMessage(JSON.stringify({ cmd: 'plugin:vault|secret', args: {} }))
          .then((v) => done(typeof v), (e) => done('failed: ' + e));`)
      assert.equal(keyless, 'undefined')
      await s.stopApp()

      // Nothing in the data folder opens the entry, nor the one saved before (its browser-only key is
      // gone); the store's secret with the record's salt does.
      assert.equal(recoverFromFiles(s.dataDir, entry), null)
      assert.equal(recoverFromFiles(s.dataDir, browserOnlyEntry), null)
      assert.match(secret, /^[A-Za-z0-9+/]{43}=$/)
      const [, { salt }] = records[0]
      const key = Buffer.from(hkdfSync('sha256', Buffer.from(secret), Buffer.from(salt, 'base64'), 'vt_secure master key', 32))
      assert.equal(decrypts(key, entry), NEW_KEY)
    } finally {
      await s.end()
    }
  })

  // The bound holds for a store that never answers.
  for (const [what, make] of [
    ['a locked secret store', (keyring) => keyring.lock()],
    ['a secret store that never answers', (keyring) => keyring.pause()],
  ]) {
    test(`${what}: the panel says so once and a key saved there reads back`, startingTestBound(), async () => {
      const s = vaultHome()
      try {
        await make(await s.startKeyring())
        const app = await s.startOnKeysPanel()
        await waitFor(async () => (await notices(app)).length > 0, { timeout: 30000, what: 'the browser-only notice' })
        assert.deepEqual(await notices(app), [NOTICE])
        await saveQwenKey(app, OLD_KEY)
      } finally {
        await s.end()
      }
    })
  }

  test("the store's secret is refused while the window's address is another origin's", startingTestBound(), async () => {
    // The window sent to a page of another origin (a navigation of the driver's) whose answer is held
    // back: until it comes and is refused, the window's address is that page's while our page still
    // runs and asks.
    const held = []
    const server = http.createServer((req, res) => held.push({ url: req.url, res }))
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
    const elsewhere = `http://127.0.0.1:${server.address().port}/elsewhere`
    const s = vaultHome()
    let navigated
    try {
      const keyring = await s.startKeyring()
      const app = await s.startOnKeysPanel()
      await saveQwenKey(app, NEW_KEY) // the vault, and so the store's secret, made
      const secret = await keyring.secret()
      assert.match(secret, /^[A-Za-z0-9+/]{43}=$/)
      assert.deepEqual(await app.invoke('plugin:vault|secret'), { ok: true, value: secret })
      // Our page asks again and again until a refusal (for 30 s at most), then writes down what it
      // got: the driver answers nothing else while its navigation is under way.
      const marker = path.join(s.home.root, 'asked.json')
      await app.execute(
        `const [marker] = arguments;
         const ipc = window.__QV_IPC__;
         const answers = [];
         const end = Date.now() + 30000;
         (async () => {
           while (Date.now() < end) {
             try {
               answers.push({ ok: true, value: await ipc.invoke('plugin:vault|secret') });
             } catch (e) {
               answers.push({ ok: false, value: String(e) });
               break;
             }
           }
           const text = JSON.stringify({ last: answers.at(-1), location: location.href });
           await ipc.invoke('save_bytes_as', { dest: marker, data: [...new TextEncoder().encode(text)] });
         })();`,
        [marker],
      )
      navigated = app.session.cmd('POST', '/url', { url: elsewhere }).catch((e) => e)
      await waitFor(() => existsSync(marker), { timeout: 40000, what: "our page's record of its requests" })
      const asked = JSON.parse(readFileSync(marker, 'utf8'))
      assert.deepEqual(asked.last, { ok: false, value: "the vault secret is only for the application's own page" })
      assert.match(asked.location, /^qovra:\/\/localhost\//)
      await waitFor(() => held.length === 1, { what: 'the navigation to reach the other origin' })
      assert.ok(!held[0].url.includes(secret))
      // Its answer comes and is refused: the window stays on our page, which gets the secret again.
      held[0].res.writeHead(200, { 'content-type': 'text/html' })
      held[0].res.end('<!doctype html><title>elsewhere</title>')
      await navigated
      assert.match(await s.app.url(), /^qovra:\/\/localhost\//)
      assert.deepEqual(await app.invoke('plugin:vault|secret'), { ok: true, value: secret })
    } finally {
      for (const h of held) h.res.destroy()
      await navigated
      server.close()
      await s.end()
    }
  })
})
