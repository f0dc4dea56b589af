// In-page window events through which pages, the frame and the settings dialog talk.

export const UiEvents = {
  unauthorized: 'vt-unauthorized',
  openSettings: 'vt-open-settings',
  keysSaved: 'vt-keys-saved',
  keyModeChanged: 'vt-key-mode-changed',
} as const

export type SettingsSection = 'general' | 'model' | 'about' | (string & {})

export interface OpenSettingsDetail {
  section: SettingsSection
}

/** Opens the settings dialog at a section ("general" when none is named). */
export function openSettings(section: SettingsSection = 'general'): void {
  window.dispatchEvent(new CustomEvent<OpenSettingsDetail>(UiEvents.openSettings, { detail: { section } }))
}

export function openModelSettings(): void {
  openSettings('model')
}

export function emitKeysSaved(): void {
  window.dispatchEvent(new Event(UiEvents.keysSaved))
}

/** Subscribes to saved keys; the returned function removes the handler. */
export function onKeysSaved(handler: () => void): () => void {
  const listener = () => handler()
  window.addEventListener(UiEvents.keysSaved, listener)
  return () => window.removeEventListener(UiEvents.keysSaved, listener)
}

export const uiBus = { openSettings, openModelSettings, emitKeysSaved, onKeysSaved }
