import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createWebHashHistory, type RouteLocationNormalized, type Router } from 'vue-router'
import { native } from '@/test/native-fake'
import { PAGE_SCROLLER, createAppRouter } from '@/shell/router'
import { installGlobalBehaviours } from '@/shell/frame'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

async function landing(path: string, token = ''): Promise<string> {
  if (token) localStorage.setItem('vt_token', token)
  else localStorage.removeItem('vt_token')
  const router = createAppRouter(createMemoryHistory())
  await router.push(path).catch(() => undefined)
  return router.currentRoute.value.fullPath
}

beforeAll(async () => {
  // Load the lazily imported pages once, so the first navigation is not timed with them.
  await Promise.all([import('@/shell/pages/Login.vue'), import('@/shell/pages/Home.vue')])
})
beforeEach(() => localStorage.clear())

describe('guard', () => {
  it.each(['/home', '/publish', '/no/such/page', '/', '/dl', '/dl/embed', '/merge'])(
    'without a token %s ends on /login',
    async (path) => {
      expect(await landing(path)).toBe('/login')
    },
  )

  it.each([
    ['/login', '/home'],
    ['/', '/home'],
    ['/home', '/home'],
    ['/dl', '/home'],
    ['/dl/embed', '/home'],
    ['/unknown', '/home'],
  ])('with a token %s ends on %s', async (path, end) => {
    expect(await landing(path, 'tk')).toBe(end)
  })

  it('/merge is redirected to the /rewrite page', async () => {
    localStorage.setItem('vt_token', 'tk')
    const router = createAppRouter(createMemoryHistory())
    let seen: RouteLocationNormalized | undefined
    // Stop at the redirect's target, before its page is loaded.
    router.beforeEach((to) => {
      seen = to
      return false
    })
    await router.push('/merge')
    expect(seen?.path).toBe('/rewrite')
    expect(seen?.name).toBe('rewrite')
    expect(seen?.redirectedFrom?.fullPath).toBe('/merge')
  })

  it('the login page is open without a token', async () => {
    expect(await landing('/login')).toBe('/login')
  })
})

describe('global behaviours', () => {
  let router: Router

  beforeAll(async () => {
    native.reset()
    router = createAppRouter(createMemoryHistory())
    await installGlobalBehaviours(router)
  })

  async function at(path: string, token: string): Promise<void> {
    localStorage.setItem('vt_token', token)
    await router.push(path).catch(() => undefined)
    await router.isReady()
  }

  it('a tray path is pushed to the router, so logged out it ends on /login', async () => {
    await at('/login', '')
    localStorage.removeItem('vt_token')
    const push = vi.spyOn(router, 'push')
    native.emit('tray-nav', '/download')
    expect(push).toHaveBeenCalledWith('/download')
    await push.mock.results[0].value
    expect(router.currentRoute.value.path).toBe('/login')
    push.mockRestore()
  })

  it('tray "settings" fires vt-open-settings without detail; other payloads are dropped', async () => {
    await at('/home', 'tk')
    const events: CustomEvent[] = []
    const onOpen = (e: Event) => events.push(e as CustomEvent)
    window.addEventListener('vt-open-settings', onOpen)
    const push = vi.spyOn(router, 'push')
    native.emit('tray-nav', 'settings')
    native.emit('tray-nav', 'home')
    native.emit('tray-nav', 42)
    native.emit('tray-nav', { path: '/home' })
    window.removeEventListener('vt-open-settings', onOpen)
    expect(events).toHaveLength(1)
    expect(events[0].detail ?? null).toBeNull()
    expect(push).not.toHaveBeenCalled()
    push.mockRestore()
  })

  it('vt-unauthorized replaces the route with /login, except on the login page', async () => {
    await at('/home', 'tk')
    const replace = vi.spyOn(router, 'replace')
    const push = vi.spyOn(router, 'push')
    localStorage.removeItem('vt_token')
    window.dispatchEvent(new Event('vt-unauthorized'))
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/login'))
    expect(replace).toHaveBeenCalledWith('/login')
    expect(push).not.toHaveBeenCalled()
    replace.mockClear()
    window.dispatchEvent(new Event('vt-unauthorized'))
    expect(replace).not.toHaveBeenCalled()
    replace.mockRestore()
    push.mockRestore()
  })

  it('the context menu is cancelled everywhere', () => {
    const target = document.createElement('div')
    document.body.appendChild(target)
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
    target.dispatchEvent(e)
    expect(e.defaultPrevented).toBe(true)
    target.remove()
  })

  it('a failure to listen to the tray is ignored', async () => {
    native.listenFails = true
    await expect(installGlobalBehaviours(createAppRouter(createMemoryHistory()))).resolves.toBeUndefined()
    native.listenFails = false
  })
})

describe('scroll of the work area', () => {
  // The window never scrolls in the frame: the work area does, and a page opened from another one
  // starts at its top, wherever the last page was scrolled.
  let area: HTMLElement
  let router: Router

  beforeAll(async () => {
    await Promise.all([import('@/create/pages/generation/VideoToText.vue'), import('@/create/pages/generation/VideoToPrompt.vue')])
  })
  beforeEach(async () => {
    localStorage.setItem('vt_token', 'tk')
    area = document.createElement('main')
    area.className = PAGE_SCROLLER.slice(1)
    document.body.appendChild(area)
    window.location.hash = ''
    router = createAppRouter(createWebHashHistory())
    await router.push('/home')
  })
  afterEach(() => {
    // A router left listening to the window's history would answer the next test's steps too.
    router.options.history.destroy()
    area.remove()
  })

  const scrolledTo = (top: number) => vi.waitFor(() => expect(area.scrollTop).toBe(top))

  // Each step: scroll the page shown to `scroll`, navigate, and the page reached (`path`) shows at
  // `top`. A link (push, replace, the tray's push) opens at the top even a page visited and left
  // scrolled before; only back and forward return to where the page was left.
  type Step = { scroll: number; go: 'push' | 'replace' | 'back' | 'forward'; to?: string; path: string; top: number }
  const push = (scroll: number, to: string, top = 0): Step => ({ scroll, go: 'push', to, path: to.split('?')[0], top })
  const replace = (scroll: number, to: string): Step => ({ scroll, go: 'replace', to, path: to, top: 0 })
  const back = (scroll: number, path: string, top: number): Step => ({ scroll, go: 'back', path, top })
  const forward = (scroll: number, path: string, top: number): Step => ({ scroll, go: 'forward', path, top })

  it.each<[string, Step[]]>([
    ['a push opens a new page at the top', [push(640, '/video-to-text')]],
    ['a replace opens a new page at the top', [replace(640, '/video-to-prompt')]],
    ['a tray push opens its page at the top', [push(640, '/home?from=tray')]],
    ['a push to a page left scrolled before opens it at the top', [push(480, '/video-to-text'), push(90, '/home')]],
    ['a replace to a page left scrolled before opens it at the top', [push(480, '/video-to-text'), replace(90, '/home')]],
    [
      'a page left scrolled, reached again through two links, opens at the top',
      [push(300, '/video-to-text'), push(120, '/video-to-prompt'), push(70, '/video-to-text'), push(50, '/home')],
    ],
    ['going back returns to where the page was left; going forward again too', [push(480, '/video-to-text'), back(90, '/home', 480), forward(0, '/video-to-text', 90)]],
    [
      'back and forward after a link to a page visited before: each page where it was left',
      [push(480, '/video-to-text'), push(90, '/home'), back(200, '/video-to-text', 90), forward(30, '/home', 200)],
    ],
    [
      'one page twice in the history: back to each visit returns to where that visit was left',
      [push(480, '/video-to-text'), push(90, '/home'), back(200, '/video-to-text', 90), back(60, '/home', 480), forward(30, '/video-to-text', 60), forward(10, '/home', 200)],
    ],
  ])('%s', async (_name, steps) => {
    for (const [i, step] of steps.entries()) {
      area.scrollTop = step.scroll
      if (step.go === 'push') await router.push(step.to!)
      else if (step.go === 'replace') await router.replace(step.to!)
      else if (step.go === 'back') router.back()
      else router.forward()
      await vi.waitFor(() => expect(router.currentRoute.value.path, `step ${i + 1}`).toBe(step.path))
      await vi.waitFor(() => expect(area.scrollTop, `step ${i + 1}: ${step.go} to ${step.path}`).toBe(step.top))
    }
  })
})
