// Page tests: the whole app mounted on a memory history, as the window shows it.

import { afterEach, beforeEach, expect, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import type { Pinia } from 'pinia'
import { createMemoryHistory, type Router } from 'vue-router'
import ElementPlus from 'element-plus'
import App from '@/App.vue'
import { native } from '@/test/native-fake'
import { createAppRouter } from '@/shell/router'
import { tiePageLoadsTo } from '@/shell/api'

let mounted: VueWrapper | undefined

/** Mounts the app with the (active) store at a path and waits until the element `ready` shows. */
export async function mountAppAt(path: string, pinia: Pinia, ready: string): Promise<{ router: Router; wrapper: VueWrapper }> {
  const router = createAppRouter(createMemoryHistory())
  tiePageLoadsTo(router)
  await router.push(path)
  await router.isReady()
  const wrapper = mount(App, { global: { plugins: [pinia, router, ElementPlus] }, attachTo: document.body })
  mounted = wrapper
  await vi.waitFor(() => expect(wrapper.find(ready).exists()).toBe(true))
  return { router, wrapper }
}

/**
 * Every case starts with no message left on screen and ends with the mounted app unmounted and
 * the requests it started finished, so none reaches the next case's script.
 */
export function usePageCases(): void {
  beforeEach(() => document.querySelectorAll('.el-message').forEach((m) => m.remove()))
  afterEach(async () => {
    mounted?.unmount()
    mounted = undefined
    await vi.waitFor(() => expect(native.inflight).toBe(0))
  })
}
