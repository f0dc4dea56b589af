import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { KEY_MODE_LABELS, getKeyMode, isOfficialMode, onKeyModeChange, setKeyMode } from './keyMode'
import {
  forgetMasterKeyForTests,
  hasKey,
  keyState,
  knownKeyState,
  maskKey,
  readKey,
  saveKey,
  vaultProtection,
} from './keyVault'
import { checkAiReady, isAiReady } from './readiness'

/** A fresh page on a fresh profile: empty storage, empty browser database, no key in memory. */
function freshProfile() {
  delete (window as any).__QV_IPC__
  localStorage.clear()
  globalThis.indexedDB = new IDBFactory()
  forgetMasterKeyForTests()
}

/** A reload of the same profile: the key in memory is gone, storage and database stay. */
const reload = () => forgetMasterKeyForTests()

beforeEach(freshProfile)
afterEach(() => vi.restoreAllMocks())

describe('key mode', () => {
  it.each([
    [null, 'cyok'],
    ['official', 'official'],
    ['cyok', 'cyok'],
    ['OFFICIAL', 'cyok'],
    [' official', 'cyok'],
    ['', 'cyok'],
  ])('stored %j reads as %s', (stored, mode) => {
    if (stored !== null) localStorage.setItem('vt_key_mode', stored)
    expect(getKeyMode()).toBe(mode)
    expect(isOfficialMode()).toBe(mode === 'official')
  })

  it.each([
    ['official', 'official'],
    ['cyok', 'cyok'],
    ['proxy', 'cyok'],
    ['', 'cyok'],
  ])('setKeyMode(%j) stores %s and tells every listener until it unsubscribes', (asked, stored) => {
    const seen = vi.fn()
    const off = onKeyModeChange(seen)
    setKeyMode(asked)
    expect(localStorage.getItem('vt_key_mode')).toBe(stored)
    expect(seen).toHaveBeenCalledTimes(1)
    off()
    setKeyMode(asked)
    expect(seen).toHaveBeenCalledTimes(1)
  })

  it('labels both modes', () => {
    expect(KEY_MODE_LABELS).toEqual({ official: '官方Key · 代理模式', cyok: '自己的Key · CYOK模式' })
  })

  it('a page is ready in the official mode or with a stored provider key', async () => {
    expect(isAiReady()).toBe(false)
    setKeyMode('official')
    expect(isAiReady()).toBe(true)
    setKeyMode('cyok')
    await saveKey('key_qwen', 'sk-1234567890')
    expect(isAiReady()).toBe(true)
  })
})

describe('key vault', () => {
  it('round-trips a secret across a reload, with a fresh vector per save', async () => {
    await saveKey('key_qwen', 'sk-秘密-🔑-value')
    const first = JSON.parse(localStorage.getItem('vt_sec_key_qwen')!)
    await saveKey('key_qwen', 'sk-秘密-🔑-value')
    const second = JSON.parse(localStorage.getItem('vt_sec_key_qwen')!)
    expect(atob(first.iv)).toHaveLength(12)
    expect(first.iv).not.toBe(second.iv)
    expect(first.ct).not.toBe(second.ct)
    reload()
    expect(await readKey('key_qwen')).toBe('sk-秘密-🔑-value')
    localStorage.setItem('vt_sec_key_qwen', JSON.stringify(first))
    expect(await readKey('key_qwen')).toBe('sk-秘密-🔑-value')
  })

  it('an empty save leaves the stored secret untouched; absent names read as empty', async () => {
    await saveKey('key_qwen', 'sk-keep-me-please')
    const before = localStorage.getItem('vt_sec_key_qwen')
    await saveKey('key_qwen', '')
    expect(localStorage.getItem('vt_sec_key_qwen')).toBe(before)
    expect(await readKey('aliyun_ak')).toBe('')
    expect(hasKey('aliyun_ak')).toBe(false)
  })

  const corruptions: Array<[string, () => Promise<void> | void]> = [
    ['not JSON', () => localStorage.setItem('vt_sec_key_qwen', '{oops')],
    ['bad Base64', () => localStorage.setItem('vt_sec_key_qwen', JSON.stringify({ iv: '@@@', ct: '!!!' }))],
    ['fields missing', () => localStorage.setItem('vt_sec_key_qwen', JSON.stringify({ iv: 'AAAA' }))],
    [
      'tampered ciphertext',
      () => {
        const e = JSON.parse(localStorage.getItem('vt_sec_key_qwen')!)
        const bytes = atob(e.ct)
        e.ct = btoa(String.fromCharCode(bytes.charCodeAt(0) ^ 1) + bytes.slice(1))
        localStorage.setItem('vt_sec_key_qwen', JSON.stringify(e))
      },
    ],
    [
      'encrypted under another master key (browser database cleared)',
      () => {
        globalThis.indexedDB = new IDBFactory()
        reload()
      },
    ],
  ]

  it.each(corruptions)('an entry with %s reads as empty while hasKey stays true; it counts as unreadable, not ready', async (_, corrupt) => {
    await saveKey('key_qwen', 'sk-original-secret')
    await corrupt()
    expect(await readKey('key_qwen')).toBe('')
    expect(await maskKey('key_qwen')).toBe('')
    expect(hasKey('key_qwen')).toBe(true)
    expect(await keyState('key_qwen')).toBe('unreadable')
    expect(isAiReady()).toBe(false)
    // Saving the key again makes it usable at once.
    await saveKey('key_qwen', 'sk-entered-again')
    expect(knownKeyState('key_qwen')).toBe('ready')
    expect(await keyState('key_qwen')).toBe('ready')
  })

  it.each([
    ['', ''],
    ['abcdef', '****'],
    ['abcdefgh', '****'],
    ['abcdefghi', 'abcd****fghi'],
    ['sk-1234567890', 'sk-1****7890'],
    ['🔑🔑🔑🔑-middle-🔒🔒🔒🔒', '🔑🔑🔑🔑****🔒🔒🔒🔒'],
  ])('masks %j as %j', async (secret, masked) => {
    await saveKey('key_qwen', secret)
    expect(await maskKey('key_qwen')).toBe(masked)
  })

  it('concurrent first uses share one load: one master key is made and stored', async () => {
    const generate = vi.spyOn(crypto.subtle, 'generateKey')
    await Promise.all([saveKey('key_qwen', 'sk-aaaaaaaaaaa'), saveKey('aliyun_ak', 'ak-bbbbbbbbbbb'), readKey('aliyun_sk')])
    expect(generate).toHaveBeenCalledTimes(1)
    reload()
    expect(await readKey('key_qwen')).toBe('sk-aaaaaaaaaaa')
    expect(await readKey('aliyun_ak')).toBe('ak-bbbbbbbbbbb')
    expect(generate).toHaveBeenCalledTimes(1)
  })

  it('a failed load is not kept: the next call tries again and succeeds', async () => {
    const open = vi.spyOn(indexedDB, 'open').mockImplementationOnce(() => {
      throw new Error('database unavailable')
    })
    const both = await Promise.allSettled([saveKey('key_qwen', 'sk-first-try-1'), saveKey('aliyun_ak', 'ak-first-try')])
    expect(both.map((r) => r.status)).toEqual(['rejected', 'rejected'])
    expect((both[0] as PromiseRejectedResult).reason.message).toBe('database unavailable')
    expect(localStorage.getItem('vt_sec_key_qwen')).toBeNull()
    await saveKey('key_qwen', 'sk-second-try')
    expect(open).toHaveBeenCalledTimes(2)
    reload()
    expect(await readKey('key_qwen')).toBe('sk-second-try')
  })

  it('two pages loading at once keep a single master key', async () => {
    const pageA = saveKey('key_qwen', 'sk-from-page-a')
    reload() // the second page starts its own load while the first one's is still running
    const pageB = saveKey('aliyun_ak', 'ak-from-page-b')
    await Promise.all([pageA, pageB])
    reload()
    expect(await readKey('key_qwen')).toBe('sk-from-page-a')
    expect(await readKey('aliyun_ak')).toBe('ak-from-page-b')
  })
})

describe('key vault with the desktop secret store', () => {
  const STORE_A = 'c2VjcmV0LWZyb20tdGhlLWtleXJpbmctQUFBQUFBQUE='
  const STORE_B = 'YW5vdGhlci1zZWNyZXQtaW4tdGhlLWtleXJpbmctQkI='

  /**
   * The shell's bridge as the page sees it on the next load: `secret` is what the secret store
   * answers (null: no store), a function makes the request fail.
   */
  function shellWith(secret: string | null | (() => never)) {
    const asked = vi.fn()
    ;(window as any).__QV_IPC__ = {
      invoke(cmd: string) {
        if (cmd !== 'plugin:vault|secret') return Promise.reject(`Command ${cmd} not found`)
        asked()
        return typeof secret === 'function' ? Promise.reject('secret store failed') : Promise.resolve(secret)
      },
      on() {},
      off() {},
    }
    forgetMasterKeyForTests()
    return asked
  }

  /** Every record of the vault's browser database, by key. */
  async function databaseRecords(): Promise<Record<string, unknown>> {
    const db = await new Promise<IDBDatabase>((resolve, reject) => {
      const req = indexedDB.open('vt_secure', 1)
      req.onsuccess = () => resolve(req.result)
      req.onerror = () => reject(req.error)
    })
    const store = db.transaction('meta', 'readonly').objectStore('meta')
    const [keys, values] = await Promise.all(
      [store.getAllKeys(), store.getAll()].map(
        (req) => new Promise<unknown[]>((resolve) => (req.onsuccess = () => resolve(req.result as unknown[]))),
      ),
    )
    db.close()
    return Object.fromEntries(keys.map((k, i) => [String(k), values[i]]))
  }

  it('derives the master key from the store: the database holds no key, and the store is asked once per page', async () => {
    const asked = shellWith(STORE_A)
    await Promise.all([saveKey('key_qwen', 'sk-kept-by-the-keyring'), saveKey('aliyun_ak', 'ak-kept-too'), readKey('aliyun_sk')])
    expect(asked).toHaveBeenCalledTimes(1)
    expect(await vaultProtection()).toBe('keyring')
    const records = await databaseRecords()
    expect(Object.keys(records)).toEqual(['keyring'])
    expect(records.keyring).toEqual({ salt: expect.any(String), check: { iv: expect.any(String), ct: expect.any(String) } })
    expect(Object.values(records).some((v) => v instanceof CryptoKey)).toBe(false)

    shellWith(STORE_A)
    expect(await readKey('key_qwen')).toBe('sk-kept-by-the-keyring')
    expect(await maskKey('aliyun_ak')).toBe('ak-k****-too')
  })

  it.each([
    ['another secret in the store (another keyring, or its item was replaced)', STORE_B],
    ['no secret store', null],
    ['a failing secret store', () => { throw new Error('unreachable') }],
  ] as Array<[string, string | null | (() => never)]>)(
    'with %s, the keyring-sealed entries cannot be read but saving keeps working; they open again when the first store is back',
    async (_, next) => {
      shellWith(STORE_A)
      await saveKey('key_qwen', 'sk-sealed-under-a')
      const sealed = (await databaseRecords()).keyring
      shellWith(next)
      expect(await readKey('key_qwen')).toBe('')
      expect(hasKey('key_qwen')).toBe(true)
      expect(await vaultProtection()).toBe(next === STORE_B ? 'keyring' : 'browser')
      await saveKey('aliyun_ak', 'ak-saved-meanwhile')
      shellWith(next)
      expect(await readKey('aliyun_ak')).toBe('ak-saved-meanwhile')
      expect((await databaseRecords()).keyring).toEqual(sealed)

      shellWith(STORE_A)
      expect(await readKey('key_qwen')).toBe('sk-sealed-under-a')
      // Saved without a store: sealed again under the store now. Under another store's secret: it
      // opens with that one only.
      expect(await readKey('aliyun_ak')).toBe(next === STORE_B ? '' : 'ak-saved-meanwhile')
      if (next === STORE_B) {
        shellWith(STORE_B)
        expect(await readKey('aliyun_ak')).toBe('ak-saved-meanwhile')
      }
    },
  )

  it('a start under another store reads nothing and changes no record; the panel states and readiness say unreadable', async () => {
    localStorage.setItem('vt_key_mode', 'cyok')
    shellWith(STORE_A)
    await saveKey('key_qwen', 'sk-sealed-under-a-1234')
    await saveKey('aliyun_sk', 'sk-cloud-under-a')
    const before = await databaseRecords()
    const entries = [localStorage.getItem('vt_sec_key_qwen'), localStorage.getItem('vt_sec_aliyun_sk')]
    expect(await checkAiReady()).toBe(true)

    for (let start = 0; start < 2; start++) {
      shellWith(STORE_B)
      expect(knownKeyState('key_qwen')).toBe('ready') // nothing known before a read
      expect(await checkAiReady()).toBe(false)
      expect(isAiReady()).toBe(false)
      expect(knownKeyState('key_qwen')).toBe('unreadable')
      expect(await keyState('aliyun_sk')).toBe('unreadable')
      expect(await keyState('aliyun_ak')).toBe('absent')
      expect(await maskKey('key_qwen')).toBe('')
    }
    expect(await databaseRecords()).toEqual(before)
    expect([localStorage.getItem('vt_sec_key_qwen'), localStorage.getItem('vt_sec_aliyun_sk')]).toEqual(entries)

    shellWith(STORE_A)
    expect(await checkAiReady()).toBe(true)
    expect(await keyState('key_qwen')).toBe('ready')
    expect(await maskKey('key_qwen')).toBe('sk-s****1234')
    expect(await readKey('aliyun_sk')).toBe('sk-cloud-under-a')
  })

  it('a key entered again under another store replaces only that entry: the first record stays, the others still open with it', async () => {
    shellWith(STORE_A)
    await saveKey('key_qwen', 'sk-first-under-a')
    await saveKey('aliyun_ak', 'ak-first-under-a')
    const first = (await databaseRecords()).keyring

    shellWith(STORE_B)
    expect(await keyState('key_qwen')).toBe('unreadable')
    await saveKey('key_qwen', 'sk-entered-under-b')
    expect(await keyState('key_qwen')).toBe('ready')
    const records = await databaseRecords()
    expect(records.keyring).toEqual(first)
    expect(Object.keys(records)).toEqual(['keyring', expect.stringMatching(/^keyring:/)])

    shellWith(STORE_B)
    expect(await readKey('key_qwen')).toBe('sk-entered-under-b')
    expect(await keyState('aliyun_ak')).toBe('unreadable')
    await saveKey('aliyun_sk', 'sk-second-under-b')
    expect(Object.keys(await databaseRecords())).toHaveLength(2) // B's record is found again, not made anew

    shellWith(STORE_A)
    expect(await readKey('aliyun_ak')).toBe('ak-first-under-a')
    expect(await keyState('key_qwen')).toBe('unreadable') // replaced under B, by the user's choice
    shellWith(STORE_B)
    expect(await readKey('key_qwen')).toBe('sk-entered-under-b')
    expect(await readKey('aliyun_sk')).toBe('sk-second-under-b')
  })

  it('two pages making the store record at once keep a single one', async () => {
    shellWith(STORE_A)
    const pageA = saveKey('key_qwen', 'sk-from-page-a')
    shellWith(STORE_A) // the second page starts its own load while the first one's is still running
    const pageB = saveKey('aliyun_ak', 'ak-from-page-b')
    await Promise.all([pageA, pageB])
    shellWith(STORE_A)
    expect(await readKey('key_qwen')).toBe('sk-from-page-a')
    expect(await readKey('aliyun_ak')).toBe('ak-from-page-b')
  })

  it('keys saved without a store are sealed again under the store once, and the browser-only key is dropped', async () => {
    shellWith(null)
    await saveKey('key_qwen', 'sk-saved-before-the-keyring')
    await saveKey('aliyun_sk', 'sk-second-old-secret')
    expect(await vaultProtection()).toBe('browser')
    const before = localStorage.getItem('vt_sec_key_qwen')
    expect((await databaseRecords()).master_key).toBeInstanceOf(CryptoKey)

    shellWith(STORE_A)
    expect(await readKey('key_qwen')).toBe('sk-saved-before-the-keyring')
    expect(await readKey('aliyun_sk')).toBe('sk-second-old-secret')
    expect(localStorage.getItem('vt_sec_key_qwen')).not.toBe(before)
    expect(Object.keys(await databaseRecords())).toEqual(['keyring'])

    // Only the store's secret opens them now.
    shellWith(null)
    expect(await readKey('key_qwen')).toBe('')
    shellWith(STORE_A)
    expect(await readKey('key_qwen')).toBe('sk-saved-before-the-keyring')
  })

  it('a store that is away for one start: both the older sealed key and the one saved meanwhile read back after', async () => {
    shellWith(STORE_A)
    await saveKey('key_qwen', 'sk-sealed-first')
    shellWith(null)
    await saveKey('aliyun_ak', 'ak-saved-while-away')
    shellWith(STORE_A)
    expect(await readKey('key_qwen')).toBe('sk-sealed-first')
    expect(await readKey('aliyun_ak')).toBe('ak-saved-while-away')
    expect(Object.keys(await databaseRecords())).toEqual(['keyring'])
  })
})
