// The hotspot pages in the running program against the fake backend: from an item's page to the
// rewrite workbench, three versions written by the backend, and the chosen script handed to the
// video rewrite page; the list page's tabs and the topic page's charts as the webview draws them.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND, waitFor } from '../e2e/harness.mjs'
import { click, messageShown, openAt, route, routeIs, shown, text } from './page.mjs'
import { startAppWithBackend, stopAppAndBackend } from './session.mjs'

const USER = { username: 'trend-watcher', password: 'pw-hs' }

describe('hotspot pages in the app', () => {
  let app
  let fake

  before(async () => ({ app, fake } = await startAppWithBackend(USER)), START_BOUND)

  after(() => stopAppAndBackend({ app, fake }))

  const storage = () => ({ vt_api_base: fake.url, vt_token: fake.issueToken(USER.username) })

  test('list page: topics first, the contents tab on demand, a topic with its trend chart', TEST_BOUND, async () => {
    // The first page of a fresh window is the login page, which moves a logged-in user to /home.
    await openAt(app, '/home', storage())
    await shown(app, '.home__greeting')
    await app.execute(`location.hash = '#/hotspot'`)
    await routeIs(app, '/hotspot')
    await waitFor(() => app.execute(`return document.querySelectorAll('.hs-card').length === 2`), { what: 'the topic cards' })
    assert.match(await text(app, '.hs-card .hs-card-name'), /城市露营新玩法/)
    assert.equal(fake.requestsTo('GET', '/api/v1/hotspot/contents').length, 0)
    await app.execute(`[...document.querySelectorAll('.el-tabs__item')].find((t) => t.textContent.includes('全部内容')).click()`)
    await waitFor(() => app.execute(`return document.querySelectorAll('.hs-content-table .el-table__row').length === 3`), {
      what: 'the content rows',
    })
    assert.equal(fake.requestsTo('GET', '/api/v1/hotspot/contents').length, 1)

    await app.execute(`document.querySelector('.hs-card').click()`)
    await routeIs(app, '/hotspot/topic/1')
    await shown(app, '.hs-chart-svg polyline')
    const labels = await app.execute(`return [...document.querySelector('.hs-chart-svg').querySelectorAll('text')].map((t) => t.textContent)`)
    assert.deepEqual(labels, ['06:00', '07:00', '08:00'])
  })

  test('an item → 创建二创 → three versions → 带入数字人合成 lands on /rewrite with the script', TEST_BOUND, async () => {
    await openAt(app, '/hotspot/content/11', storage())
    await shown(app, '.hs-rewrite')
    assert.equal(await text(app, '.hs-title'), '露营装备清单')
    await click(app, '.hs-rewrite')
    await routeIs(app, '/hotspot/rewrite?sourceType=CONTENT&sourceId=11')
    await waitFor(async () => (await text(app, '.hs-source')) === '来源：内容 · 露营装备清单', { what: 'the source line' })

    fake.clearLog()
    await click(app, '.hs-generate')
    await messageShown(app, '已生成 3 个版本')
    assert.deepEqual(fake.requestsTo('POST', '/api/proxy/quote')[0].json.kind, 'chat')
    const sent = fake.requestsTo('POST', '/api/v1/hotspot/rewrite/tasks')[0].json
    assert.equal(sent.source_type, 'CONTENT')
    assert.equal(sent.source_id, 11)
    const tabs = await app.execute(`return [...document.querySelectorAll('.hs-version-tabs .el-tabs__item')].map((t) => t.textContent.trim())`)
    assert.deepEqual(tabs, ['版本 1', '版本 2', '版本 3'])
    const script = await app.execute(`return document.querySelector('.hs-editor textarea').value`)
    assert.match(script, /第 1 版口播稿/)

    await click(app, '.hs-hand-over')
    await routeIs(app, '/rewrite')
    await waitFor(
      async () => (await app.execute(`const t = document.querySelector('.rw-script textarea'); return t && t.value`)) === script,
      { what: 'the handed-over script on the video rewrite page' },
    )
    assert.equal(await app.execute(`return sessionStorage.getItem('dh_script_prefill')`), null)
    assert.equal(await route(app), '/rewrite')
  })
})
