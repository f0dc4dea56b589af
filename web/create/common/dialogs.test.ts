import { afterEach, describe, expect, it, vi } from 'vitest'
import { ElMessageBox } from 'element-plus'

vi.mock('@/shell/native', () => import('@/test/native-fake'))
vi.mock('@/shell/api', () => ({ ensureDownloadSubdir: vi.fn() }))

import { ensureDownloadSubdir } from '@/shell/api'
import { dialog } from '@/shell/native'
import { confirmDelete, pickFile } from './dialogs'

afterEach(() => vi.restoreAllMocks())

describe('confirmDelete', () => {
  it('asks with the delete buttons and answers whether the user confirmed', async () => {
    const confirm = vi.spyOn(ElMessageBox, 'confirm').mockResolvedValueOnce('confirm' as never).mockRejectedValueOnce('cancel')
    expect(await confirmDelete('删除「a」？', '确认删除')).toBe(true)
    expect(await confirmDelete('删除「b」？', '删除记录')).toBe(false)
    expect(confirm.mock.calls).toEqual([
      ['删除「a」？', '确认删除', { confirmButtonText: '删除', cancelButtonText: '取消', type: 'warning' }],
      ['删除「b」？', '删除记录', { confirmButtonText: '删除', cancelButtonText: '取消', type: 'warning' }],
    ])
  })
})

describe('pickFile', () => {
  it.each([
    ['one path', '/v/a.mp4', '/v/a.mp4'],
    ['a list: its first', ['/v/b.mov', '/v/c.mov'], '/v/b.mov'],
    ['cancelled', null, undefined],
    ['an empty list', [], undefined],
    ['an empty path', '', undefined],
  ])('%s', async (_, answer, want) => {
    vi.mocked(ensureDownloadSubdir).mockResolvedValueOnce('/home/u/Downloads/video')
    const open = vi.spyOn(dialog, 'open').mockResolvedValueOnce(answer as never)
    expect(await pickFile(['mp4', 'mov'])).toBe(want)
    expect(open).toHaveBeenCalledWith({
      multiple: false,
      directory: false,
      defaultPath: '/home/u/Downloads/video',
      filters: [{ name: '视频', extensions: ['mp4', 'mov'] }],
    })
  })

  it('starts in the named subfolder, or nowhere when it cannot be made', async () => {
    vi.mocked(ensureDownloadSubdir).mockClear()
    vi.mocked(ensureDownloadSubdir).mockResolvedValueOnce('/home/u/Downloads/image').mockRejectedValueOnce(new Error('read-only'))
    const open = vi.spyOn(dialog, 'open').mockResolvedValue('/p/x.png')
    expect(await pickFile(['png'], '图片', 'image')).toBe('/p/x.png')
    expect(await pickFile(['png'], '图片', 'image')).toBe('/p/x.png')
    expect(vi.mocked(ensureDownloadSubdir).mock.calls).toEqual([['image'], ['image']])
    expect(open.mock.calls.map((c) => (c[0] as { defaultPath?: string }).defaultPath)).toEqual(['/home/u/Downloads/image', undefined])
  })
})
