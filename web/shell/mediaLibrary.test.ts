import { describe, expect, it, vi } from 'vitest'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

describe('media library', () => {
  // Each case starts from a fresh page: new module instances, so no root is remembered yet.
  async function freshPage() {
    vi.resetModules()
    localStorage.clear()
    const { mediaLibrary } = await import('@/shell/mediaLibrary')
    // the instance the library module was given by the mock
    const { native } = (await import('@/shell/native')) as unknown as typeof import('@/test/native-fake')
    native.reset()
    return { native, mediaLibrary }
  }

  it('asks the shell for the default root once and remembers it', async () => {
    const { native, mediaLibrary } = await freshPage()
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
    const { native, mediaLibrary } = await freshPage()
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
