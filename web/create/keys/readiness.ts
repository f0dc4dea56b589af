// Readiness of the AI pages: a page can start jobs when the mode is official or the user's
// provider key is stored. Also the line a page shows while not ready and the warning an action
// gives when it finds no usable key.

import { defineComponent, h, onBeforeUnmount, onMounted, ref, type Ref } from 'vue'
import { ElMessage } from 'element-plus'
import { onKeysSaved, openModelSettings } from '@/shell/uiBus'
import { isOfficialMode, onKeyModeChange } from '@/create/keys/keyMode'
import { hasKey, SecretNames } from '@/create/keys/keyVault'

export const NOT_READY_TEXT = '尚未配置阿里百炼 Key，'
export const NOT_READY_LINK = '去「设置 · 模型设置」填写'
export const NOT_READY_HINT = '（也可以在设置里切换为官方Key代理模式，无需自己的 Key）'
export const MISSING_KEY_WARNING = '请先在「设置 · 模型设置」填写你的阿里百炼 API Key，或切换为官方Key代理模式'

/** True when the mode is official or the provider key is stored. */
export function isAiReady(): boolean {
  return isOfficialMode() || hasKey(SecretNames.qwen)
}

/**
 * Readiness as a ref, re-evaluated on mount, on a mode change and when keys were saved; the
 * listeners go when the component unmounts. Call in setup.
 */
export function useAiReady(): { ready: Ref<boolean>; refresh: () => void } {
  const ready = ref(isAiReady())
  const refresh = () => {
    ready.value = isAiReady()
  }
  let offMode: (() => void) | undefined
  let offKeys: (() => void) | undefined
  onMounted(() => {
    refresh()
    offMode = onKeyModeChange(refresh)
    offKeys = onKeysSaved(refresh)
  })
  onBeforeUnmount(() => {
    offMode?.()
    offKeys?.()
  })
  return { ready, refresh }
}

/** Warns that a usable key is missing and opens the settings on the model section. */
export function warnMissingKey(text: string = MISSING_KEY_WARNING): void {
  ElMessage.warning(text)
  openModelSettings()
}

/** The line under a page's form while it is not ready (renders nothing once ready). */
export const NotReadyLine = defineComponent({
  name: 'NotReadyLine',
  setup() {
    const { ready } = useAiReady()
    return () =>
      ready.value
        ? null
        : h('p', { class: 'not-ready-line' }, [
            NOT_READY_TEXT,
            h(
              'a',
              {
                class: 'not-ready-line__link',
                href: '#',
                onClick: (e: Event) => {
                  e.preventDefault()
                  openModelSettings()
                },
              },
              NOT_READY_LINK,
            ),
            h('span', { class: 'not-ready-line__hint' }, NOT_READY_HINT),
          ])
  },
})
