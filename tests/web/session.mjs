// The start and stop of a test file's app session: the fake backend with the test user, then the
// program (tests/e2e/harness.mjs). In a describe block:
//   let app, fake
//   before(async () => ({ app, fake } = await startAppWithBackend(USER)))
//   after(() => stopAppAndBackend({ app, fake }))
import { startApp } from '../e2e/harness.mjs'
import { startFakeBackend } from '../../web/test/fake-backend/server.mjs'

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

/** Stops the app, then the fake backend; either may be missing after a failed start. */
export async function stopAppAndBackend({ app, fake }) {
  await app?.stop()
  await fake?.close()
}
