import 'fake-indexeddb/auto'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import { emitKeysSaved, UiEvents } from '@/shell/uiBus'
import { setKeyMode } from './keyMode'
import { saveKey } from './keyVault'
import KeyModeBar from './KeyModeBar.vue'

useFakeBackend({ users: [{ username: 'u', password: 'p' }] })

function official() {
  localStorage.setItem('vt_token', fake.issueToken('u'))
  setKeyMode('official')
}

let wrapper: ReturnType<typeof mount> | undefined
afterEach(() => wrapper?.unmount())

async function bar(props: Record<string, string> = {}) {
  wrapper = mount(KeyModeBar, { props })
  await flushPromises()
  return wrapper
}

describe('KeyModeBar', () => {
  it.each([
    ['t2v', 'no-such-model', true],
    ['asr', 'no-such-model', false],
    ['t2v', ' wanx2.1-t2v-plus ', false],
    ['imgproc', 'anything', true],
    ['t2v', '', false],
  ])('official, kind %s, model %j: unsupported notice %s', async (kind, model, shown) => {
    official()
    const w = await bar({ kind, model })
    await vi.waitFor(() => expect(fake.requestsTo('GET', '/api/proxy/status')).toHaveLength(1))
    await flushPromises()
    expect(w.text()).toContain('官方Key · 代理模式')
    expect(w.text().includes('代理模式不支持该模型')).toBe(shown)
  })

  it('imgproc counts "image-process" in the table as support; a closed proxy says so', async () => {
    official()
    fake.override('GET', '/api/proxy/status', { json: { enabled: false, prices: { 'image-process': 1 } } })
    const w = await bar({ kind: 'imgproc', model: 'wanx2.1-imageedit' })
    await vi.waitFor(() => expect(w.text()).toContain('运营暂未开放代理模式，请切换为自己的 Key'))
    expect(w.text()).not.toContain('代理模式不支持该模型')
  })

  it('own-key mode shows the key status and follows saved keys and mode changes without a reload', async () => {
    const w = await bar()
    expect(fake.requests).toHaveLength(0)
    expect(w.text()).toContain('自己的Key · CYOK模式')
    expect(w.text()).toContain('未配置百炼 Key')
    // A stored entry that does not open here (another keyring sealed it, or it is damaged).
    localStorage.setItem('vt_sec_key_qwen', '{"iv":"x","ct":"y"}')
    emitKeysSaved()
    await vi.waitFor(() => expect(w.text()).toContain('已保存的百炼 Key 无法解开'))
    expect(w.text()).not.toContain('已配置百炼 Key')
    await saveKey('key_qwen', 'sk-bar-key-123')
    emitKeysSaved()
    await vi.waitFor(() => expect(w.text()).toContain('已配置百炼 Key'))
    official()
    await flushPromises()
    expect(w.text()).toContain('官方Key · 代理模式')
    await vi.waitFor(() => expect(fake.requestsTo('GET', '/api/proxy/status')).toHaveLength(1))
  })

  it('"切换模式" opens the settings on the model section', async () => {
    const seen: unknown[] = []
    const listener = (e: Event) => seen.push((e as CustomEvent).detail)
    window.addEventListener(UiEvents.openSettings, listener)
    const w = await bar()
    await w.find('.key-mode-bar__switch').trigger('click')
    window.removeEventListener(UiEvents.openSettings, listener)
    expect(seen).toEqual([{ section: 'model' }])
  })
})
