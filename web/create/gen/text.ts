// Pure text rules of the generation, transcription and prompt pages: batch lines, link lists,
// pasting, saved-file names, instruction lines of a product copy, model choice.

import { cutText } from '@/create/common/textCut'
import { saveBaseName } from '@/create/history/saveName'
import { lastComponent, splitExtension } from '@/shell/fileName'

export const BATCH_MAX = 20
export const LINK_MAX = 20

/** Lines of a field split at LF or CRLF, trimmed, without empty ones. */
function trimmedLines(text: string): string[] {
  return String(text ?? '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '')
}

/** The prompts of a batch: one per non-empty line, at most `max`. */
export function batchLines(text: string, max = BATCH_MAX): string[] {
  return trimmedLines(text).slice(0, max)
}

/** The links of the video-to-text field: non-empty, without repeats (first stays), at most `max`. */
export function linkList(text: string, max = LINK_MAX): string[] {
  const out: string[] = []
  for (const line of trimmedLines(text)) {
    if (out.length >= max) break
    if (!out.includes(line)) out.push(line)
  }
  return out
}

/**
 * The field after pasting clipboard text: appended on a new line when the field holds anything
 * but white space (its trailing white space dropped first), else the clipboard text alone.
 */
export function pasteInto(field: string, clip: string): string {
  const current = String(field ?? '')
  if (current.trim() === '') return clip
  return current.replace(/\s+$/, '') + '\n' + clip
}

/** The base of a saved file: the trimmed text's first 12 characters, unsafe runs made one hyphen, or the fallback. */
export function saveBase(text: string | null | undefined, fallback: string): string {
  return saveBaseName(String(text ?? '').trim(), fallback)
}

/** The file name of a local path without its extension ("/p/a.b.mp4" → "a.b"); the name itself when it has none. */
export function fileStem(path: string): string {
  return splitExtension(lastComponent(path)).stem
}

/** The history summary: trimmed and cut to 60 characters. */
export function summaryOf(text: string): string {
  return cutText(String(text ?? '').trim(), 60)
}

/** Label + " · " + text when the text is not blank, else the label. */
export function labelled(label: string, text: string): string {
  const t = String(text ?? '').trim()
  return t ? `${label} · ${t}` : label
}

/**
 * Instruction lines of a product copy: each line that, trimmed, begins with "指令：" or "指令:",
 * without that prefix and the spaces after it, when something is left.
 */
export function instructionLines(copy: string): string[] {
  const out: string[] = []
  for (const raw of String(copy ?? '').split(/\r?\n/)) {
    const m = /^指令[：:]\s*(.*)$/.exec(raw.trim())
    if (m && m[1].trim() !== '') out.push(m[1].trim())
  }
  return out
}

/** "复制全部" of the video-to-text page: "【i】link\ntranscript" per item with text, joined by one empty line. */
export function copyAllText(items: ReadonlyArray<{ url: string; transcript: string }>): string {
  return items
    .filter((i) => i.transcript)
    .map((i, n) => `【${n + 1}】${i.url}\n${i.transcript}`)
    .join('\n\n')
}
