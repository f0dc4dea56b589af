// Generations that think for minutes before the first byte of their answer, in the running program
// against the fake backend and the fake AI provider on loopback. Every time rule of the shell's
// fetch runs scaled by the one factor of its test hook, so the rules keep the order they ship
// with: the stall rule and a plain request's first byte 60 s, a generation's first byte 300 s and
// its whole answer 360 s. An own-key chat answered after 4 minutes and an official chat answered
// after 90 s, both past the stall rule and the plain window, show their result.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, waitFor } from '../e2e/harness.mjs'
import { click, messages, openAt, shown, storeKeyInVault, type } from './page.mjs'
import { startAppWithFakes, stopAppAndBackend } from './session.mjs'

const USER = { username: 'long-gen-user', password: 'pw-long-gen' }
const OWN_KEY = 'sk-own-long-3c9e1a'
// 60 s → 6 s, 300 s → 30 s, 360 s → 36 s.
const TIME_SCALE = 0.1
const TEXT_FIELD = 'textarea[data-field="text"], [data-field="text"] textarea'
const ANSWER_FIELD = 'textarea[data-field="answer"], [data-field="answer"] textarea'

const answerShown = (app) =>
  app.execute(`const t = document.querySelector(arguments[0]); return t && t.value ? t.value : null`, [ANSWER_FIELD])

/** The result's failure banner, if one shows. */
const failureShown = (app) =>
  app.execute(`const e = document.querySelector('[data-gen-result] [data-error]'); return e && e.innerText.trim() ? e.innerText.trim() : null`)

describe('generations answered after minutes, with every shell window scaled by one factor', () => {
  let app
  let backend
  let provider

  before(async () => {
    ;({ app, fake: backend, provider } = await startAppWithFakes(USER, { env: { QV_TEST_HOOK_TIME_SCALE: String(TIME_SCALE) } }))
  }, START_BOUND)

  after(() => stopAppAndBackend({ app, fake: backend, provider }))

  async function openTitles(mode) {
    await openAt(app, '/title-topics', { vt_api_base: backend.url, vt_token: backend.issueToken(USER.username), vt_key_mode: mode })
    await shown(app, '[data-gen-form]')
  }

  /**
   * Asks for titles and waits for them: answers the text shown, and how long after the request
   * reached the fake it showed. Fails at once with the page's failure text if one shows instead.
   */
  async function generate(fake, path, delayMs) {
    await type(app, TEXT_FIELD, '今天聊聊短视频')
    await click(app, '[data-action="generate"]')
    const asked = await waitFor(() => fake.requestsTo('POST', path)[0], { what: `the request to ${path}` })
    const outcome = await waitFor(
      async () => {
        const answer = await answerShown(app)
        if (answer) return { answer }
        const failure = (await failureShown(app)) ?? (await messages(app)).find((m) => /无法连接|失败/.test(m))
        return failure ? { failure } : null
      },
      { timeout: delayMs + 30000, what: `the generated titles, ${delayMs} ms after the request` },
    )
    assert.equal(outcome.failure, undefined, `a failure shows instead of the titles: ${outcome.failure}`)
    return { answer: outcome.answer, after: Date.now() - asked.at, request: asked }
  }

  // What makes the other cases: the program runs with the scaled windows, so a plain request and
  // the stall rule end where they would cut a generation that waits as long.
  test('the windows are the scaled ones: a plain request answered after 90 s ends at its 60 s, a generation whose answer stops at the stall rule\'s 60 s', TEST_BOUND, async () => {
    backend.reset()
    await openTitles('official')
    // The readiness check before the chat is a plain request.
    backend.override('POST', '/api/proxy/quote', { delayMs: 90000 * TIME_SCALE, json: { enabled: true, key_configured: true } })
    await type(app, TEXT_FIELD, '今天聊聊短视频')
    await click(app, '[data-action="generate"]')
    const seen = await waitFor(
      async () =>
        (await messages(app)).find((m) => m.startsWith('无法连接后端')) ??
        (backend.requestsTo('POST', '/api/proxy/chat').length ? 'the readiness check passed: the chat went out' : null),
      { timeout: 20000, what: 'the readiness check failing' },
    )
    assert.equal(seen, `无法连接后端（${backend.url}）：服务器无应答：6 秒内没有收到任何回复`)

    backend.reset()
    await openTitles('official')
    backend.override('POST', '/api/proxy/chat', { stream: { first: '{"content":"', piece: '', everyMs: 60000 } })
    await type(app, TEXT_FIELD, '今天聊聊短视频')
    await click(app, '[data-action="generate"]')
    const stalled = `无法连接后端（${backend.url}）：传输停滞：6 秒内少于 1024 字节/秒，已中止`
    assert.equal(await waitFor(() => failureShown(app), { timeout: 20000, what: 'the stall failure' }), stalled)
  })

  test('own key: a chat answered after 4 minutes shows its titles', TEST_BOUND, async () => {
    await openTitles('cyok')
    assert.equal(await storeKeyInVault(app, 'key_qwen', OWN_KEY), true)
    await openTitles('cyok')
    provider.clearLog()
    backend.clearLog()
    const delayMs = 240000 * TIME_SCALE
    const content = '标题一：四分钟后的答案\n#短视频'
    provider.queue('POST', '/compatible-mode/v1/chat/completions', {
      delayMs,
      json: { id: 'chatcmpl-late', object: 'chat.completion', choices: [{ index: 0, finish_reason: 'stop', message: { role: 'assistant', content } }] },
    })
    const got = await generate(provider, '/compatible-mode/v1/chat/completions', delayMs)
    assert.equal(got.answer, content)
    assert.equal(got.request.headers.authorization, `Bearer ${OWN_KEY}`)
    // It waited past the stall rule's and the plain window's 60 s (scaled) for it.
    assert.ok(got.after >= delayMs, `shown ${got.after} ms after the request`)
    assert.equal(backend.requestsTo('POST', '/api/proxy/chat').length, 0, 'the proxy is not used')
  })

  test('official key: a proxy chat answered after 90 s shows its titles', TEST_BOUND, async () => {
    backend.reset()
    await openTitles('official')
    const delayMs = 90000 * TIME_SCALE
    const content = '标题一：九十秒后的答案\n#话题'
    backend.override('POST', '/api/proxy/chat', { delayMs, json: { content } })
    const got = await generate(backend, '/api/proxy/chat', delayMs)
    assert.equal(got.answer, content)
    assert.ok(got.after >= delayMs, `shown ${got.after} ms after the request`)
  })
})
