// Saved keys and a change of keyring, in the running program. A key is saved while one keyring
// daemon (A) serves the Secret Service on this test's session bus; the next start finds another,
// unlocked one (B) there instead, which answers with a secret of its own; the start after that finds
// A again. The start under B must change nothing that sealed the key, say in the model-keys panel
// and on a generation page that the key cannot be opened with this keyring, and the key must open
// again under A.
import assert from 'node:assert/strict'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, makeHome, startApp, startingTestBound, waitFor } from '../e2e/harness.mjs'
import { startFakeBackend } from '../../web/test/fake-backend/server.mjs'
import { startKeyring, storeRunning } from './keyring.mjs'
import { click, messageShown, openAt, shown, type } from './page.mjs'

const USER = { username: 'swapper', password: 'pw-swap-1' }
const KEY = 'sk-swap-under-a-5e71c09d3b'
const MASKED = `已配置 ${KEY.slice(0, 4)}****${KEY.slice(-4)}`
const SEALED_NOTICE =
  '已保存的 Key 无法用本机当前的系统密钥环解开（可能换了密钥环或桌面账户，或密钥环未启动），原来的 Key 仍保留着。' +
  '换回原来的密钥环后重新打开应用即可恢复；也可以在下方重新填写，新填的 Key 会替换原来的。'

describe('saved keys and a change of keyring', () => {
  const home = makeHome('qv-keyswap-')
  let app
  let backend
  let keyring

  before(async () => {
    backend = await startFakeBackend({ users: [USER] })
    assert.equal(await storeRunning(), false, 'this test needs a session bus without a Secret Service')
  }, START_BOUND)

  after(async () => {
    await app?.stop({ keepHome: true })
    await keyring?.stop()
    await backend?.close()
    home.cleanup()
  })

  const storage = () => ({ vt_api_base: backend.url, vt_token: backend.issueToken(USER.username), vt_key_mode: 'cyok' })

  /** A start of the program with the keyring of `name` on the bus, on the model-keys panel. */
  async function startUnder(name) {
    keyring = await startKeyring(path.join(home.root, `keyring-${name}`))
    app = await startApp({ home })
    await openAt(app, '/home', storage())
    await click(app, '.app-shell__mode')
    await shown(app, '.settings-dialog [data-pane="model"] .keys-panel')
  }

  async function stopAll() {
    await app.stop({ keepHome: true })
    app = undefined
    await keyring.stop()
    keyring = undefined
  }

  /** The vault's browser-database records, by key (a non-extractable key as its kind only). */
  const vaultRecords = () =>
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

  const storedEntry = () => app.execute('return localStorage.getItem("vt_sec_key_qwen")')
  const panelTexts = () =>
    app.execute(`const t = (css) => document.querySelector(css)?.textContent.trim() ?? null;
      return {
        sealed: t('.keys-panel [data-note="vault-sealed"]'),
        configured: t('[data-provider="qwen"] .keys-panel__configured'),
        unreadable: t('[data-provider="qwen"] .keys-panel__unreadable'),
      };`)

  /** Opens the text-to-video page, with its mode bar. */
  async function openGenerationPage() {
    await openAt(app, '/text-to-video', storage())
    await shown(app, '[data-gen-form]')
    await shown(app, '.key-mode-bar__key')
  }

  /** The page's mode-bar key status and its not-ready line (null when absent). */
  const pageTexts = () =>
    app.execute(`return {
      bar: document.querySelector('.key-mode-bar__key')?.textContent.trim() ?? null,
      line: document.querySelector('.not-ready-line')?.textContent.trim() ?? null,
    }`)

  test('a start under another keyring changes nothing that sealed the key, says so, and the key opens again under the first', startingTestBound(3), async () => {
    await startUnder('a')
    await type(app, 'input[data-field="key-qwen"]', KEY)
    await click(app, '[data-action="save-keys"]')
    await messageShown(app, '已本地加密保存（Key 只存在你电脑上，不上传服务器）')
    await waitFor(async () => (await panelTexts()).configured === MASKED, { what: 'the saved key, read back and masked' })
    const records = await vaultRecords()
    assert.deepEqual(records.map(([k]) => k), ['keyring'])
    const entry = await storedEntry()
    const secretA = await keyring.secret()
    await stopAll()

    await startUnder('b')
    await waitFor(async () => (await panelTexts()).sealed === SEALED_NOTICE, { what: 'the notice that the saved key does not open here' })
    assert.deepEqual(await panelTexts(), { sealed: SEALED_NOTICE, configured: null, unreadable: '已保存，但无法解开' })
    assert.notEqual(await keyring.secret(), secretA, 'the second keyring answers with a secret of its own')
    assert.equal(
      await app.execute('return document.querySelector(\'input[data-field="key-qwen"]\').placeholder'),
      '重新填写 阿里百炼 的 API Key（替换无法解开的那个）',
    )
    // The generation page agrees with the panel, once it has tried the key.
    await openGenerationPage()
    await waitFor(async () => (await pageTexts()).line !== null, { what: 'the not-ready line' })
    const page = await pageTexts()
    assert.equal(page.bar, '已保存的百炼 Key 无法解开')
    assert.match(page.line, /^已保存的阿里百炼 Key 无法用当前的系统密钥环解开，去「设置 · 模型设置」填写/)
    assert.deepEqual(await vaultRecords(), records, 'the record that sealed the key is kept as it was')
    assert.equal(await storedEntry(), entry)
    await stopAll()

    await startUnder('a')
    await waitFor(async () => (await panelTexts()).configured === MASKED, { what: 'the key opened again under the first keyring' })
    assert.deepEqual(await panelTexts(), { sealed: null, configured: MASKED, unreadable: null })
    // The panel's mask shows the key opens in this start; the page reads it the same way.
    await openGenerationPage()
    assert.deepEqual(await pageTexts(), { bar: '已配置百炼 Key', line: null })
    assert.deepEqual(await vaultRecords(), records)
  })
})
