// Types of the fake backend's hostile answers for TypeScript tests.
import type { FakeAnswer } from '../fake-http.d.mts'

/** "METHOD path" → the hostile answer of that load. */
export function hostileAnswers(): Record<string, FakeAnswer>
export function installHostile(fake: { override(method: string, path: string, answer: FakeAnswer): void }): void
