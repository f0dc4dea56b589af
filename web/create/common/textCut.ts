// Cuts of user text by characters as people count them (Unicode code points), or by UTF-8 bytes
// where a limit counts bytes (file names): a cut never splits a character, so an emoji or a rare
// CJK character at the cut is kept whole or dropped whole, never left as half a character.

/** The number of code points of the text. */
export function codePointLength(text: string): number {
  let n = 0
  for (const _ of text) n++
  return n
}

/** The first `max` code points of the text (the whole text when it is shorter). */
export function cutText(text: string, max: number): string {
  if (max <= 0) return ''
  // Fast path: even counting every unit as one code point the text fits.
  if (text.length <= max) return text
  let out = ''
  let n = 0
  for (const ch of text) {
    if (n === max) break
    out += ch
    n++
  }
  return out
}

/** UTF-8 bytes of one character (a lone surrogate is written as the 3-byte replacement). */
function utf8Bytes(ch: string): number {
  const cp = ch.codePointAt(0) ?? 0
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4
}

/** The length of the text in UTF-8 bytes (file names count in bytes). */
export function utf8Length(text: string): number {
  let n = 0
  for (const ch of text) n += utf8Bytes(ch)
  return n
}

/** The text cut to at most `limit` UTF-8 bytes, never inside a character. */
export function cutUtf8(text: string, limit: number): string {
  let out = ''
  let n = 0
  for (const ch of text) {
    n += utf8Bytes(ch)
    if (n > limit) break
    out += ch
  }
  return out
}

/** The trimmed text cut to `max` code points (job notes, summaries). */
export function cutTrimmed(text: string | null | undefined, max: number): string {
  return cutText((text ?? '').trim(), max)
}

/**
 * The most code points a box clamped to a few lines (.qv-clamp) is given of an outside text: more
 * than its lines can ever show, however narrow the characters. The box lays out all the text it
 * holds before clamping, so a word of 100,000 characters would cost the page a fifth of a second
 * per box; the element's title keeps the whole text.
 */
export const CLAMPED_TEXT_CAP = 3000

/** An outside text as a clamped box shows it: cut to CLAMPED_TEXT_CAP code points ("" when absent). */
export function clampedText(text: string | null | undefined): string {
  return cutText(text ?? '', CLAMPED_TEXT_CAP)
}
