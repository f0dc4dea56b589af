// The local key vault: the user's provider keys, encrypted with AES-GCM under a master key, each
// kept in local storage as `vt_sec_<name>` = {"iv": <Base64>, "ct": <Base64>}.
//
// Where the desktop has a secret store, the shell hands this page a secret kept there and the master
// key is derived from it (HKDF-SHA-256 with a random salt); the browser database (`vt_secure`) then
// holds only the salt and a check value, so the files of the data folder alone decrypt nothing.
// Without a secret store the master key is a non-extractable key stored in the browser database
// itself, readable only through this webview profile. Keys saved that way are sealed again under
// the store's key, once, as soon as a secret store answers.
//
// A store that answers with another secret (another keyring, another desktop account) never
// replaces the record of the first one: keys sealed under it stay as they are and open again when
// that store is back. Keys saved meanwhile are sealed under a record of their own beside it.

import { vaultSecret } from '@/shell/native'

const DB_NAME = 'vt_secure'
const DB_VERSION = 1
const STORE = 'meta'
const MASTER_KEY_ID = 'master_key'
const KEYRING_ID = 'keyring'
/** Records made for another store's secret, beside the first one: this prefix and their salt. */
const OTHER_KEYRING_PREFIX = 'keyring:'
const ENTRY_PREFIX = 'vt_sec_'
const IV_BYTES = 12
const SALT_BYTES = 16
const KEY_INFO = 'vt_secure master key'
const CHECK_TEXT = 'vt_secure check'

/** Names of the secrets in use. */
export const SecretNames = {
  qwen: 'key_qwen',
  aliyunAk: 'aliyun_ak',
  aliyunSk: 'aliyun_sk',
} as const

export function entryKey(name: string): string {
  return ENTRY_PREFIX + name
}

/** Where the master key comes from: the desktop's secret store, or this profile's browser database only. */
export type VaultProtection = 'keyring' | 'browser'

interface Entry {
  iv: string
  ct: string
}

/** The browser database's record in the keyring mode: what derives and checks the master key. */
interface KeyringRecord {
  salt: string
  check: Entry
}

// ---- master key ----------------------------------------------------------------------------------

interface Loaded {
  /** Every key this page can open entries with (one, unless two windows once made a record each). */
  keys: CryptoKey[]
  /** The key new entries are sealed under; a record made for this store is written first. */
  seal: () => Promise<CryptoKey>
  protection: VaultProtection
}

let masterKey: Loaded | null = null
let pendingLoad: Promise<Loaded> | null = null

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result)
    req.onerror = () => reject(req.error ?? new Error('IndexedDB request failed'))
  })
}

function openDb(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    let req: IDBOpenDBRequest
    try {
      req = indexedDB.open(DB_NAME, DB_VERSION)
    } catch (e) {
      reject(e)
      return
    }
    req.onupgradeneeded = () => {
      const db = req.result
      if (!db.objectStoreNames.contains(STORE)) db.createObjectStore(STORE)
    }
    req.onsuccess = () => resolve(req.result)
    req.onerror = () => reject(req.error ?? new Error('IndexedDB open failed'))
    req.onblocked = () => reject(new Error('IndexedDB open blocked'))
  })
}

function readRecord(db: IDBDatabase, id: string): Promise<unknown> {
  return request(db.transaction(STORE, 'readonly').objectStore(STORE).get(id))
}

/** Writes one record: `add` refuses to replace an existing one, `put` replaces it. */
async function writeRecord(db: IDBDatabase, id: string, value: unknown, how: 'add' | 'put' | 'delete'): Promise<void> {
  const tx = db.transaction(STORE, 'readwrite')
  const store = tx.objectStore(STORE)
  const done = new Promise<void>((resolve, reject) => {
    tx.oncomplete = () => resolve()
    tx.onerror = () => reject(tx.error ?? new Error('IndexedDB write failed'))
    tx.onabort = () => reject(tx.error ?? new Error('IndexedDB write aborted'))
  })
  done.catch(() => {}) // reported through the awaits below
  if (how === 'delete') await request(store.delete(id))
  else await request(how === 'add' ? store.add(value, id) : store.put(value, id))
  await done
}

/** Stores a new key unless one is there already; answers the kept key. */
async function storeNew(db: IDBDatabase, key: CryptoKey): Promise<CryptoKey> {
  try {
    await writeRecord(db, MASTER_KEY_ID, key, 'add')
    return key
  } catch (e) {
    // Another window made one first: use that one, so every secret is under a single key.
    const existing = (await readRecord(db, MASTER_KEY_ID).catch(() => undefined)) as CryptoKey | undefined
    if (existing) return existing
    throw e
  }
}

/** The master key kept in the browser database itself (no secret store). */
async function browserKey(db: IDBDatabase): Promise<CryptoKey> {
  const stored = (await readRecord(db, MASTER_KEY_ID)) as CryptoKey | undefined
  if (stored) return stored
  const fresh = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  return await storeNew(db, fresh)
}

async function encryptText(key: CryptoKey, text: string): Promise<Entry> {
  const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES))
  const ct = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, new TextEncoder().encode(text)))
  return { iv: toBase64(iv), ct: toBase64(ct) }
}

/** Decrypts an entry; fails on anything malformed or sealed under another key. */
async function decryptEntry(key: CryptoKey, entry: unknown): Promise<string> {
  const e = entry as Partial<Entry> | null
  if (typeof e?.iv !== 'string' || typeof e?.ct !== 'string') throw new Error('malformed entry')
  const plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: fromBase64(e.iv) }, key, fromBase64(e.ct))
  return new TextDecoder('utf-8', { fatal: true }).decode(plain)
}

function deriveKey(secret: CryptoKey, salt: Uint8Array<ArrayBuffer>): Promise<CryptoKey> {
  return crypto.subtle.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt, info: new TextEncoder().encode(KEY_INFO) },
    secret,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  )
}

/** The derived key when `record` is a keyring record made with this secret; else null. */
async function openRecord(secret: CryptoKey, record: unknown): Promise<CryptoKey | null> {
  const r = record as Partial<KeyringRecord> | null | undefined
  if (typeof r?.salt !== 'string') return null
  try {
    const key = await deriveKey(secret, fromBase64(r.salt))
    return (await decryptEntry(key, r.check)) === CHECK_TEXT ? key : null
  } catch {
    return null
  }
}

async function newRecord(secret: CryptoKey): Promise<{ key: CryptoKey; record: KeyringRecord }> {
  const salt = crypto.getRandomValues(new Uint8Array(SALT_BYTES))
  const key = await deriveKey(secret, salt)
  return { key, record: { salt: toBase64(salt), check: await encryptText(key, CHECK_TEXT) } }
}

/** The keyring records of the database: the first store's, then those made for other secrets. */
async function keyringRecords(db: IDBDatabase): Promise<Array<[string, unknown]>> {
  const store = db.transaction(STORE, 'readonly').objectStore(STORE)
  const [ids, values] = await Promise.all([request(store.getAllKeys()), request(store.getAll())])
  const out: Array<[string, unknown]> = []
  ids.forEach((id, i) => {
    if (id === KEYRING_ID || (typeof id === 'string' && id.startsWith(OTHER_KEYRING_PREFIX))) out.push([id, values[i]])
  })
  return out.sort(([a], [b]) => (a === KEYRING_ID ? -1 : b === KEYRING_ID ? 1 : 0))
}

/** Runs `make` once; a failed run is not kept, so the next call tries again. */
function once<T>(make: () => Promise<T>): () => Promise<T> {
  let pending: Promise<T> | null = null
  return () => {
    if (!pending) {
      pending = make()
      pending.catch(() => (pending = null))
    }
    return pending
  }
}

/** The master key(s) derived from the secret store's secret. */
async function keyringKeys(db: IDBDatabase, secretText: string): Promise<Omit<Loaded, 'protection'>> {
  const secret = await crypto.subtle.importKey('raw', new TextEncoder().encode(secretText), 'HKDF', false, [
    'deriveKey',
  ])
  const records = await keyringRecords(db)
  const keys: CryptoKey[] = []
  for (const [, record] of records) {
    const key = await openRecord(secret, record)
    if (key) keys.push(key)
  }
  if (keys.length) return { keys, seal: async () => keys[0] }
  const made = await newRecord(secret)
  if (!records.some(([id]) => id === KEYRING_ID)) {
    try {
      await writeRecord(db, KEYRING_ID, made.record, 'add')
      return { keys: [made.key], seal: async () => made.key }
    } catch (e) {
      // Another window made one first: use that one.
      const theirs = await openRecord(secret, await readRecord(db, KEYRING_ID).catch(() => undefined))
      if (theirs) return { keys: [theirs], seal: async () => theirs }
      throw e
    }
  }
  // The records there were made with another secret (another keyring answers now, or the store's
  // item was replaced). They stay: what they sealed opens again when that store is back. This
  // store's own record is written beside them once something is sealed under it.
  const id = OTHER_KEYRING_PREFIX + made.record.salt
  return {
    keys: [made.key],
    seal: once(async () => {
      const db = await openDb()
      try {
        await writeRecord(db, id, made.record, 'add')
      } finally {
        db.close()
      }
      return made.key
    }),
  }
}

/**
 * Seals every entry that the browser-only key can read again under the store's key (from `seal`),
 * then drops that key, so nothing in the browser database decrypts a saved secret any more. Entries
 * it cannot read (sealed under a store's key, or unreadable) stay as they are.
 */
async function migrateFromBrowserKey(db: IDBDatabase, seal: () => Promise<CryptoKey>): Promise<void> {
  const legacy = (await readRecord(db, MASTER_KEY_ID)) as CryptoKey | undefined
  if (!legacy) return
  const names: string[] = []
  for (let i = 0; i < localStorage.length; i++) {
    const k = localStorage.key(i)
    if (k?.startsWith(ENTRY_PREFIX)) names.push(k)
  }
  for (const name of names) {
    let plain: string
    try {
      plain = await decryptEntry(legacy, JSON.parse(localStorage.getItem(name) ?? ''))
    } catch {
      continue
    }
    localStorage.setItem(name, JSON.stringify(await encryptText(await seal(), plain)))
  }
  await writeRecord(db, MASTER_KEY_ID, undefined, 'delete')
}

/** The secret store's secret through the shell; null outside the app or where no store answers. */
async function storeSecret(): Promise<string | null> {
  try {
    const secret = await vaultSecret()
    return typeof secret === 'string' && secret ? secret : null
  } catch {
    return null
  }
}

async function loadMasterKey(): Promise<Loaded> {
  const secret = await storeSecret()
  const db = await openDb()
  try {
    if (secret === null) {
      const key = await browserKey(db)
      return { keys: [key], seal: async () => key, protection: 'browser' }
    }
    const found = await keyringKeys(db, secret)
    await migrateFromBrowserKey(db, found.seal)
    return { ...found, protection: 'keyring' }
  } finally {
    db.close()
  }
}

function loaded(): Promise<Loaded> {
  if (masterKey) return Promise.resolve(masterKey)
  if (!pendingLoad) {
    pendingLoad = loadMasterKey().then(
      (result) => {
        masterKey = result
        pendingLoad = null
        return result
      },
      (e) => {
        pendingLoad = null
        throw e
      },
    )
  }
  return pendingLoad
}

/**
 * The master key new entries are sealed under: from memory, else one shared load (deriving it from
 * the secret store's secret, or reading or making the browser-only key). A failed load is not kept:
 * the next call tries again.
 */
export async function getMasterKey(): Promise<CryptoKey> {
  return await (await loaded()).seal()
}

/** Where this page's master key comes from (loads it when needed). */
export async function vaultProtection(): Promise<VaultProtection> {
  return (await loaded()).protection
}

/** Forgets the in-memory master key (tests: a fresh page). */
export function forgetMasterKeyForTests(): void {
  masterKey = null
  pendingLoad = null
  unreadable.clear()
}

// ---- Base64 --------------------------------------------------------------------------------------

function toBase64(bytes: Uint8Array): string {
  let s = ''
  for (let i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i])
  return btoa(s)
}

function fromBase64(text: string): Uint8Array<ArrayBuffer> {
  const s = atob(text)
  const out = new Uint8Array(new ArrayBuffer(s.length))
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i)
  return out
}

// ---- operations -----------------------------------------------------------------------------------

/** Encrypts and stores a secret; an empty value leaves the stored one as it is. */
export async function saveKey(name: string, value: string): Promise<void> {
  if (!value) return
  const key = await getMasterKey()
  localStorage.setItem(entryKey(name), JSON.stringify(await encryptText(key, value)))
}

/** Entries this page found it cannot open: name → the entry's text as it was then. */
const unreadable = new Map<string, string>()

/** The plain secret, or "" when it is absent or cannot be read, parsed or decrypted. Never fails. */
export async function readKey(name: string): Promise<string> {
  let text: string | null = null
  try {
    if (!localStorage.getItem(entryKey(name))) return ''
    // The entry is taken after the key: loading the key may seal it again (a first start with a
    // secret store).
    const { keys } = await loaded()
    text = localStorage.getItem(entryKey(name))
    const entry: unknown = JSON.parse(text ?? '')
    for (const key of keys) {
      try {
        const plain = await decryptEntry(key, entry)
        unreadable.delete(name)
        return plain
      } catch {
        /* sealed under another key, or malformed */
      }
    }
  } catch {
    /* no vault, or an entry that is not JSON */
  }
  // Remembered for the entry as it is, so that synchronous readers know it does not open here (a
  // vault that could not load at all counts too; a later read that succeeds clears it).
  try {
    text ??= localStorage.getItem(entryKey(name))
    if (text) unreadable.set(name, text)
  } catch {
    /* storage unavailable: nothing to remember */
  }
  return ''
}

/** What a stored secret is to this page: absent, readable, or there but not openable here. */
export type KeyState = 'absent' | 'ready' | 'unreadable'

/**
 * Reads the entry to tell whether it opens with this page's key: an entry sealed under another
 * secret store's secret, or a damaged one, is `unreadable`. Never fails.
 */
export async function keyState(name: string): Promise<KeyState> {
  if (!hasKey(name)) return 'absent'
  return (await readKey(name)) ? 'ready' : 'unreadable'
}

/**
 * The state of a secret as far as this page knows without reading it (synchronous): `unreadable`
 * only when an earlier `readKey` or `keyState` found the entry, as it is now, not openable.
 */
export function knownKeyState(name: string): KeyState {
  if (!hasKey(name)) return 'absent'
  try {
    return unreadable.get(name) === localStorage.getItem(entryKey(name)) ? 'unreadable' : 'ready'
  } catch {
    return 'unreadable'
  }
}

/** True when an entry exists and this page has not found it unreadable (see `knownKeyState`). */
export function hasUsableKey(name: string): boolean {
  return knownKeyState(name) === 'ready'
}

/** True when a non-empty entry exists (it is not decrypted). */
export function hasKey(name: string): boolean {
  try {
    return !!localStorage.getItem(entryKey(name))
  } catch {
    return false
  }
}

/** "" when nothing reads back; "****" for 8 characters or fewer; else first 4, "****", last 4. */
export async function maskKey(name: string): Promise<string> {
  const secret = await readKey(name)
  if (!secret) return ''
  const chars = Array.from(secret)
  if (chars.length <= 8) return '****'
  return `${chars.slice(0, 4).join('')}****${chars.slice(-4).join('')}`
}
