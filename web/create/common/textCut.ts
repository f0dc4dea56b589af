// Cuts of user text by characters as people count them (Unicode code points): a cut never
// splits a surrogate pair, so an emoji or a rare CJK character at the cut is kept whole or
// dropped whole, never left as half a character.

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

/** The trimmed text cut to `max` code points (job notes, summaries). */
export function cutTrimmed(text: string | null | undefined, max: number): string {
  return cutText((text ?? '').trim(), max)
}
