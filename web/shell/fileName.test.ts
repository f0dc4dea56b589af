import { describe, expect, it } from 'vitest'
import { cleanFileName, numberedName, safeFileName } from '@/shell/fileName'

describe('file names from outside', () => {
  it.each([
    ['a:b?.txt', 'a_b_.txt'],
    ['  ..notes..  ', 'notes'],
    ['', 'file'],
    ['...', 'file'],
    ['tab\there\u0085.mp4', 'tab_here_.mp4'],
    ['视频 1.mp4', '视频 1.mp4'],
  ])('clean %j -> %j', (input, out) => expect(cleanFileName(input)).toBe(out))

  it.each([
    ['../x', 'x'],
    ['/etc/x', 'x'],
    ['..\\..\\win.ini', 'win.ini'],
    ['a/b/..', 'file'],
    ['dir/', 'file'],
    ['clip.mp4', 'clip.mp4'],
  ])('only the last component of %j is kept: %j', (input, out) => expect(safeFileName(input)).toBe(out))

  it.each([
    ['clip.mp4', 2, 'clip-2.mp4'],
    ['archive.tar.gz', 1, 'archive.tar-1.gz'],
    ['notes', 3, 'notes-3'],
  ])('numbered %j #%d -> %j', (name, n, out) => expect(numberedName(name, n)).toBe(out))
})
