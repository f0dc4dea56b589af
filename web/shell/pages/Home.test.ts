import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import type { Router } from 'vue-router'
import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import { mountAppAt, usePageCases } from '@/test/mount-app'
import { useUserStore } from '@/shell/stores/user'
import ContactCard from '@/shell/components/ContactCard.vue'
import BrandLogo from '@/shell/components/BrandLogo.vue'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

let router: Router
let wrapper: VueWrapper | undefined

useFakeBackend({ users: [{ username: '小林', password: 'pw' }] })
usePageCases()
beforeEach(() => {
  localStorage.setItem('vt_token', fake.issueToken('小林'))
})
afterEach(() => {
  wrapper = undefined
  vi.useRealTimers()
})

async function openHome(withUser: boolean): Promise<void> {
  const pinia = createPinia()
  setActivePinia(pinia)
  if (withUser) await useUserStore().loadMe()
  const app = await mountAppAt('/home', pinia, '.home')
  router = app.router
  wrapper = app.wrapper
}

describe('home page', () => {
  it('greets the user by the hour and lists the backend tools without video-rewrite', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date(2025, 0, 1, 12, 0, 0))
    fake.setTools([
      { id: 'douyin', name: '抖音一键下载' },
      { id: 'video-rewrite', name: '视频改写' },
      ...['a', 'b', 'c', 'd', 'e'].map((id) => ({ id, name: `${id}导出` })),
      { id: 'dl', name: '下载' },
    ])
    await openHome(true)
    expect(wrapper!.find('.home__greeting').text()).toBe('中午好，小林')
    await vi.waitFor(() => expect(wrapper!.findAll('[data-tool]')).toHaveLength(7))
    const cards = wrapper!.findAll('[data-tool]')
    expect(cards.map((c) => c.find('.home__tool-name').text())).toEqual(['抖音', 'a', 'b', 'c', 'd', 'e', '下载'])
    expect(cards.map((c) => c.attributes('data-color'))).toEqual([
      'blue', 'green', 'purple', 'amber', 'rose', 'indigo', 'blue',
    ])
    expect(fake.requestsTo('GET', '/api/tools')[0].headers.authorization).toMatch(/^Bearer tok_/)

    const push = vi.spyOn(router, 'push')
    await cards[0].find('button').trigger('click')
    expect(push).toHaveBeenCalledTimes(1)
    expect(push).toHaveBeenCalledWith({ path: '/download', query: { tool: 'douyin' } })
    await wrapper!.find('[data-card="merge"]').trigger('click')
    expect(push).toHaveBeenLastCalledWith('/digital-human')
  })

  it.each([
    ['a 500 answer', { status: 500, html: '<h1>x</h1>' }, /^请求失败（HTTP 500）$/],
    ['no answer (backend away)', { drop: true as const }, /^无法连接后端（.+）：.+/],
  ])('without a user greets the creator; a tool list that fails on %s says so, and its retry loads it', async (_n, answer, reason) => {
    fake.queue('GET', '/api/tools', answer)
    fake.override('GET', '/api/me', { status: 500 })
    const mine = `Bearer ${localStorage.getItem('vt_token')}`
    await openHome(false)
    await vi.waitFor(() =>
      expect(fake.requestsTo('GET', '/api/me').some((r) => r.headers.authorization === mine)).toBe(true),
    )
    await flushPromises()
    expect(wrapper!.find('.home__greeting').text()).toMatch(/，创作者$/)
    const failure = await vi.waitFor(() => {
      const found = wrapper!.find('[data-role="load-failure"]')
      expect(found.exists()).toBe(true)
      return found
    })
    expect(failure.text()).toContain('平台列表加载失败')
    expect(failure.find('.el-result__subtitle').text()).toMatch(reason)
    expect(wrapper!.find('.home__empty').exists()).toBe(false)
    await failure.find('[data-action="retry"]').trigger('click')
    await vi.waitFor(() => expect(wrapper!.findAll('[data-tool]').length).toBeGreaterThan(0))
    expect(wrapper!.find('[data-role="load-failure"]').exists()).toBe(false)
    expect(fake.requestsTo('GET', '/api/tools')).toHaveLength(2)
  })

  it.each([
    ['an object under tools', { json: { tools: { douyin: '抖音' } } }],
    ['a bare list', { json: [{ id: 'douyin', name: '抖音' }] }],
    ['the list under data.tools', { json: { data: { tools: [{ id: 'douyin', name: '抖音' }] } } }],
    ['no tools at all', { json: {} }],
    ['correct JSON sent as text/plain', { body: JSON.stringify({ tools: [{ id: 'douyin', name: '抖音' }] }), contentType: 'text/plain' }],
  ])('a tool list answer of the wrong shape (%s) says it could not be read, not that there are none', async (_n, answer) => {
    fake.override('GET', '/api/tools', answer)
    await openHome(false)
    const failure = await vi.waitFor(() => {
      const found = wrapper!.find('[data-role="load-failure"]')
      expect(found.exists()).toBe(true)
      return found
    })
    expect(failure.text()).toContain('平台列表加载失败')
    expect(failure.find('.el-result__subtitle').text()).toBe('服务器返回的平台列表无法读取')
    expect(wrapper!.text()).not.toContain('暂无可用平台')
    expect(wrapper!.findAll('[data-tool]')).toHaveLength(0)
  })

  it('an empty tool list shows the empty text', async () => {
    fake.setTools([{ id: 'video-rewrite', name: '视频改写' }])
    await openHome(false)
    await vi.waitFor(() => expect(wrapper!.find('.home__empty').exists()).toBe(true))
    expect(wrapper!.find('.home__empty').text()).toBe('暂无可用平台')
    expect(wrapper!.find('[data-role="load-failure"]').exists()).toBe(false)
  })

  it('with a stored token the frame loads the user and the configuration on its own', async () => {
    await openHome(false)
    await vi.waitFor(() => expect(wrapper!.find('.home__greeting').text()).toMatch(/，小林$/))
    expect(fake.requestsTo('GET', '/api/config')).toHaveLength(1)
    expect(useUserStore().config).toEqual({ brand: 'qovra工具平台' })
  })

  it('shows a loading mark while the list is on its way', async () => {
    fake.override('GET', '/api/tools', { delayMs: 300, json: { tools: [] } })
    await openHome(false)
    expect(wrapper!.find('.home__loading').exists()).toBe(true)
    await vi.waitFor(() => expect(wrapper!.text()).toContain('暂无可用平台'))
  })
})

describe('contact card and logo', () => {
  it('copies the account name and the e-mail; a failure asks to note it down', async () => {
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error('denied'))
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    const card = mount(ContactCard, { attachTo: document.body })
    await card.find('[data-copy="wechat"]').trigger('click')
    await flushPromises()
    await card.find('[data-copy="email"]').trigger('click')
    await flushPromises()
    const texts = [...document.querySelectorAll('.el-message')].map((m) => m.textContent?.trim())
    expect(texts.some((t) => /^微信号已复制：.+/.test(t ?? ''))).toBe(true)
    expect(texts.some((t) => /^复制失败，请手动记下邮箱：.+@.+/.test(t ?? ''))).toBe(true)
    expect(card.find('img').attributes('alt')).toBe('客服微信二维码')
    card.unmount()
  })

  it('the compact card has no e-mail row; the QR preview closes on its backdrop', async () => {
    const card = mount(ContactCard, { props: { compact: true } })
    expect(card.find('[data-copy="email"]').exists()).toBe(false)
    await card.find('.contact-card__qr').trigger('click')
    await card.find('.contact-card__preview img').trigger('click')
    expect(card.find('.contact-card__preview').exists()).toBe(true)
    await card.find('.contact-card__preview').trigger('click')
    expect(card.find('.contact-card__preview').exists()).toBe(false)
  })

  it('the logo shows at the given height with the brand when asked', () => {
    const logo = mount(BrandLogo, { props: { size: 24, text: true } })
    expect(logo.find('img').attributes('style')).toContain('height: 24px')
    expect(logo.find('img').attributes('alt')).toBe('qovra工具平台')
    expect(logo.text()).toBe('qovra工具平台')
    expect(mount(BrandLogo).text()).toBe('')
  })
})
