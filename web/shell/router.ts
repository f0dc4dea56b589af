// Route table and guard of the interface (hash history: only the entry page is ever loaded).

import {
  createRouter,
  createWebHashHistory,
  type RouteLocationNormalized,
  type RouteRecordRaw,
  type Router,
  type RouterHistory,
} from 'vue-router'
import { getToken } from '@/shell/settings'
import Login from '@/shell/pages/Login.vue'
import { generationRoutes } from '@/create/routes/generation'
import { digitalHumanRoutes } from '@/create/routes/digitalHuman'
import { publishRoutes } from '@/publish/routes'
import { rewriteRoutes } from '@/create/routes/rewrite'
import { productionRoutes } from '@/create/routes/production'
import { hotspotRoutes } from '@/create/routes/hotspot'
import { companionRoutes } from '@/companion/routes'

// Pages are loaded on first navigation to them; each area lists its own pages in its routes file.
// The login page, the first one a new user sees, comes with the entry itself, so that it paints
// without waiting for a second fetch. Paths not declared fall to the catch-all below.
export const appRoutes: RouteRecordRaw[] = [
  { path: '/login', name: 'login', component: Login },
  {
    path: '/',
    component: () => import('@/shell/components/AppShell.vue'),
    children: [
      { path: '', redirect: '/home' },
      { path: 'home', name: 'home', component: () => import('@/shell/pages/Home.vue') },
      { path: 'merge', redirect: '/rewrite' },
      ...generationRoutes,
      ...digitalHumanRoutes,
      ...publishRoutes,
      ...rewriteRoutes,
      ...productionRoutes,
      ...hotspotRoutes,
      ...companionRoutes,
    ],
  },
  { path: '/:pathMatch(.*)*', redirect: '/home' },
]

/**
 * Decides a navigation: true to allow it, or the path to go to instead.
 * Anyone without a token goes to /login; a logged-in user on /login, and anyone on the
 * companion pages (/dl…), goes to /home.
 */
export function guardNavigation(to: Pick<RouteLocationNormalized, 'name' | 'path'>): true | string {
  const loggedIn = getToken() !== ''
  if (to.name !== 'login' && !loggedIn) return '/login'
  if ((to.name === 'login' && loggedIn) || to.path.startsWith('/dl')) return '/home'
  return true
}

/** The element that scrolls the pages of the frame: its work area (the window itself never scrolls). */
export const PAGE_SCROLLER = '.app-shell__work'

function pageScroller(): HTMLElement | null {
  return document.querySelector<HTMLElement>(PAGE_SCROLLER)
}

export function createAppRouter(history: RouterHistory = createWebHashHistory()): Router {
  // How far the work area was scrolled on each history entry (its place in the history and its
  // path) when the user left it, for a return through the history (back and forward); any other
  // navigation opens its page at the top. The place tells apart two visits of one page.
  const leftAt = new Map<string, number>()
  const place = (): unknown => (history.state as { position?: unknown } | undefined)?.position
  const entry = (at: unknown, fullPath: string) => `${typeof at === 'number' ? at : ''}|${fullPath}`
  // The place of the entry shown; read after each navigation (on back and forward the history's
  // state is already the new entry's when the guards run).
  let shownAt: unknown
  const router = createRouter({
    history,
    routes: appRoutes,
    scrollBehavior(to, _from, savedPosition) {
      const scroller = pageScroller()
      if (scroller) scroller.scrollTop = savedPosition ? (leftAt.get(entry(place(), to.fullPath)) ?? 0) : 0
      return savedPosition ?? { left: 0, top: 0 }
    },
  })
  router.beforeEach((_to, from) => {
    const scroller = pageScroller()
    if (scroller && from.matched.length) leftAt.set(entry(shownAt, from.fullPath), scroller.scrollTop)
  })
  router.afterEach(() => {
    shownAt = place()
  })
  router.beforeEach((to) => guardNavigation(to))
  return router
}
