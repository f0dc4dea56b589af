// File-name rules for names that come from outside (backend answers, URLs): the same cleaning
// the shell's media library applies, so a saved name can never leave its folder.

import { cutUtf8, utf8Length } from '@/create/common/textCut'

const FORBIDDEN = new Set(['/', '\\', ':', '*', '?', '"', '<', '>', '|'])

function isControl(cp: number): boolean {
  return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)
}

/** Half of a UTF-16 surrogate pair standing alone (outside text cut inside an emoji). */
function isLoneSurrogate(cp: number): boolean {
  return cp >= 0xd800 && cp <= 0xdfff
}

/** The last path component of a name, with "/" and "\" both counted as separators. */
export function lastComponent(name: string): string {
  const parts = String(name ?? '').split(/[/\\]/)
  return parts[parts.length - 1] ?? ''
}

/** The longest file name the system takes, in bytes (UTF-8). */
export const MAX_NAME_BYTES = 255

/**
 * "<stem><suffix>.<ext>" within MAX_NAME_BYTES: the stem gives way, the extension stays (unless
 * it alone is too long to leave room for a stem, when the whole name is cut).
 */
function fittedName(stem: string, suffix: string, ext: string): string {
  const tail = utf8Length(suffix) + (ext ? utf8Length(ext) + 1 : 0)
  if (ext && tail + 1 > MAX_NAME_BYTES) return cutUtf8(`${stem}${suffix}.${ext}`, MAX_NAME_BYTES)
  const name = cutUtf8(stem, MAX_NAME_BYTES - tail) + suffix
  return ext ? `${name}.${ext}` : name
}

/**
 * Cleans a file name: separators, reserved characters and control characters become "_", half
 * of a surrogate pair is dropped (a file name is Unicode text; such a half names no character),
 * white space is trimmed at both ends, then dots at both ends are removed; nothing left gives "file".
 * A name longer than MAX_NAME_BYTES is shortened at a character boundary, keeping its extension.
 */
export function cleanFileName(name: string): string {
  let out = ''
  for (const ch of String(name ?? '')) {
    const cp = ch.codePointAt(0) ?? 0
    if (isLoneSurrogate(cp)) continue
    out += FORBIDDEN.has(ch) || isControl(cp) ? '_' : ch
  }
  out = out.trim().replace(/^\.+/, '').replace(/\.+$/, '')
  if (!out) return 'file'
  if (utf8Length(out) <= MAX_NAME_BYTES) return out
  const { stem, ext } = splitExtension(out)
  return fittedName(stem, '', ext)
}

/** Keeps only the last component of an outside name and cleans it. */
export function safeFileName(name: string): string {
  return cleanFileName(lastComponent(name))
}

/** Splits at the last "." (a cleaned name neither begins nor ends with "."). */
export function splitExtension(name: string): { stem: string; ext: string } {
  const dot = name.lastIndexOf('.')
  if (dot <= 0) return { stem: name, ext: '' }
  return { stem: name.slice(0, dot), ext: name.slice(dot + 1) }
}

/**
 * The n-th alternative of a name: "clip-2.mp4", or "notes-2" without extension. The stem gives
 * way to the number so that the name stays within MAX_NAME_BYTES.
 */
export function numberedName(name: string, n: number): string {
  const { stem, ext } = splitExtension(name)
  return fittedName(stem, `-${n}`, ext)
}

export const MAX_NUMBERED = 9999
