// The key mode: `official` sends AI jobs to the backend's generation proxy, `cyok` (the default)
// calls the AI provider directly with the user's own key. Read from local storage on every use.

import { UiEvents } from '@/shell/uiBus'

export type KeyMode = 'official' | 'cyok'

export const KEY_MODE_STORAGE_KEY = 'vt_key_mode'

/** The label of each mode, as the settings dialog and the pages show it. */
export const KEY_MODE_LABELS: Readonly<Record<KeyMode, string>> = Object.freeze({
  official: '官方Key · 代理模式',
  cyok: '自己的Key · CYOK模式',
})

/** Exactly "official" reads as the official mode; anything else, absence included, as `cyok`. */
export function getKeyMode(): KeyMode {
  let stored: string | null = null
  try {
    stored = localStorage.getItem(KEY_MODE_STORAGE_KEY)
  } catch {
    stored = null
  }
  return stored === 'official' ? 'official' : 'cyok'
}

export function isOfficialMode(): boolean {
  return getKeyMode() === 'official'
}

/** Stores `official` when asked for it and `cyok` for anything else, then tells the pages. */
export function setKeyMode(mode: string): void {
  const value: KeyMode = mode === 'official' ? 'official' : 'cyok'
  try {
    localStorage.setItem(KEY_MODE_STORAGE_KEY, value)
  } catch {
    /* storage unavailable: the mode stays as it reads */
  }
  window.dispatchEvent(new Event(UiEvents.keyModeChanged))
}

/** Runs the handler on every mode change; the returned function removes it. */
export function onKeyModeChange(handler: () => void): () => void {
  const listener = () => handler()
  window.addEventListener(UiEvents.keyModeChanged, listener)
  return () => window.removeEventListener(UiEvents.keyModeChanged, listener)
}
