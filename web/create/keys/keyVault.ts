// The local key vault: the user's provider keys, encrypted with AES-GCM under a master key that
// cannot be exported and lives in this webview profile's browser database (`vt_secure`). Each
// secret is kept in local storage as `vt_sec_<name>` = {"iv": <Base64>, "ct": <Base64>}.

const DB_NAME = 'vt_secure'
const DB_VERSION = 1
const STORE = 'meta'
const MASTER_KEY_ID = 'master_key'
const ENTRY_PREFIX = 'vt_sec_'
const IV_BYTES = 12

/** Names of the secrets in use. */
export const SecretNames = {
  qwen: 'key_qwen',
  aliyunAk: 'aliyun_ak',
  aliyunSk: 'aliyun_sk',
} as const

export function entryKey(name: string): string {
  return ENTRY_PREFIX + name
}

// ---- master key ----------------------------------------------------------------------------------

let masterKey: CryptoKey | null = null
let pendingLoad: Promise<CryptoKey> | null = null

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

function readStored(db: IDBDatabase): Promise<CryptoKey | undefined> {
  return request(db.transaction(STORE, 'readonly').objectStore(STORE).get(MASTER_KEY_ID)) as Promise<
    CryptoKey | undefined
  >
}

/** Stores a new key unless one is there already (`add` refuses to replace); answers the kept key. */
async function storeNew(db: IDBDatabase, key: CryptoKey): Promise<CryptoKey> {
  try {
    const tx = db.transaction(STORE, 'readwrite')
    await request(tx.objectStore(STORE).add(key, MASTER_KEY_ID))
    await new Promise<void>((resolve, reject) => {
      tx.oncomplete = () => resolve()
      tx.onerror = () => reject(tx.error ?? new Error('IndexedDB write failed'))
      tx.onabort = () => reject(tx.error ?? new Error('IndexedDB write aborted'))
    })
    return key
  } catch (e) {
    // Another window made one first: use that one, so every secret is under a single key.
    const existing = await readStored(db).catch(() => undefined)
    if (existing) return existing
    throw e
  }
}

async function loadMasterKey(): Promise<CryptoKey> {
  const db = await openDb()
  try {
    const stored = await readStored(db)
    if (stored) return stored
    const fresh = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
    return await storeNew(db, fresh)
  } finally {
    db.close()
  }
}

/**
 * The master key: from memory, else one shared load (reading it, or making and storing it when
 * absent). A failed load is not kept: the next call tries again.
 */
export function getMasterKey(): Promise<CryptoKey> {
  if (masterKey) return Promise.resolve(masterKey)
  if (!pendingLoad) {
    pendingLoad = loadMasterKey().then(
      (key) => {
        masterKey = key
        pendingLoad = null
        return key
      },
      (e) => {
        pendingLoad = null
        throw e
      },
    )
  }
  return pendingLoad
}

/** Forgets the in-memory master key (tests: a fresh page). */
export function forgetMasterKeyForTests(): void {
  masterKey = null
  pendingLoad = null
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

interface Entry {
  iv: string
  ct: string
}

/** Encrypts and stores a secret; an empty value leaves the stored one as it is. */
export async function saveKey(name: string, value: string): Promise<void> {
  if (!value) return
  const key = await getMasterKey()
  const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES))
  const ct = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, new TextEncoder().encode(value)))
  const entry: Entry = { iv: toBase64(iv), ct: toBase64(ct) }
  localStorage.setItem(entryKey(name), JSON.stringify(entry))
}

/** The plain secret, or "" when it is absent or cannot be read, parsed or decrypted. Never fails. */
export async function readKey(name: string): Promise<string> {
  try {
    const text = localStorage.getItem(entryKey(name))
    if (!text) return ''
    const entry = JSON.parse(text) as Partial<Entry>
    if (typeof entry?.iv !== 'string' || typeof entry?.ct !== 'string') return ''
    const key = await getMasterKey()
    const plain = await crypto.subtle.decrypt(
      { name: 'AES-GCM', iv: fromBase64(entry.iv) },
      key,
      fromBase64(entry.ct),
    )
    return new TextDecoder('utf-8', { fatal: true }).decode(plain)
  } catch {
    return ''
  }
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
