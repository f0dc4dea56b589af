// The running program against requests and answers of unusual but lawful forms: a command call
// whose arguments hold half of an emoji, an export title cut inside an emoji, a delete answered
// 204 without a body, and answers whose header values or reason phrase are UTF-8 bytes. Each is
// answered and read as it was meant; the user sees the result, never a page left waiting.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, waitFor } from '../e2e/harness.mjs'
import { downloadsState } from '../../web/test/fake-backend/routes/downloads.mjs'
import { workbenchRoutes } from '../../web/test/fake-backend/routes/workbench.mjs'
import { KEY, click, openAt, recordMessages, routeIs, shown, type } from './page.mjs'
import { resetBackend, savedFolder, startAppWithBackend, stopAppAndBackend } from './session.mjs'

const USER = { username: 'forms-user', password: 'pw-forms' }

/** A text as the bytes of its UTF-8 form, one character per byte: what the fake writes on the wire as given. */
const utf8Bytes = (text) => Buffer.from(text, 'utf8').toString('latin1')

/** The shell's answer to a call whose arguments hold half of a surrogate pair. */
const loneHalfText = (cmd) => `命令 ${cmd} 的参数无法读取：文字中有不成对的 UTF-16 代理项（例如被截成两半的表情符号）`

/**
 * Waits until a message toast of the current record (recordMessages) matches `pattern`, and
 * answers it: the first outcome the user is told, success or failure alike.
 */
async function firstOutcome(app, pattern, what) {
  return waitFor(
    async () => {
      const texts = await app.execute('return window.__qvMessageRecord ? window.__qvMessageRecord.texts : []')
      return texts.find((t) => pattern.test(t)) ?? null
    },
    { timeout: 30000, what },
  )
}

describe('requests and answers of unusual forms', () => {
  let app
  let fake
  let downloads

  before(async () => {
    ;({ app, fake } = await startAppWithBackend(USER))
    downloads = savedFolder(app.home)
  }, START_BOUND)

  after(() => stopAppAndBackend({ app, fake }))

  const storage = () => ({
    vt_api_base: fake.url,
    vt_token: fake.issueToken(USER.username),
    vt_download_dir: downloads,
    vt_key_mode: 'official',
  })

  test('a command call holding half of an emoji is answered with a Chinese failure; a whole emoji runs', TEST_BOUND, async () => {
    await resetBackend(app, fake)
    await openAt(app, '/home', storage())
    // The halves are made in the page: the driver's own JSON would not carry them. The shell
    // answers the page's calls in the order they came, so once the last call has its answer every
    // earlier one has its own too: one left unanswered shows as such at once, not as a time-out.
    const seen = await app.executeAsync(
      `const [dir, done] = arguments;
       const ipc = window.__QV_IPC__;
       const half = (unit) => String.fromCharCode(unit);
       const seen = {};
       const track = (name, call) => call.then((value) => (seen[name] = { ok: true, value }), (error) => (seen[name] = { ok: false, error }));
       track('lone half', ipc.invoke('app_platform', { x: half(0xd800) }));
       track('half emoji in a path', ipc.invoke('delete_media', { path: dir + '/clip' + half(0xd83d) + '.mp4' }));
       track('half emoji in a key', ipc.invoke('app_platform', { [half(0xde00)]: 1 }));
       track('whole emoji', ipc.invoke('app_platform', { x: '\\u{1F600}' }));
       ipc.invoke('app_platform', {}).then(
         (value) => setTimeout(() => done({ seen, last: value })),
         (error) => done({ seen, last: { error } }),
       );`,
      [downloads],
    )
    assert.equal(typeof seen.last, 'string', JSON.stringify(seen))
    assert.deepEqual(seen.seen, {
      'lone half': { ok: false, error: loneHalfText('app_platform') },
      'half emoji in a path': { ok: false, error: loneHalfText('delete_media') },
      'half emoji in a key': { ok: false, error: loneHalfText('app_platform') },
      'whole emoji': { ok: true, value: seen.last },
    })
  })

  test('the download page saves an export whose title or file name holds half of an emoji', TEST_BOUND, async () => {
    const rows = [
      // [what, fields of the export answer, the saved file's name]
      ['title cut inside an emoji', { title: '春日露营\ud83d', filename: undefined }, '春日露营.mp4'],
      ['file name with a stray low half', { filename: 'clip\ude00 1.mp4' }, 'clip 1.mp4'],
    ]
    for (const [what, result, name] of rows) {
      await resetBackend(app, fake)
      downloadsState(fake.state).result = result
      await openAt(app, '/download?tool=kuaishou', storage())
      await shown(app, '.dl-page__tool.is-active[data-tool="kuaishou"]')
      await type(app, '.dl-page__link textarea', 'https://v.kuaishou.com/abc123/')
      const seen = await recordMessages(app)
      await click(app, '.dl-page__parse')
      await seen.shown('解析成功')
      await click(app, '.dl-page__save')
      const saved = path.join(downloads, 'video', name)
      assert.equal(await firstOutcome(app, /^(已保存到|保存失败)/, `the outcome of the save (${what})`), `已保存到：${saved}`, what)
      assert.equal(readFileSync(saved, 'utf8'), 'FAKE-MP4-BYTES', what)
      await waitFor(
        () => app.execute(`return !document.querySelector('.dl-page__save').classList.contains('is-loading')`),
        { what: `the save button free again (${what})` },
      )
    }
  })

  test('a workbench delete answered 204 without a body: the item leaves the list, no failure', TEST_BOUND, async () => {
    await resetBackend(app, fake)
    // The backend deletes the item (the fake's own route does), then answers 204 with no body.
    const remove = workbenchRoutes.find((r) => r.method === 'DELETE')
    fake.queue('DELETE', '/api/wb/items/5', ({ state, req }) => {
      remove.handle({ state, path: new URL(req.url, 'http://127.0.0.1').pathname })
      return { status: 204 }
    })
    await openAt(app, '/workbench', storage())
    await shown(app, '[data-item="5"]')
    const seen = await recordMessages(app)
    await click(app, '[data-delete="5"]')
    await shown(app, '.el-message-box')
    await click(app, '.el-message-box__btns .el-button--primary')
    assert.equal(await firstOutcome(app, /^(已删除|删除失败|无法连接后端|请求失败)/, 'the outcome of the delete'), '已删除')
    assert.equal(fake.requestsTo('DELETE', '/api/wb/items/5').length, 1)
    await waitFor(async () => !(await app.execute(`return !!document.querySelector('[data-item="5"]')`)), {
      what: 'item 5 gone from the list',
    })
    await seen.shown('已删除')
  })

  describe('answers whose header values and reason phrase are UTF-8 bytes are read', () => {
    // Raw UTF-8 in a header value, a file name in Content-Disposition and the reason phrase.
    const forms = {
      reason: utf8Bytes('成功'),
      headers: { 'x-msg': utf8Bytes('成功'), 'content-disposition': utf8Bytes('attachment; filename="视频.mp4"') },
    }

    test('home: the tool list', TEST_BOUND, async () => {
      await resetBackend(app, fake)
      fake.override('GET', '/api/tools', { ...forms, json: { tools: [{ id: 'douyin', name: '抖音' }, { id: 'kuaishou', name: '快手' }] } })
      await openAt(app, '/home', storage())
      const outcome = await waitFor(
        () =>
          app.execute(
            `const panel = document.querySelector('.home [data-role="load-failure"]');
             if (panel) return { failure: panel.innerText.trim() };
             const names = [...document.querySelectorAll('.home [data-tool] .home__tool-name')].map((e) => e.textContent.trim());
             return names.length ? { names } : null;`,
          ),
        { what: 'the tool cards or the failure panel' },
      )
      assert.deepEqual(outcome, { names: ['抖音', '快手'] })
    })

    test('login: the token answer', TEST_BOUND, async () => {
      await resetBackend(app, fake)
      fake.queue('POST', '/api/login', { ...forms, json: { token: fake.issueToken(USER.username), token_type: 'bearer' } })
      await openAt(app, '/login', { vt_token: null, vt_api_base: fake.url })
      await recordMessages(app)
      await type(app, 'input[data-field="username"]', USER.username)
      await type(app, 'input[data-field="password"]', USER.password + KEY.enter)
      const outcome = await waitFor(
        async () => {
          if ((await app.execute('return location.hash')) === '#/home') return 'home'
          const texts = await app.execute('return window.__qvMessageRecord ? window.__qvMessageRecord.texts : []')
          return texts.find((t) => /无法连接|失败|无法/.test(t)) ?? null
        },
        { what: 'the login outcome' },
      )
      assert.equal(outcome, 'home')
      await routeIs(app, '/home')
    })

    test('provider chat: the generated titles', TEST_BOUND, async () => {
      await resetBackend(app, fake)
      fake.override('POST', '/api/proxy/chat', { ...forms, json: { content: '标题一\n#话题' } })
      await openAt(app, '/title-topics', storage())
      await type(app, 'textarea[data-field="text"], [data-field="text"] textarea', '今天聊聊短视频')
      await click(app, '[data-action="generate"]')
      const outcome = await waitFor(
        async () => {
          const answer = await app.execute(
            `const t = document.querySelector('textarea[data-field="answer"], [data-field="answer"] textarea'); return t && t.value ? t.value : null`,
          )
          if (answer) return { answer }
          const failure = await app.execute(`const banner = document.querySelector('[data-gen-result] [data-error]'); return banner ? banner.textContent.trim() : null`)
          return failure ? { failure } : null
        },
        { timeout: 30000, what: 'the generated titles or a failure' },
      )
      assert.deepEqual(outcome, { answer: '标题一\n#话题' })
      assert.equal(fake.requestsTo('POST', '/api/proxy/chat').length, 1)
    })
  })
})
