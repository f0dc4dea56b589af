import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { KEY_MODE_LABELS, getKeyMode, isOfficialMode, onKeyModeChange, setKeyMode } from './keyMode'
import { forgetMasterKeyForTests, hasKey, maskKey, readKey, saveKey } from './keyVault'
import { isAiReady } from './readiness'

/** A fresh page on a fresh profile: empty storage, empty browser database, no key in memory. */
function freshProfile() {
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

  it.each(corruptions)('an entry with %s reads as empty while hasKey stays true', async (_, corrupt) => {
    await saveKey('key_qwen', 'sk-original-secret')
    await corrupt()
    expect(await readKey('key_qwen')).toBe('')
    expect(await maskKey('key_qwen')).toBe('')
    expect(hasKey('key_qwen')).toBe(true)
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
