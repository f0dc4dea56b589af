// The start and stop of a test file's app session: the fake backend with the test user, then the
// program (tests/e2e/harness.mjs). In a describe block:
//   let app, fake
//   before(async () => ({ app, fake } = await startAppWithBackend(USER)))
//   after(() => stopAppAndBackend({ app, fake }))
// With the fake AI provider too: startAppWithFakes, and the same stop.
// Also the pages' save folder and the development copy of the companion service in a program's home.
import { copyFileSync, mkdirSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { startApp } from '../e2e/harness.mjs'
import { openAt } from './page.mjs'
import { startFakeBackend } from '../../web/test/fake-backend/server.mjs'
import { startFakeProvider, testBuildPort } from '../../web/test/fake-provider/server.mjs'

/** Starts the fake backend with `user` as its one account, then the app (`appOptions` as startApp takes them). */
export async function startAppWithBackend(user, appOptions) {
  const fake = await startFakeBackend({ users: [user] })
  try {
    return { fake, app: await startApp(appOptions) }
  } catch (e) {
    await fake.close()
    throw e
  }
}

/**
 * The fake backend with `user` as its one account, the fake AI provider on the port the test build
 * of the interface calls, then the app (`appOptions` as startApp takes them).
 */
export async function startAppWithFakes(user, appOptions) {
  const fake = await startFakeBackend({ users: [user] })
  let provider
  try {
    provider = await startFakeProvider({ port: testBuildPort() })
    return { fake, provider, app: await startApp(appOptions) }
  } catch (e) {
    await provider?.close()
    await fake.close()
    throw e
  }
}

/**
 * Stops the app (`stopOptions` as its stop takes them), then the fake backend and the fake
 * provider, if any; each may be missing after a failed start.
 */
export async function stopAppAndBackend({ app, fake, provider }, stopOptions) {
  await app?.stop(stopOptions)
  await fake?.close()
  await provider?.close()
}

/**
 * A fresh fake backend for the next step. The page is first logged out: a load of the page before
 * answered 401 by the reset fake would otherwise log out the page opened next (its logout can land
 * between the next step's storage and its reload).
 */
export async function resetBackend(app, fake) {
  await openAt(app, '/login', { vt_token: null })
  fake.reset()
}

/** The folder the pages save into, under the program's home, with its video folder made; answers it. */
export function savedFolder(home) {
  const dir = path.join(home.root, 'Saved')
  mkdirSync(path.join(dir, 'video'), { recursive: true })
  return dir
}

/**
 * A development copy of the companion service in the program's home: the fake of the native tests
 * as the folder's sidecar.py, run by python3. Answers the folder (for KST_SIDECAR_DIR).
 */
export function companionDevCopy(home) {
  const dev = path.join(home.root, 'kestro-dev')
  mkdirSync(dev)
  copyFileSync(fileURLToPath(new URL('../dlsidecar/fake_sidecar.py', import.meta.url)), path.join(dev, 'sidecar.py'))
  return dev
}
