// Readiness of the AI pages: a page can start jobs when the mode is official or the user's
// provider key is stored and opens here (a key sealed under another secret store does not). Also
// the line a page shows while not ready and the warning an action gives when it finds no usable key.

import { defineComponent, h, onBeforeUnmount, onMounted, ref, type Ref } from 'vue'
import { ElMessage } from 'element-plus'
import { onKeysSaved, openModelSettings } from '@/shell/uiBus'
import { isOfficialMode, onKeyModeChange } from '@/create/keys/keyMode'
import { hasUsableKey, keyState, knownKeyState, SecretNames } from '@/create/keys/keyVault'

export const NOT_READY_TEXT = '尚未配置阿里百炼 Key，'
/** The line's start when a key is stored but cannot be opened with the secret store at hand. */
export const UNREADABLE_TEXT = '已保存的阿里百炼 Key 无法用当前的系统密钥环解开，'
export const NOT_READY_LINK = '去「设置 · 模型设置」填写'
export const NOT_READY_HINT = '（也可以在设置里切换为官方Key代理模式，无需自己的 Key）'
export const MISSING_KEY_WARNING = '请先在「设置 · 模型设置」填写你的阿里百炼 API Key，或切换为官方Key代理模式'

/**
 * True when the mode is official or the provider key is stored and not known to be unreadable
 * (synchronous: what `checkAiReady` or an earlier read found).
 */
export function isAiReady(): boolean {
  return isOfficialMode() || hasUsableKey(SecretNames.qwen)
}

/** True when a provider key is stored but this page cannot open it (as far as known). */
function keyUnreadable(): boolean {
  return !isOfficialMode() && knownKeyState(SecretNames.qwen) === 'unreadable'
}

/** Readiness after trying the stored provider key (own-key mode): `isAiReady` from then on agrees. */
export async function checkAiReady(): Promise<boolean> {
  if (!isOfficialMode()) await keyState(SecretNames.qwen)
  return isAiReady()
}

/**
 * Readiness as a ref, re-evaluated on mount, on a mode change and when keys were saved; the
 * listeners go when the component unmounts. `unreadable`: a key is stored but cannot be opened.
 * Call in setup.
 */
export function useAiReady(): { ready: Ref<boolean>; unreadable: Ref<boolean>; refresh: () => void } {
  const ready = ref(isAiReady())
  const unreadable = ref(keyUnreadable())
  let alive = true
  const show = () => {
    ready.value = isAiReady()
    unreadable.value = keyUnreadable()
  }
  const refresh = () => {
    show()
    void checkAiReady().then(() => {
      if (alive) show()
    })
  }
  let offMode: (() => void) | undefined
  let offKeys: (() => void) | undefined
  onMounted(() => {
    refresh()
    offMode = onKeyModeChange(refresh)
    offKeys = onKeysSaved(refresh)
  })
  onBeforeUnmount(() => {
    alive = false
    offMode?.()
    offKeys?.()
  })
  return { ready, unreadable, refresh }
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
    const { ready, unreadable } = useAiReady()
    return () =>
      ready.value
        ? null
        : h('p', { class: 'not-ready-line' }, [
            unreadable.value ? UNREADABLE_TEXT : NOT_READY_TEXT,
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
