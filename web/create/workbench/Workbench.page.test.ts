import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { ElMessageBox } from 'element-plus'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

import { native } from '@/test/native-fake'
import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import Workbench from './Workbench.vue'

// Generous waits: the first mount pulls in the component library, slow under a loaded machine.
const until = <T>(check: () => T) => vi.waitFor(check, { timeout: 10000 })

useFakeBackend({ users: [{ username: 'wb', password: 'pw' }] })

let wrapper: VueWrapper | undefined

beforeEach(() => {
  localStorage.setItem('vt_token', fake.issueToken('wb'))
  document.querySelectorAll('.el-message').forEach((m) => m.remove())
})
afterEach(async () => {
  wrapper?.unmount()
  wrapper = undefined
  vi.restoreAllMocks()
  await until(() => expect(native.inflight).toBe(0))
})

function messages(): string[] {
  return [...document.querySelectorAll('.el-message')].map((m) => m.textContent?.trim() ?? '')
}

async function open(): Promise<VueWrapper> {
  wrapper = mount(Workbench, { attachTo: document.body })
  await until(() => expect(wrapper!.findAll('[data-item]')).toHaveLength(12))
  await until(() => expect(fake.requestsTo('GET', '/api/wb/config')).toHaveLength(1))
  // The request reached the fake; its answer is read once no call is open.
  await settle()
  return wrapper
}

const createButton = (w: VueWrapper) => w.find('[data-action="create"]')
const settle = () => until(() => expect(native.inflight).toBe(0)).then(flushPromises)

/** Opens the import dialog, types `url` into it and starts the import. */
async function importUrl(w: VueWrapper, url: string) {
  await w.find('[data-action="import"]').trigger('click')
  await flushPromises()
  const area = document.querySelector('[data-field="import-url"]') as HTMLTextAreaElement
  area.value = url
  area.dispatchEvent(new Event('input'))
  await flushPromises()
  ;(document.querySelector('[data-action="import-go"]') as HTMLElement).click()
}

describe('workbench page', () => {
  test('start, select, create, refine with Enter and copy', async () => {
    const w = await open()
    expect(fake.requestsTo('GET', '/api/wb/items')[0].query).toEqual({ platform: '', keyword: '', page: '1', page_size: '12' })
    expect(createButton(w).attributes('disabled')).toBeDefined()

    await w.find('[data-item="2"]').trigger('click')
    await w.find('[data-item="1"]').trigger('click')
    expect(w.findAll('[data-chip]').map((c) => c.text())).toEqual(['素材2：通勤好物分享', '素材1：通勤好物分享'])
    expect(w.find('[data-mode="fusion"]').classes()).toContain('el-button--primary')
    expect(w.find('[data-mode="single"]').attributes('disabled')).toBeDefined()

    await createButton(w).trigger('click')
    await createButton(w).trigger('click') // a second click while busy starts nothing
    await until(() => expect(w.find('[data-role="result"]').exists()).toBe(true))
    expect(fake.requestsTo('POST', '/api/wb/creations')).toHaveLength(1)
    expect(fake.requestsTo('POST', '/api/proxy/quote')[0].json).toMatchObject({ kind: 'chat', model: 'qwen-plus' })
    expect(fake.requestsTo('POST', '/api/wb/creations')[0].json).toEqual({
      item_ids: [2, 1],
      template_key: 'xhs_note',
      mode: 'fusion',
      topic: '',
      extra_instruction: '',
      model: 'qwen-plus',
    })
    expect(w.find('.wb__result-title').text()).toBe('通勤包里的 5 件神器')
    expect(w.findAll('.wb__result .el-tag').map((t) => t.text())).toEqual(['#通勤', '#好物分享'])
    expect(messages().some((m) => m.startsWith('生成完成'))).toBe(true)

    await w.find('[data-field="refine"]').setValue('  开头再抓人一点 ')
    await w.find('[data-field="refine"]').trigger('keyup', { key: 'Enter' })
    await until(() => expect(w.find('.wb__result-body').text()).toBe('按「开头再抓人一点」微调后的文案。'))
    const refine = fake.requestsTo('POST', '/api/wb/creations/1/refine')
    expect(refine).toHaveLength(1)
    expect(refine[0].json).toEqual({ parent_version_id: 1, instruction: '开头再抓人一点', model: 'qwen-plus' })
    expect((w.find('[data-field="refine"]').element as HTMLInputElement).value).toBe('')

    const written: string[] = []
    vi.spyOn(navigator.clipboard, 'writeText').mockImplementation(async (t: string) => void written.push(t))
    await w.find('[data-action="copy"]').trigger('click')
    await flushPromises()
    expect(written).toEqual(['通勤包里的 5 件神器\n\n按「开头再抓人一点」微调后的文案。\n\n#通勤 #好物分享'])
    expect(messages()).toContain('已复制')
  })

  test.each([
    [{ json: { enabled: false, key_configured: true } }, '平台 AI 能力暂未开放，请稍后再试或联系客服'],
    [{ json: { enabled: true, key_configured: false } }, '官方 Key 未配置，请联系客服'],
    [{ status: 500, body: 'oops' }, '请求失败（HTTP 500）'],
  ])('a readiness answer %j stops the creation with "%s"', async (answer, text) => {
    const w = await open()
    await w.find('[data-item="1"]').trigger('click')
    fake.queue('POST', '/api/proxy/quote', answer)
    await createButton(w).trigger('click')
    await until(() => expect(messages()).toContain(text))
    await settle()
    expect(fake.requestsTo('POST', '/api/wb/creations')).toHaveLength(0)
    expect(w.find('[data-role="result"]').exists()).toBe(false)
  })

  test('a running refine keeps 生成文案 usable: create and refine have their own busy flags', async () => {
    const w = await open()
    await w.find('[data-item="1"]').trigger('click')
    await createButton(w).trigger('click')
    await until(() => expect(w.find('[data-role="result"]').exists()).toBe(true))
    await settle()
    fake.queue('POST', '/api/wb/creations/1/refine', { delayMs: 1500, json: { version: { id: 9, model: 'qwen-plus', content: '慢的微调' } } })
    await w.find('[data-field="refine"]').setValue('短一点')
    await w.find('[data-action="refine"]').trigger('click')
    await until(() => expect(fake.requestsTo('POST', '/api/wb/creations/1/refine')).toHaveLength(1))
    await flushPromises()
    expect(w.find('[data-action="refine"]').classes()).toContain('is-loading')
    expect(createButton(w).attributes('disabled')).toBeUndefined()
    expect(createButton(w).text()).toBe('生成文案')
    await until(() => expect(w.find('.wb__result-body').text()).toBe('慢的微调'))
  })

  test('a failed list load keeps the page and shows the failure panel; 重试 loads the list', async () => {
    fake.queue('GET', '/api/wb/items', { status: 502, html: '<h1>502 Bad Gateway</h1>' })
    wrapper = mount(Workbench, { attachTo: document.body })
    await until(() => expect(wrapper!.find('[data-role="load-failure"]').exists()).toBe(true))
    expect(wrapper.find('.wb__title').text()).toBe('爆款工作台')
    expect(wrapper.find('[data-role="load-failure"]').text()).toContain('请求失败（HTTP 502）')
    await wrapper.find('[data-role="load-failure"] [data-action="retry"]').trigger('click')
    await until(() => expect(wrapper!.findAll('[data-item]')).toHaveLength(12))
    expect(wrapper.find('[data-role="load-failure"]').exists()).toBe(false)
  })

  test('a successful import reloads page 1 with the search keyword kept', async () => {
    const w = await open()
    await w.find('[data-field="keyword"]').setValue('素材1')
    await w.find('[data-field="keyword"]').trigger('keyup', { key: 'Enter' })
    await until(() => expect(fake.requestsTo('GET', '/api/wb/items')).toHaveLength(2))
    await importUrl(w, 'https://www.xhs.example/n/1')
    await until(() => expect(messages()).toContain('已导入'))
    await until(() => expect(fake.requestsTo('GET', '/api/wb/items')).toHaveLength(3))
    await settle()
    expect(fake.requestsTo('GET', '/api/wb/items')[2].query).toMatchObject({ keyword: '素材1', page: '1' })
    expect((w.find('[data-field="keyword"]').element as HTMLInputElement).value).toBe('素材1')
  })

  // What a failed service sends with status 200 instead of the list or the configuration.
  const WRONG_SHAPES = [
    ['a maintenance page', { html: '<h1>系统维护中</h1>' }],
    ['JSON null', { json: null }],
    ['a JSON text', { json: '系统维护中' }],
    ['a number', { json: 42 }],
    ['an envelope holding null', { json: { data: null } }],
  ] as const

  test.each(WRONG_SHAPES)('a material list answered with %s shows the failure panel, never the empty list', async (_what, answer) => {
    fake.queue('GET', '/api/wb/items', answer)
    wrapper = mount(Workbench, { attachTo: document.body })
    await until(() => expect(wrapper!.find('.wb__list [data-role="load-failure"]').exists()).toBe(true))
    expect(wrapper.find('.wb__list [data-role="load-failure"]').text()).toContain('服务器返回的素材列表无法读取')
    expect(wrapper.text()).not.toContain('还没有素材')
    await wrapper.find('.wb__list [data-action="retry"]').trigger('click')
    await until(() => expect(wrapper!.findAll('[data-item]')).toHaveLength(12))
  })

  test.each([
    ...WRONG_SHAPES.map(([what, answer]) => ['templates', what, answer] as const),
    ...WRONG_SHAPES.map(([what, answer]) => ['config', what, answer] as const),
  ])('the %s answered with %s: the setup fails with a retry instead of an empty choice', async (which, _what, answer) => {
    fake.queue('GET', `/api/wb/${which}`, answer)
    wrapper = mount(Workbench, { attachTo: document.body })
    await until(() => expect(wrapper!.find('.wb__side [data-role="load-failure"]').exists()).toBe(true))
    expect(wrapper.find('.wb__side [data-role="load-failure"]').text()).toContain(which === 'templates' ? '服务器返回的体裁列表无法读取' : '服务器返回的写作配置无法读取')
    expect(wrapper.find('[data-field="template"]').exists()).toBe(false)
    await wrapper.find('.wb__side [data-action="retry"]').trigger('click')
    await until(() => expect(wrapper!.find('[data-field="template"]').exists()).toBe(true))
    expect(wrapper.find('.wb__side [data-role="load-failure"]').exists()).toBe(false)
  })

  test('an import answered after the page is gone says 已导入 and reads nothing more', async () => {
    const w = await open()
    const before = fake.requestsTo('GET', '/api/wb/items').length
    fake.queue('POST', '/api/wb/import/url', { delayMs: 300, json: { item: { id: 99, title: '新素材', content_text: '正文', text_status: 'done' } } })
    // Were the list read again, it would fail.
    fake.queue('GET', '/api/wb/items', { status: 502, html: '<h1>502 Bad Gateway</h1>' })
    await importUrl(w, 'https://www.xhs.example/n/1')
    await until(() => expect(fake.requestsTo('POST', '/api/wb/import/url')).toHaveLength(1))
    w.unmount()
    wrapper = undefined
    await until(() => expect(messages()).toContain('已导入'))
    await settle()
    expect(fake.requestsTo('GET', '/api/wb/items')).toHaveLength(before)
    expect(messages().filter((m) => m.includes('HTTP 502'))).toEqual([])
  })

  test('imitate with one material needs a topic; a material without body blocks creation', async () => {
    const w = await open()
    await w.find('[data-item="1"]').trigger('click')
    await w.find('[data-mode="imitate"]').trigger('click')
    expect(w.find('[data-role="message"]').text()).toBe('仿写模式请填写「我的新主题」，或再选 1 条素材作为信息源')
    expect(createButton(w).attributes('disabled')).toBeDefined()
    await w.find('[data-field="topic"]').setValue('手冲咖啡')
    expect(w.find('[data-role="message"]').exists()).toBe(false)
    expect(createButton(w).attributes('disabled')).toBeUndefined()

    await w.find('[data-item="3"]').trigger('click') // extracting, empty body
    expect(w.findAll('[data-chip]').map((c) => c.text())).toEqual(['骨架·素材1：通勤好物分享', '信息·素材3：通勤好物分享'])
    expect(w.find('[data-role="message"]').text()).toBe('素材「素材3：通勤好物分享」还没有正文，请先提取或改用手动粘贴')
    expect(createButton(w).attributes('disabled')).toBeDefined()
  })

  test('delete asks first; confirmed, it unselects and reloads the page', async () => {
    const w = await open()
    await w.find('[data-item="4"]').trigger('click')
    const confirm = vi.spyOn(ElMessageBox, 'confirm').mockRejectedValueOnce('cancel')
    await w.find('[data-delete="4"]').trigger('click')
    await flushPromises()
    expect(confirm.mock.calls[0].slice(0, 2)).toEqual(['删除素材「素材4：通勤好物分享」？已生成的创作不受影响。', '删除素材'])
    expect(fake.requestsTo('DELETE', '/api/wb/items/4')).toHaveLength(0)

    confirm.mockResolvedValueOnce('confirm' as never)
    fake.clearLog()
    await w.find('[data-delete="4"]').trigger('click')
    await until(() => expect(messages()).toContain('已删除'))
    await settle()
    expect(fake.requestsTo('DELETE', '/api/wb/items/4')).toHaveLength(1)
    expect(fake.requestsTo('GET', '/api/wb/items')).toHaveLength(1)
    expect(w.findAll('[data-chip]')).toHaveLength(0)
    expect(w.find('[data-item="4"]').exists()).toBe(false)
  })

  test('list loads keep only the latest answer', async () => {
    const w = await open()
    fake.queue('GET', '/api/wb/items', {
      delayMs: 300,
      json: { items: [{ id: 77, title: '过期的答复', content_text: 'x', text_status: 'done' }], total: 1 },
    })
    await w.find('[data-field="keyword"]').setValue('素材1')
    await w.find('[data-action="search"]').trigger('click') // slow, superseded
    await w.find('[data-field="keyword"]').setValue('素材2')
    await w.find('[data-action="search"]').trigger('click')
    await settle()
    expect(w.findAll('[data-item]').map((i) => i.attributes('data-item'))).toEqual(['2'])
    expect(w.find('[data-item="77"]').exists()).toBe(false)
  })

  test('import a text: dialog closes, page 1 reloads, the new material is selected', async () => {
    const w = await open()
    await w.find('[data-action="import"]').trigger('click')
    await flushPromises()
    const dialog = document.body
    const tabs = [...dialog.querySelectorAll('.el-dialog .el-tabs__item')] as HTMLElement[]
    tabs.find((t) => t.textContent?.includes('手动粘贴'))!.click()
    await flushPromises()
    const go = dialog.querySelector('[data-action="import-go"]') as HTMLElement
    go.click()
    await until(() => expect(messages()).toContain('标题与正文都要填'))
    const set = async (sel: string, v: string) => {
      const el = dialog.querySelector(sel) as HTMLInputElement
      el.value = v
      el.dispatchEvent(new Event('input'))
      await flushPromises()
    }
    await set('[data-field="import-title"]', ' 我的文案 ')
    await set('[data-field="import-content"]', ' 正文内容 ')
    go.click()
    await until(() => expect(messages()).toContain('已导入'))
    await settle()
    expect(fake.requestsTo('POST', '/api/wb/import/text')[0].json).toEqual({ title: '我的文案', content: '正文内容', platform: 'manual' })
    expect(w.findAll('[data-chip]').map((c) => c.text())).toEqual(['我的文案'])
    expect(w.findAll('[data-item]')[0].attributes('data-item')).toBe('100')
  })
})
