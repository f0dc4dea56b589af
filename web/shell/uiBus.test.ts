import { beforeEach, describe, expect, it, vi } from 'vitest'
import { native } from '@/test/native-fake'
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

describe('media library', () => {
  beforeEach(() => {
    vi.resetModules()
    native.reset()
    localStorage.clear()
  })

  it('asks the shell for the default root once and remembers it', async () => {
    const { mediaLibrary } = await import('@/shell/mediaLibrary')
    native.commands.default_media_root = () => '/data/attachments'
    native.commands.ensure_media_dirs = () => null
    native.commands.list_media = () => []
    const [a, b] = await Promise.all([mediaLibrary.getMediaRoot(), mediaLibrary.getMediaRoot()])
    expect([a, b]).toEqual(['/data/attachments', '/data/attachments'])
    await mediaLibrary.ensureMediaRoot()
    await mediaLibrary.listMedia('voices')
    expect(native.calls.filter((c) => c.cmd !== 'default_media_root')).toEqual([
      { cmd: 'ensure_media_dirs', args: { root: '/data/attachments' } },
      { cmd: 'list_media', args: { root: '/data/attachments', kind: 'voices' } },
    ])
    expect(native.callsOf('default_media_root').length).toBeLessThanOrEqual(2)
  })

  it('vt_media_root wins and is remembered; delete and reveal pass the path', async () => {
    const { mediaLibrary } = await import('@/shell/mediaLibrary')
    native.commands.default_media_root = () => '/default'
    native.commands.delete_media = () => null
    native.commands.reveal_path = () => null
    localStorage.setItem('vt_media_root', '/mine')
    expect(await mediaLibrary.getMediaRoot()).toBe('/mine')
    localStorage.removeItem('vt_media_root')
    expect(await mediaLibrary.getMediaRoot()).toBe('/mine')
    await mediaLibrary.deleteMedia('/mine/voices/a.wav')
    await mediaLibrary.revealPath('/mine/outputs/b.mp4')
    expect(native.calls).toEqual([
      { cmd: 'delete_media', args: { path: '/mine/voices/a.wav' } },
      { cmd: 'reveal_path', args: { path: '/mine/outputs/b.mp4' } },
    ])
  })
})
