// The frame's global behaviours: lost login, tray navigation, no context menu.

import type { Router } from 'vue-router'
import { listen } from '@/shell/native'
import { UiEvents } from '@/shell/uiBus'

/** A lost login leaves the current page for /login (replaced, so "back" does not return to it). */
export function onUnauthorized(router: Router): void {
  if (router.currentRoute.value.name !== 'login') void router.replace('/login')
}

/** A tray request: "settings" opens the settings dialog, a path is navigated to, anything else is dropped. */
export function onTrayNav(router: Router, payload: unknown): void {
  if (payload === 'settings') {
    window.dispatchEvent(new Event(UiEvents.openSettings))
  } else if (typeof payload === 'string' && payload.startsWith('/')) {
    void router.push(payload).catch(() => undefined)
  }
}

export async function installGlobalBehaviours(router: Router): Promise<void> {
  window.addEventListener(UiEvents.unauthorized, () => onUnauthorized(router))
  window.addEventListener('contextmenu', (e) => e.preventDefault())
  try {
    await listen<unknown>('tray-nav', (e: { payload: unknown }) => onTrayNav(router, e.payload))
  } catch {
    /* outside the shell there is no tray */
  }
}
