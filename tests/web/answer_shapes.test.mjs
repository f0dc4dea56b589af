// The running program against answers of status 200 that are not what was asked for: a maintenance
// page, JSON null, a text, a number or an object of another answer. Every list and setting a page
// reads then ends in its failure panel, saying the answer could not be read, with a retry, and
// never in the text of an empty list; a login answered so says the same, stores no token and asks
// nothing more. Last, work that outlives its page: a workbench import answered after the user went
// to another page says it is done there, and the workbench does not read its list again.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, waitFor } from '../e2e/harness.mjs'
import { KEY, click, failurePanel, messages, openAt, recordMessages, recordTextsShown, routeIs, submitBusy, textsSeen, type } from './page.mjs'
import { startAppWithBackend, stopAppAndBackend } from './session.mjs'

const USER = { username: 'shapes-user', password: 'pw-shapes' }

// What a failed service sends with status 200 instead of its answer.
const SHAPES = [
  ['a maintenance page', { html: '<!doctype html><html><body><h1>系统维护中</h1></body></html>' }],
  ['JSON null', { json: null }],
  ['a JSON text', { json: '系统维护中' }],
  ['a JSON number', { json: 42 }],
  ['an object of another answer', { json: { data: null } }],
]

// route, what opens the list (or null), where its panel shows, the panel's title, what the answer
// is called in the failure, the text of the empty list there (or null), the load that gets the answer
const LISTS = [
  ['/home', null, '.home', '平台列表加载失败', '平台列表', '暂无可用平台', 'GET /api/tools'],
  ['/download', null, '.dl-page', '平台列表加载失败', '平台列表', null, 'GET /api/tools'],
  ['/hotspot', null, '.hs-page', '专题加载失败', '专题列表', '还没有专题', 'GET /api/v1/hotspot/topics'],
  ['/hotspot/broadcast', '.hs-history', '.el-drawer', '口播记录加载失败', '口播记录', '还没有口播记录。', 'GET /api/v1/hotspot/broadcasts'],
  ['/workbench', null, '.wb__list', '加载素材失败', '素材列表', '还没有素材', 'GET /api/wb/items'],
  ['/workbench', null, '.wb__side', '写作配置加载失败', '体裁列表', null, 'GET /api/wb/templates'],
  ['/digital-human', null, '.app-shell__work', '素材和音色加载失败', '素材和音色', null, 'GET /api/dh/sources'],
  ['/ad-studio', null, '.app-shell__work', '样板加载失败', '行业列表', '该行业暂无上架样板', 'GET /api/ads/industries'],
  ['/upscale', null, '.app-shell__work', '超清记录加载失败', '超清记录', null, 'GET /api/video-upscale/jobs'],
  ['/video-watermark', null, '.app-shell__work', '最近任务加载失败', '任务列表', null, 'GET /api/video-watermark/jobs'],
  ['/rewrite', '.rw-assist-video', '.assist__video', '源视频列表加载失败', '源视频列表', null, 'GET /api/video-rewrite/assets'],
]

/** A row of LISTS: its failure panel, or { empty: true } once the text of its empty list shows instead. */
const failureOf = (app, [path, opener, scope, title, , empty]) => failurePanel(app, { path, opener, scope, title, empty })

describe('answers of status 200 that are not the answer asked for', () => {
  let app
  let fake

  before(async () => {
    ;({ app, fake } = await startAppWithBackend(USER))
  }, START_BOUND)

  after(() => stopAppAndBackend({ app, fake }))

  for (const [what, answer] of SHAPES) {
    test(`every list and setting answered with ${what} shows its failure panel with retry, never the empty list`, TEST_BOUND, async () => {
      fake.reset()
      for (const [, , , , , , load] of LISTS) {
        const [method, path] = load.split(' ')
        fake.override(method, path, answer)
      }
      await openAt(app, '/home', { vt_api_base: fake.url, vt_token: fake.issueToken(USER.username), vt_key_mode: 'official' })
      await recordTextsShown(app, LISTS.map((l) => l[5]).filter(Boolean))
      for (const list of LISTS) {
        const seen = await failureOf(app, list)
        assert.ok(!seen.empty, `${list[0]} says its list is empty`)
        assert.equal(seen.reason, `服务器返回的${list[4]}无法读取`, `${list[0]} (${list[3]})`)
        assert.ok(seen.retry, `${list[0]}: the failure offers a retry`)
        if (list[0] !== '/home') assert.ok(seen.heading, `${list[0]}: the page keeps its heading`)
      }
      assert.deepEqual(await textsSeen(app), [], 'an unreadable answer showed the text of an empty list')
      // The download page offers no platform to pick from an answer it could not read.
      await app.execute(`location.hash = '#/download'`)
      await failureOf(app, LISTS[1])
      assert.equal(await app.execute(`return document.querySelectorAll('.dl-page [data-tool]').length`), 0)
    })
  }

  test('a login answered with an unreadable answer says so, stores nothing and asks nothing more', TEST_BOUND, async () => {
    for (const [what, answer] of SHAPES) {
      fake.reset()
      fake.override('POST', '/api/login', answer)
      await openAt(app, '/login', { vt_token: null, vt_api_base: fake.url })
      await type(app, 'input[data-field="username"]', USER.username)
      await type(app, 'input[data-field="password"]', USER.password + KEY.enter)
      await waitFor(() => fake.requestsTo('POST', '/api/login').length === 1, { what: `${what}: the login request` })
      await waitFor(async () => !(await submitBusy(app)), { what: `${what}: the login button free again` })
      const shown = await messages(app)
      assert.ok(shown.includes('服务器返回的登录结果无法读取'), `${what}: messages ${JSON.stringify(shown)}`)
      assert.ok(!shown.includes('登录已失效，请重新登录'), what)
      assert.equal(fake.requestsTo('GET', '/api/me').length, 0, `${what}: /api/me asked`)
      assert.equal(await app.execute(`return localStorage.getItem('vt_token')`), null, what)
      assert.equal(await app.execute('return location.hash'), '#/login', what)
    }
  })

  test('a workbench import answered on another page says 已导入 there; the workbench reads nothing more', TEST_BOUND, async () => {
    fake.reset()
    // Long enough for the user to be on /hotspot when the answer comes (checked below).
    const IMPORT_DELAY_MS = 8000
    await openAt(app, '/workbench', { vt_api_base: fake.url, vt_token: fake.issueToken(USER.username), vt_key_mode: 'official' })
    await waitFor(() => app.execute(`return document.querySelectorAll('[data-item]').length > 0`), { timeout: 30000, what: 'the materials' })
    fake.override('POST', '/api/wb/import/url', {
      delayMs: IMPORT_DELAY_MS,
      json: { item: { id: 901, platform: 'xhs', title: '新导入的素材', content_text: '正文', text_status: 'done' } },
    })
    // A read of the list now would fail, and its failure would show where the user is.
    fake.override('GET', '/api/wb/items', { status: 502, html: '<h1>502 Bad Gateway</h1>' })
    await click(app, '[data-action="import"]')
    await type(app, '[data-field="import-url"] textarea, textarea[data-field="import-url"]', 'https://www.xhs.example/n/1')
    const seen = await recordMessages(app)
    await click(app, '[data-action="import-go"]')
    await waitFor(() => fake.requestsTo('POST', '/api/wb/import/url').length === 1, { what: 'the import request' })
    const sent = Date.now()
    await app.execute(`location.hash = '#/hotspot'`)
    await routeIs(app, '/hotspot')
    assert.ok(Date.now() - sent < IMPORT_DELAY_MS, 'on /hotspot before the import was answered')
    const itemReads = fake.requestsTo('GET', '/api/wb/items').length

    await seen.shown('已导入', 30000)
    // A read the import would start goes out with its notice, before the page shows it; a refresh of
    // the page shown, asked for after the notice and arrived, goes out after any such read.
    const topicReads = fake.requestsTo('GET', '/api/v1/hotspot/topics').length
    await click(app, '.hs-refresh')
    await waitFor(() => fake.requestsTo('GET', '/api/v1/hotspot/topics').length > topicReads, { what: 'the refresh of /hotspot' })
    assert.equal(fake.requestsTo('GET', '/api/wb/items').length, itemReads, 'the workbench read its list after it was left')
    const texts = await app.execute('return window.__qvMessageRecord.texts')
    assert.deepEqual(texts.filter((t) => t.includes('HTTP 502') || t.includes('素材')), [], `stray notices on /hotspot: ${JSON.stringify(texts)}`)
    assert.equal(await app.execute('return location.hash'), '#/hotspot')
  })
})
