// Types of the fake backend's hostile answers for TypeScript tests.
import type { FakeAnswer } from '../fake-http.d.mts'

/** "METHOD path" → the hostile answer of that load. */
export function hostileAnswers(): Record<string, FakeAnswer>
/** The answers of the loads a transport mode spoils. */
export type HostileMode = 'lists' | 'cut-json' | 'hang'
export function transportAnswers(mode: Exclude<HostileMode, 'lists'>): Record<string, FakeAnswer>
/** The JSON text of a value cut off inside a string. */
export function cutJson(value: unknown): string
export function installHostile(fake: { override(method: string, path: string, answer: FakeAnswer): void }, mode?: HostileMode): void

export const LONG_LIST: number
export const LONG_WORD_LENGTH: number
/** "METHOD path" → the answer of that list load in the hostile sizes mode. */
export function hostileSizeAnswers(): Record<string, FakeAnswer>
export function installHostileSizes(fake: { override(method: string, path: string, answer: FakeAnswer): void }): void
