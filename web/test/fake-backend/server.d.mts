// Types of the fake backend for TypeScript tests.
import type { FakeAnswer, FakeServer, LoggedRequest } from '../fake-http.d.mts'

export type { FakeAnswer, LoggedRequest }

export interface FakeUser {
  username: string
  password: string
  [key: string]: unknown
}

export interface FakeBackend extends FakeServer {
  addUser(user: FakeUser): FakeUser & { id: number }
  issueToken(username: string): string
  revokeTokens(): void
  addLoginCode(code: string, username: string): void
  setConfig(config: unknown): void
  setTools(tools: unknown): void
  /** Hostile answers to the pages' loads until the next reset. */
  hostile(mode?: 'lists' | 'cut-json' | 'hang'): void
}

export function startFakeBackend(options?: { port?: number; users?: FakeUser[] }): Promise<FakeBackend>
