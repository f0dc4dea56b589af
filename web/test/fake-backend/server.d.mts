// Types of the fake backend for TypeScript tests.
export interface FakeAnswer {
  status?: number
  json?: unknown
  body?: string | Uint8Array
  html?: string
  contentType?: string
  headers?: Record<string, string>
  delayMs?: number
  drop?: true | 'mid-body'
}

export interface LoggedRequest {
  method: string
  path: string
  query: Record<string, string>
  search: string
  headers: Record<string, string | string[] | undefined>
  bodyText: string
  json: any
  at: number
}

export interface FakeUser {
  username: string
  password: string
  [key: string]: unknown
}

export interface FakeBackend {
  url: string
  port: number
  state: any
  readonly requests: LoggedRequest[]
  requestsTo(method: string, path: string): LoggedRequest[]
  clearLog(): void
  queue(method: string, path: string, answers: FakeAnswer | FakeAnswer[] | ((ctx: any) => FakeAnswer)): void
  override(method: string, path: string, answer: FakeAnswer): void
  addUser(user: FakeUser): FakeUser & { id: number }
  issueToken(username: string): string
  revokeTokens(): void
  addLoginCode(code: string, username: string): void
  setConfig(config: unknown): void
  setTools(tools: unknown): void
  reset(): void
  close(): Promise<void>
}

export function startFakeBackend(options?: { port?: number; users?: FakeUser[] }): Promise<FakeBackend>
