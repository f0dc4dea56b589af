import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import type { Router } from 'vue-router'
import { native } from '@/test/native-fake'
import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import { mountAppAt, usePageCases } from '@/test/mount-app'
import { useUserStore } from '@/shell/stores/user'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

let router: Router
let wrapper: VueWrapper

useFakeBackend()
usePageCases()
beforeEach(() => {
  fake.addUser({ username: 'demo', password: 'pw123456' })
})
afterEach(() => {
  vi.unstubAllEnvs()
})

async function openLogin(): Promise<void> {
  const pinia = createPinia()
  setActivePinia(pinia)
  const app = await mountAppAt('/login', pinia, '.login')
  router = app.router
  wrapper = app.wrapper
  await flushPromises()
}

function messages(): string[] {
  return [...document.querySelectorAll('.el-message')].map((m) => m.textContent?.trim() ?? '')
}

async function type(field: string, value: string): Promise<void> {
  await wrapper.find(`input[data-field="${field}"]`).setValue(value)
}

async function enter(field: string): Promise<void> {
  await wrapper.find(`input[data-field="${field}"]`).trigger('keyup', { key: 'Enter' })
}

async function click(action: string): Promise<void> {
  await wrapper.find(`[data-action="${action}"]`).trigger('click')
}

const apiRequests = () => fake.requests.filter((r) => r.path.startsWith('/api/'))

describe('login page', () => {
  it('shows the brand, the version and the login texts', async () => {
    await openLogin()
    const text = wrapper.text()
    expect(text).toContain('qovra工具平台')
    expect(text).toContain('欢迎回来')
    expect(text).toContain('登录后继续你未完成的创作')
    expect(text).toContain('v1.3.8 · Linux 桌面客户端')
    expect(text).not.toContain('后端地址')
    expect(wrapper.find('input[data-field="referral"]').exists()).toBe(false)
    await wrapper.find('[data-mode="register"]').trigger('click')
    expect(wrapper.text()).toContain('创建账号')
    expect(wrapper.text()).toContain('注册并登录')
    expect(wrapper.find('input[data-field="referral"]').exists()).toBe(true)
  })

  it('a failed version read leaves the version out', async () => {
    native.version = new Error('no shell')
    await openLogin()
    expect(wrapper.find('.login__foot').text()).toBe('Linux 桌面客户端')
  })

  it.each([
    ['demo', ''],
    ['', 'pw'],
  ])('missing user name or password (%j, %j) warns and sends nothing', async (user, pw) => {
    await openLogin()
    await type('username', user)
    await type('password', pw)
    await click('submit')
    await flushPromises()
    expect(messages()).toContain('请输入用户名和密码')
    expect(apiRequests()).toEqual([])
  })

  it('logs in, stores the token, loads the account and replaces the route with /home', async () => {
    await openLogin()
    const replace = vi.spyOn(router, 'replace')
    await type('username', 'demo')
    await type('password', 'pw123456')
    await enter('password')
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/home'))
    expect(replace).toHaveBeenCalledWith('/home')
    const [login, me] = apiRequests()
    expect([login.method, login.path, login.json]).toEqual([
      'POST',
      '/api/login',
      { username: 'demo', password: 'pw123456', channel: 'desktop' },
    ])
    const token = localStorage.getItem('vt_token')
    expect(token).toMatch(/^tok_/)
    expect([me.method, me.path, me.headers.authorization]).toEqual(['GET', '/api/me', `Bearer ${token}`])
    const user = useUserStore()
    expect(user.token).toBe(token)
    expect(user.me?.username).toBe('demo')
  })

  it('a user name of only spaces is sent unchanged and the backend text is shown; fields stay', async () => {
    await openLogin()
    await type('username', '   ')
    await type('password', 'x')
    await click('submit')
    await vi.waitFor(() => expect(messages()).toContain('用户名或密码错误'))
    expect(fake.requestsTo('POST', '/api/login')[0].json.username).toBe('   ')
    expect(router.currentRoute.value.path).toBe('/login')
    expect((wrapper.find('input[data-field="username"]').element as HTMLInputElement).value).toBe('   ')
    expect(localStorage.getItem('vt_token')).toBeNull()
  })

  it('no connection shows the connection text', async () => {
    fake.queue('POST', '/api/login', { drop: true })
    await openLogin()
    await type('username', 'demo')
    await type('password', 'pw123456')
    await click('submit')
    await vi.waitFor(() => expect(messages().some((m) => m.startsWith(`无法连接后端（${fake.url}）：`))).toBe(true))
  })

  // Answers of status 200 that carry no token: the login could not be read. Nothing is stored, /api/me
  // is not asked (it would answer 401 and the page would say the login expired), the page stays.
  it.each([
    ['a maintenance page', 'POST', '/api/login', 'submit', { html: '<h1>系统维护中</h1>' }],
    ['JSON null', 'POST', '/api/login', 'submit', { json: null }],
    ['a JSON text', 'POST', '/api/login', 'submit', { json: '系统维护中' }],
    ['a number', 'POST', '/api/login', 'submit', { json: 42 }],
    ['an envelope without the token', 'POST', '/api/login', 'submit', { json: { data: null } }],
    ['an empty token', 'POST', '/api/login', 'submit', { json: { token: '' } }],
    ['a token that is not text', 'POST', '/api/login', 'submit', { json: { token: 12345 } }],
    ['the token as JSON sent as text', 'POST', '/api/login', 'submit', { body: '{"token":"tok_x"}', contentType: 'text/plain' }],
    ['a registration answered with a maintenance page', 'POST', '/api/register', 'submit', { html: '<h1>系统维护中</h1>' }],
    ['a login code answered with null', 'POST', '/api/auth/handoff/redeem', 'code', { json: null }],
  ] as const)('%s: says the login answer could not be read, stores nothing, asks nothing more', async (_what, method, path, action, answer) => {
    fake.queue(method, path, answer)
    await openLogin()
    if (path === '/api/register') await wrapper.find('[data-mode="register"]').trigger('click')
    if (action === 'code') {
      await type('code', 'ABCD1234')
    } else {
      await type('username', 'demo')
      await type('password', 'pw123456')
    }
    await click(action)
    // The flow has ended once its request went out and its button is free again.
    await vi.waitFor(() => expect(fake.requestsTo(method, path)).toHaveLength(1))
    await vi.waitFor(() => expect(wrapper.find(`[data-action="${action}"]`).classes()).not.toContain('is-loading'))
    await flushPromises()
    expect(messages()).toContain('服务器返回的登录结果无法读取')
    expect(fake.requestsTo('GET', '/api/me')).toHaveLength(0)
    expect(localStorage.getItem('vt_token')).toBeNull()
    expect(useUserStore().token).toBe('')
    expect(messages()).not.toContain('登录已失效，请重新登录')
    expect(router.currentRoute.value.path).toBe('/login')
  })

  it('a token followed by a failing /api/me keeps the token, shows the error and stays', async () => {
    fake.queue('GET', '/api/me', { status: 500, html: '<b>down</b>' })
    await openLogin()
    await type('username', 'demo')
    await type('password', 'pw123456')
    await click('submit')
    await vi.waitFor(() => expect(messages()).toContain('请求失败（HTTP 500）'))
    expect(router.currentRoute.value.path).toBe('/login')
    expect(localStorage.getItem('vt_token')).toMatch(/^tok_/)
    await router.push('/home')
    expect(router.currentRoute.value.path).toBe('/home')
  })

  it('Enter while the login runs sends no second request', async () => {
    fake.queue('POST', '/api/login', { delayMs: 300, status: 400, json: { detail: '慢' } })
    await openLogin()
    await type('username', 'demo')
    await type('password', 'pw123456')
    await enter('password')
    await enter('username')
    await click('submit')
    await vi.waitFor(() => expect(messages()).toContain('慢'))
    expect(fake.requestsTo('POST', '/api/login')).toHaveLength(1)
    // once finished, Enter starts the flow again
    await enter('password')
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/home'))
    expect(fake.requestsTo('POST', '/api/login')).toHaveLength(2)
  })

  it.each([
    ['', undefined],
    ['INV-1', 'INV-1'],
  ])('register with invitation code %j', async (code, sent) => {
    await openLogin()
    await wrapper.find('[data-mode="register"]').trigger('click')
    await type('username', 'newbie')
    await type('password', 'secret1')
    await type('referral', code)
    await click('submit')
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/home'))
    const body = fake.requestsTo('POST', '/api/register')[0].json
    expect(body).toEqual({
      username: 'newbie',
      password: 'secret1',
      ...(sent ? { referral_code: sent } : {}),
      channel: 'desktop',
    })
    expect('referral_code' in body).toBe(!!sent)
  })

  it('a login code is sent trimmed; a blank one warns', async () => {
    fake.addLoginCode('ABCD1234', 'demo')
    await openLogin()
    await type('code', '   ')
    await enter('code')
    await flushPromises()
    expect(messages()).toContain('请粘贴网页生成的登录码')
    expect(apiRequests()).toEqual([])
    await type('code', '  ABCD1234 ')
    await click('code')
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/home'))
    expect(fake.requestsTo('POST', '/api/auth/handoff/redeem')[0].json).toEqual({ code: 'ABCD1234' })
    expect(useUserStore().me?.username).toBe('demo')
  })

  it('a used or wrong login code shows the backend text and stays', async () => {
    await openLogin()
    await type('code', 'WRONG')
    await enter('code')
    await vi.waitFor(() => expect(messages()).toContain('登录码无效或已过期'))
    expect(router.currentRoute.value.path).toBe('/login')
  })

  it('the login-code field takes at most 16 characters', async () => {
    await openLogin()
    expect(wrapper.find('input[data-field="code"]').attributes('maxlength')).toBe('16')
  })

  it('uses the configured brand when the configuration is loaded', async () => {
    await openLogin()
    fake.setConfig({ brand: '测试品牌' })
    await useUserStore().loadConfig()
    await flushPromises()
    expect(wrapper.find('.login__brand-word').text()).toBe('测试品牌')
  })
})

describe('backend-address section (test builds)', () => {
  beforeEach(() => vi.stubEnv('VITE_SHOW_BACKEND_SECTION', '1'))

  it('shows the base, marks the active environment and stores a typed address normalised', async () => {
    await openLogin()
    expect(wrapper.text()).toContain(`后端地址（${fake.url}）`)
    expect(wrapper.findAll('[data-env]').map((b) => b.classes('active'))).toEqual([false, false])
    await wrapper.find('[data-env="dev"]').trigger('click')
    expect(localStorage.getItem('vt_api_base')).toBe('http://localhost:8000')
    expect(wrapper.find('[data-env="dev"]').classes('active')).toBe(true)
    const field = wrapper.find('input[data-field="address"]')
    await field.setValue(` ${fake.url}/ `)
    await field.trigger('change')
    expect(localStorage.getItem('vt_api_base')).toBe(fake.url)
    expect((field.element as HTMLInputElement).value).toBe(fake.url)
  })

  it('the connection test reports success and failure', async () => {
    await openLogin()
    await click('test')
    await vi.waitFor(() => expect(messages()).toContain('连接正常'))
    fake.queue('GET', '/health', { status: 503 })
    await click('test')
    await vi.waitFor(() => expect(messages()).toContain('连接失败：HTTP 503'))
  })
})

describe('user store', () => {
  it('logout forgets the user and removes vt_token, so the guard leads to /login', async () => {
    await openLogin()
    await type('username', 'demo')
    await type('password', 'pw123456')
    await click('submit')
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/home'))
    const user = useUserStore()
    user.logout()
    expect([user.token, user.me, localStorage.getItem('vt_token')]).toEqual(['', null, null])
    await router.push('/home?again=1')
    expect(router.currentRoute.value.path).toBe('/login')
  })

  it('loadConfig failure leaves config null silently', async () => {
    fake.queue('GET', '/api/config', { status: 500 })
    setActivePinia(createPinia())
    const user = useUserStore()
    await expect(user.loadConfig()).resolves.toBeUndefined()
    expect(user.config).toBeNull()
  })
})
