import { describe, expect, it, vi } from 'vitest'
import { emitKeysSaved, onKeysSaved, openModelSettings, openSettings } from '@/shell/uiBus'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

describe('in-page events', () => {
  it('openSettings names its section, "general" by default', () => {
    const details: unknown[] = []
    const on = (e: Event) => details.push((e as CustomEvent).detail)
    window.addEventListener('vt-open-settings', on)
    openSettings()
    openModelSettings()
    openSettings('about')
    window.removeEventListener('vt-open-settings', on)
    expect(details).toEqual([{ section: 'general' }, { section: 'model' }, { section: 'about' }])
  })

  it('onKeysSaved returns its own remover', () => {
    const seen = vi.fn()
    const off = onKeysSaved(seen)
    emitKeysSaved()
    off()
    emitKeysSaved()
    expect(seen).toHaveBeenCalledTimes(1)
  })
})
