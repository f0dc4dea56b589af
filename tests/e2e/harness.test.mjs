// The harness itself where a test leaves the program hung: the waits for it end with a clear
// failure, and the tests after it get a program that answers.
import assert from 'node:assert/strict'
import { after, describe, test } from 'node:test'

import { ANSWERING_BOUND, answeringApp, startApp, startingTestBound } from './harness.mjs'

describe('a program a test left hung', () => {
  const started = []
  after(async () => {
    for (const app of started) await app.stop()
  })

  test('a command to it fails at its bound; the next test gets a fresh program and the hung one is ended', {
    timeout: startingTestBound(2).timeout + ANSWERING_BOUND.timeout,
  }, async () => {
    const app = await startApp()
    started.push(app)
    // One that answers is kept as it is.
    assert.equal(await answeringApp(app), app)
    // The page's only thread runs a script that never ends.
    const hung = app.execute('for (;;) {}').catch((e) => e)
    await assert.rejects(
      app.session.cmd('POST', '/execute/sync', { script: 'return 1', args: [] }, 3000),
      /no answer from the driver within 3 s/,
    )
    const fresh = await answeringApp(app)
    started.push(fresh)
    assert.notEqual(fresh, app)
    assert.deepEqual(await fresh.invoke('app_platform'), { ok: true, value: 'linux-x86_64' })
    assert.equal(app.alive(), false, 'the hung program was ended')
    assert.notEqual(app.driver.exitCode ?? app.driver.signalCode, null, 'its driver was ended')
    // The script left running got its end with the program.
    assert.ok((await hung) instanceof Error)
  })
})
