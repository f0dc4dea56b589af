// The key vault in page tests: a browser database of its own per test and a secret store whose
// secret a test chooses (or none), so a key can be saved under one keyring and the page opened
// under another. Use with `vi.mock('@/shell/native', () => import('@/test/native-fake'))`.
import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { beforeEach } from 'vitest'
import { native } from '@/test/native-fake'
import { forgetMasterKeyForTests } from '@/create/keys/keyVault'

export const KEYRING_A = 'c2VjcmV0LWZyb20tdGhlLWtleXJpbmctQUFBQUFBQUE='
export const KEYRING_B = 'YW5vdGhlci1zZWNyZXQtaW4tdGhlLWtleXJpbmctQkI='

/**
 * A start of the app with this secret store (null: none): the vault's key in memory is forgotten,
 * the browser database and local storage stay. Call after the native fake was reset.
 */
export function startWithKeyring(secret: string | null): void {
  if (secret === null) delete native.commands['plugin:vault|secret']
  else native.commands['plugin:vault|secret'] = () => secret
  forgetMasterKeyForTests()
}

/** Every test starts on an empty browser database with no vault key in memory. */
export function useFreshVault(): void {
  beforeEach(() => {
    globalThis.indexedDB = new IDBFactory()
    forgetMasterKeyForTests()
  })
}
