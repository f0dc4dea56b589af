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
    // half of a surrogate pair (an emoji cut in two) is dropped; whole emoji stay
    ['标题\ud83d.mp4', '标题.mp4'],
    ['\ude00a\ud800b', 'ab'],
    ['😀\ud83d😀', '😀😀'],
    ['\ud83d', 'file'],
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

  // Long names are cut to 255 bytes (UTF-8) at a character boundary, keeping the extension; the
  // numbered alternatives of a unique name stay within the limit too (the stem gives way).
  const bytes = (s: string) => new TextEncoder().encode(s).length
  it.each([
    // 90 Chinese characters (270 bytes) + ".mp4": 83 characters (249 bytes) are left for the stem
    ['中'.repeat(90) + '.mp4', '中'.repeat(83) + '.mp4', '中'.repeat(83) + '-1.mp4', '中'.repeat(81) + '-10000.mp4'],
    ['a'.repeat(300) + '.mp4', 'a'.repeat(251) + '.mp4', 'a'.repeat(249) + '-1.mp4', 'a'.repeat(245) + '-10000.mp4'],
    ['a'.repeat(300), 'a'.repeat(255), 'a'.repeat(253) + '-1', 'a'.repeat(249) + '-10000'],
    // a 4-byte character is never split: 63 of them (252 bytes) + ".mp" would pass 255 bytes
    ['😀'.repeat(70) + '.mp4', '😀'.repeat(62) + '.mp4', '😀'.repeat(62) + '-1.mp4', '😀'.repeat(61) + '-10000.mp4'],
    // an extension too long to leave room for a stem: the whole name is cut
    ['x.' + 'e'.repeat(300), 'x.' + 'e'.repeat(253), 'x-1.' + 'e'.repeat(251), 'x-10000.' + 'e'.repeat(247)],
    // a name of exactly 255 bytes is kept as it is
    ['中'.repeat(84) + '.mp', '中'.repeat(84) + '.mp', '中'.repeat(83) + '-1.mp', '中'.repeat(82) + '-10000.mp'],
  ])('long name %#: cut, numbered #1 and #10000 within 255 bytes', (input, cut, first, far) => {
    const clean = cleanFileName(input)
    expect(clean).toBe(cut)
    expect(numberedName(clean, 1)).toBe(first)
    expect(numberedName(clean, 10000)).toBe(far)
    for (const name of [clean, numberedName(clean, 1), numberedName(clean, 10000)]) expect(bytes(name)).toBeLessThanOrEqual(255)
    expect(safeFileName('dir/' + input)).toBe(cut)
  })
})
