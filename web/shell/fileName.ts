// File-name rules for names that come from outside (backend answers, URLs): the same cleaning
// the shell's media library applies, so a saved name can never leave its folder.

const FORBIDDEN = new Set(['/', '\\', ':', '*', '?', '"', '<', '>', '|'])

function isControl(cp: number): boolean {
  return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)
}

/** The last path component of a name, with "/" and "\" both counted as separators. */
export function lastComponent(name: string): string {
  const parts = String(name ?? '').split(/[/\\]/)
  return parts[parts.length - 1] ?? ''
}

/**
 * Cleans a file name: separators, reserved characters and control characters become "_",
 * white space is trimmed at both ends, then dots at both ends are removed; nothing left gives "file".
 */
export function cleanFileName(name: string): string {
  let out = ''
  for (const ch of String(name ?? '')) {
    const cp = ch.codePointAt(0) ?? 0
    out += FORBIDDEN.has(ch) || isControl(cp) ? '_' : ch
  }
  out = out.trim().replace(/^\.+/, '').replace(/\.+$/, '')
  return out || 'file'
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

/** The n-th alternative of a name: "clip-2.mp4", or "notes-2" without extension. */
export function numberedName(name: string, n: number): string {
  const { stem, ext } = splitExtension(name)
  return ext ? `${stem}-${n}.${ext}` : `${stem}-${n}`
}

export const MAX_NUMBERED = 9999
