// Reading answers of outside parties (the backend service, the AI provider). Their answers are
// untrusted: a list keeps only the plain-object entries a page can read, a field of the wrong
// type reads as absent, and a value becomes text without calling any method of it (an object
// whose toString is missing, not a function or throwing never breaks a page).

import type { ListCut } from '@/shell/native'

export type OutsideRecord = Record<string, unknown>

/** True for a plain object (not null, not a list). */
export function isRecord(value: unknown): value is OutsideRecord {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** The value when it is a plain object, else an empty one. */
export function recordOf(value: unknown): OutsideRecord {
  return isRecord(value) ? value : {}
}

/**
 * The most entries a page shows of an outside list it cannot ask a page of (templates, materials,
 * voices, tools): more would only slow the window down, never help the user.
 */
export const SHOWN_LIST_CAP = 100

/**
 * Of a long outside list, the shell passes on LIST_CUT_FACTOR times as many entries as its reader
 * keeps (see listCut). Readers skip malformed entries and keep the first `cap` good ones, so a cut
 * at exactly `cap` would show fewer entries as soon as one early entry is broken; four times as
 * many keeps every answer a real service sends (a page, or a short list) whole and still fills
 * the page when the first three quarters are broken, while an answer of 50,000 entries arrives
 * as a few hundred of them.
 */
export const LIST_CUT_FACTOR = 4

/**
 * The cut of the list at `path` of a JSON answer (object keys from the root) for a reader that
 * keeps at most `cap` entries of it: the list arrives with its first LIST_CUT_FACTOR × cap entries.
 */
export function listCut(path: string[], cap: number = SHOWN_LIST_CAP): ListCut {
  return { path, max: LIST_CUT_FACTOR * Math.max(0, Math.ceil(cap)) }
}

/**
 * The first `cap` entries of an outside list that `keep` takes, in order; none unless a list came.
 * A page passes the page size it asked for (or the most entries it shows) as `cap`: a list of any
 * length then costs what a page of it costs, and the entries past the cap are not even looked at.
 */
export function firstOf<T>(value: unknown, keep: (entry: unknown) => entry is T, cap = Infinity): T[] {
  const out: T[] = []
  if (!Array.isArray(value)) return out
  for (let i = 0; i < value.length && out.length < cap; i++) {
    const entry: unknown = value[i]
    if (keep(entry)) out.push(entry)
  }
  return out
}

/** The plain-object entries of a list, in order, at most `cap` of them; none unless a list came. */
export function records(value: unknown, cap?: number): OutsideRecord[] {
  return firstOf(value, isRecord, cap)
}

/**
 * The failure of an outside answer that is not what the page asked for: another shape, a bare
 * value (null, a number, a text), a maintenance page sent with status 200, JSON sent as text. It
 * is a failure, never an empty list or a default setting: the page shows it with a retry.
 */
export class UnreadableAnswer extends Error {
  constructor(what: string) {
    super(`服务器返回的${what}无法读取`)
    this.name = 'UnreadableAnswer'
  }
}

/**
 * The list under `field` of an outside answer, as it came (readers then keep its good entries).
 * Fails with UnreadableAnswer(`what`) unless the answer is an object holding a list there: only a
 * list that came empty is an empty list.
 */
export function listField(answer: unknown, field: string, what: string): unknown[] {
  const list = isRecord(answer) ? answer[field] : undefined
  if (!Array.isArray(list)) throw new UnreadableAnswer(what)
  return list
}

/**
 * An outside answer that carries a record of which every field may be absent (a configuration,
 * a set of lists): the answer as an object. Fails with UnreadableAnswer(`what`) unless it is an
 * object holding at least one of `fields` (an object with none of them, such as {"data": null},
 * is some other answer, not a record whose fields are all absent).
 */
export function recordWith(answer: unknown, fields: readonly string[], what: string): OutsideRecord {
  if (!isRecord(answer) || !fields.some((f) => Object.prototype.hasOwnProperty.call(answer, f))) {
    throw new UnreadableAnswer(what)
  }
  return answer
}

/** A text field: the value when it is text, else undefined. */
export function str(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined
}

/** A number field: the value when it is a finite number, else undefined. */
export function num(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined
}

/** A figure that may come as a number or as numeric text; anything else is undefined. */
export function figureOf(value: unknown): number | undefined {
  if (typeof value === 'number') return Number.isFinite(value) ? value : undefined
  if (typeof value !== 'string' || value.trim() === '') return undefined
  const n = Number(value)
  return Number.isFinite(n) ? n : undefined
}

/** A record id: text or a finite number, else undefined. */
export function idOf(value: unknown): string | number | undefined {
  if (typeof value === 'string') return value
  return num(value)
}

/**
 * An outside value as text, without calling any of its methods: text as it is, finite numbers
 * and booleans written out, anything else (absent, objects, lists) "".
 */
export function textOf(value: unknown): string {
  if (typeof value === 'string') return value
  if (typeof value === 'number') return Number.isFinite(value) ? String(value) : ''
  if (typeof value === 'boolean') return String(value)
  return ''
}

const isTextEntry = (v: unknown): v is string | number => typeof v === 'string' || (typeof v === 'number' && Number.isFinite(v))

/**
 * A list of texts: the text and number entries as text (at most `cap` of them), others dropped;
 * none unless a list came.
 */
export function textList(value: unknown, cap?: number): string[] {
  return firstOf(value, isTextEntry, cap).map(textOf)
}

/**
 * How a reader takes one field: 'text' (text only), 'number' (a finite number), 'figure' (a
 * number or numeric text, as a number), 'id' (text or a finite number), 'flag' (a boolean),
 * 'texts' (a list of texts, see textList), 'value' (any JSON value, taken as it came), a nested
 * shape (an object read the same way) or a one-entry list of a shape (a list of such objects).
 */
export type FieldKind = 'text' | 'number' | 'figure' | 'id' | 'flag' | 'texts' | 'value' | Shape | readonly [Shape]

export interface Shape {
  readonly [field: string]: FieldKind
}

function readField(value: unknown, kind: FieldKind): unknown {
  switch (kind) {
    case 'text':
      return str(value)
    case 'number':
      return num(value)
    case 'figure':
      return figureOf(value)
    case 'id':
      return idOf(value)
    case 'flag':
      return typeof value === 'boolean' ? value : undefined
    case 'texts':
      return textList(value)
    case 'value':
      return value
    default:
      if (Array.isArray(kind)) return readList(value, kind[0])
      return isRecord(value) ? readShape(value, kind as Shape) : undefined
  }
}

/**
 * The fields of `shape` from an outside object, each by its kind; a field that is missing or of
 * the wrong type is left out (reads as absent), fields not in the shape are dropped. A value
 * that is not an object reads as an empty one.
 */
export function readShape<T = OutsideRecord>(value: unknown, shape: Shape): T {
  const from = recordOf(value)
  const out: OutsideRecord = {}
  for (const [field, kind] of Object.entries(shape)) {
    if (!Object.prototype.hasOwnProperty.call(from, field)) continue
    const got = readField(from[field], kind)
    if (got !== undefined) out[field] = got
  }
  return out as T
}

/** The object entries of an outside list (at most `cap`), each read by `shape`; none unless a list came. */
export function readList<T = OutsideRecord>(value: unknown, shape: Shape, cap?: number): T[] {
  return records(value, cap).map((r) => readShape<T>(r, shape))
}
