import { setTimeout as realSleep } from 'node:timers/promises'
import { afterEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { createMemoryHistory, createRouter } from 'vue-router'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

import { native } from '@/test/native-fake'
import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import { dhState } from '@/test/fake-backend/routes/digitalHuman.mjs'
import { setKeyMode } from '@/create/keys/keyMode'
import DigitalHuman from './DigitalHuman.vue'
import { PLAN_DEBOUNCE_MS } from './dhPage'

const USER = { username: 'dh-user', password: 'pw' }
useFakeBackend({ users: [USER] })

let wrapper: VueWrapper | undefined
afterEach(async () => {
  vi.useRealTimers()
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
  await vi.waitFor(() => expect(native.inflight).toBe(0))
})

function addAsset(kind: string, name: string): number {
  const s = dhState(fake.state)
  const id = s.nextId++
  s.assets.set(id, { id, kind, name, meta: null, data: Buffer.from('x'), contentType: 'image/png', url: `${fake.url}/__dh-files/${id}/${name}` })
  return id
}

async function open(mode: 'official' | 'cyok') {
  localStorage.setItem('vt_token', fake.issueToken(USER.username))
  localStorage.setItem('vt_key_mode', mode)
  const router = createRouter({
    history: createMemoryHistory(),
    routes: ['/digital-human', '/rewrite', '/voice-library', '/publish'].map((path) => ({ path, component: { template: '<div />' } })),
  })
  await router.push('/digital-human')
  wrapper = mount(DigitalHuman, { global: { plugins: [ElementPlus, router] }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

const dhRequests = () => fake.requests.filter((r) => r.path.startsWith('/api/dh/'))
const planRequests = () => fake.requestsTo('POST', '/api/dh/plan')

describe('digital-human page', () => {
  test('own-key mode shows only the notice and asks the backend nothing; switching to official loads and plans', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const w = await open('cyok')
    expect(w.find('[data-field="own-key-notice"]').text()).toContain('当前是「自带 Key（CYOK）」模式')
    expect(w.find('[data-field="script"]').exists()).toBe(false)
    expect(w.find('.dh__header').exists()).toBe(false)
    expect(w.find('[data-action="voice-library"]').exists()).toBe(false)
    // Past the planning delay, and every request the page started has been answered (and so logged).
    await vi.advanceTimersByTimeAsync(PLAN_DEBOUNCE_MS + 100)
    await vi.waitFor(() => expect(native.inflight).toBe(0))
    expect(dhRequests()).toEqual([])
    vi.useRealTimers()

    setKeyMode('official')
    await vi.waitFor(() => expect(fake.requestsTo('GET', '/api/dh/sources')).toHaveLength(1))
    await flushPromises()
    expect(w.find('.dh__header').text()).toContain('数字人合成')
    // The default voice is the first system voice; the chip shows it.
    expect(w.find('[data-chip="voice"]').text()).toContain('龙小淳')
    await w.find('textarea[data-field="script"]').setValue('大家好')
    await vi.waitFor(() => expect(planRequests()).toHaveLength(1), { timeout: 3000 })
    expect(planRequests()[0]!.json).toMatchObject({ script: '大家好', voice_id: 'longxiaochun_v2', voice_model: 'cosyvoice-v2', audio_id: 0 })
    await vi.waitFor(() => expect(w.find('[data-field="hint"]').text()).toContain('生成出镜形象 → 合成配音 → 对口型合成'))

    setKeyMode('cyok')
    await flushPromises()
    expect(w.find('[data-field="own-key-notice"]').exists()).toBe(true)
  })

  test('a script of spaces gives no plan and the first hint; a recording with no script plans, and deleting it brings back the system voice', async () => {
    const rec = addAsset('audio', '口播.wav')
    const w = await open('official')
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    await w.find('textarea[data-field="script"]').setValue('   ')
    // Past the planning delay, and every request the page started has been answered (and so logged).
    await vi.advanceTimersByTimeAsync(PLAN_DEBOUNCE_MS + 100)
    await vi.waitFor(() => expect(native.inflight).toBe(0))
    vi.useRealTimers()
    expect(planRequests()).toHaveLength(0)
    expect(w.find('[data-field="hint"]').text()).toBe('先写一段文案——想让数字人说什么')

    await w.find('[data-chip="voice"]').trigger('click')
    const tile = () => w.findAll('[data-drawer="voice"] .dh__tile--audio')
    await tile()[0]!.trigger('click')
    await vi.waitFor(() => expect(planRequests()).toHaveLength(1), { timeout: 3000 })
    expect(planRequests()[0]!.json).toMatchObject({ audio_id: rec, voice_id: '' })
    expect(w.find('[data-chip="voice"]').text()).toContain('我的录音 · 口播.wav')

    await tile()[0]!.find('.dh__del').trigger('click')
    await vi.waitFor(() => expect(document.querySelector('.el-message-box')).not.toBeNull())
    const confirm = [...document.querySelectorAll('.el-message-box button')].find((b) => b.textContent?.trim() === '删除') as HTMLElement
    confirm.click()
    await vi.waitFor(() => expect(fake.requestsTo('DELETE', `/api/dh/assets/${rec}`)).toHaveLength(1))
    await flushPromises()
    expect(w.find('[data-chip="voice"]').text()).toContain('龙小淳')
  })

  test('a run uses the plan of the script on screen: an edit takes the run away until its own plan is in', async () => {
    const w = await open('official')
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const runButton = () => w.find('[data-action="run"]')
    const proxyRequests = () => fake.requests.filter((r) => r.path.startsWith('/api/proxy/'))
    const scripts = ['大家好', '大家好，今天聊聊城市露营。', '大家好，今天聊聊城市露营。喜欢就关注一下。']
    for (const [i, text] of scripts.entries()) {
      await w.find('textarea[data-field="script"]').setValue(text)
      // Pressed at once, before the planning delay has passed: nothing runs on the previous plan.
      expect(runButton().attributes('disabled')).toBeDefined()
      await runButton().trigger('click')
      await flushPromises()
      expect(proxyRequests()).toEqual([])
      await vi.advanceTimersByTimeAsync(400)
      await vi.waitFor(() => expect(planRequests()).toHaveLength(i + 1))
      await vi.waitFor(() => expect(runButton().attributes('disabled')).toBeUndefined())
      expect(planRequests()[i]!.json).toMatchObject({ script: text })
    }
    await runButton().trigger('click')
    // The run polls its jobs on timers: fake time moves on whenever no request is in flight.
    while (fake.requestsTo('POST', '/api/proxy/tts').length === 0) {
      if (native.inflight > 0) await realSleep(1)
      else await vi.advanceTimersByTimeAsync(500)
    }
    expect(fake.requestsTo('POST', '/api/proxy/tts')[0]!.json).toMatchObject({ text: scripts[2] })
  })

  test('five products picked: the product script asks with the first four', async () => {
    const ids = ['a', 'b', 'c', 'd', 'e'].map((n) => addAsset('product', `${n}.png`))
    const w = await open('official')
    await w.find('[data-action="open-product"]').trigger('click')
    // The tiles list the newest first; pick them in id order.
    const tiles = await vi.waitFor(() => {
      const found = w.findAll('[data-drawer="product"] .dh__tile:not(.dh__tile--add)')
      expect(found).toHaveLength(5)
      return found
    })
    for (const t of [...tiles].reverse()) await t.trigger('click')
    expect(w.find('[data-action="open-product"]').text()).toContain('5')
    const generate = w.findAll('[data-drawer="product"] button').find((b) => b.text() === '生成文案')!
    await generate.trigger('click')
    await vi.waitFor(() => expect(fake.requestsTo('POST', '/api/dh/product-script')).toHaveLength(1))
    expect(fake.requestsTo('POST', '/api/dh/product-script')[0]!.json).toEqual({
      product_ids: ids.slice(0, 4),
      portrait_id: 0,
      selling_points: '',
      seconds: 20,
    })
    await vi.waitFor(() =>
      expect((w.find('textarea[data-field="script"]').element as HTMLTextAreaElement).value).toMatch(/^给大家看看这4件好东西/),
    )
  })
})
