// Types of the shared plumbing of the loopback fakes for TypeScript tests.

/** A scripted or built-in answer of a fake. */
export interface FakeAnswer {
  status?: number
  /** The status line's reason phrase, one byte per character. */
  reason?: string
  json?: unknown
  body?: string | Uint8Array
  html?: string
  contentType?: string
  headers?: Record<string, string>
  delayMs?: number
  drop?: true | 'mid-body'
  hang?: true
  /** An endless answer: `first`, then `piece` every `everyMs` ms (0: as fast as taken) until the client closes. */
  stream?: { first?: string; piece: string | Uint8Array; everyMs?: number }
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

/** What every fake's handle has: its address, the request log and scripted answers. */
export interface FakeServer {
  url: string
  port: number
  state: any
  readonly requests: LoggedRequest[]
  requestsTo(method: string, path: string): LoggedRequest[]
  clearLog(): void
  queue(method: string, path: string, answers: FakeAnswer | FakeAnswer[] | ((ctx: any) => FakeAnswer)): void
  override(method: string, path: string, answer: FakeAnswer): void
  reset(): void
  close(): Promise<void>
}

export function scriptedState(): { queues: Map<string, unknown[]>; overrides: Map<string, unknown>; requests: LoggedRequest[] }
export function refillState(state: object, fresh: object): void
export function queueAnswer(state: any, method: string, path: string, answers: unknown): void
export function takeQueued(state: any, method: string, path: string): unknown
export function bearerOf(req: { headers: Record<string, unknown> }): string | null
export function pathAfter(path: string, prefix: string): string
export function pageOf<T>(items: T[], query: URLSearchParams, sizeParam: string, defaultSize: number): { items: T[]; total: number }
export function wavFile(rate: number, samples: number, sampleAt?: (i: number) => number): Uint8Array
export function startFakeServer(options: Record<string, any>): Promise<FakeServer & Record<string, any>>
export function serveFromCommandLine(
  moduleUrl: string,
  start: (args: { port: number; flags: Map<string, string[]> }) => Promise<{ port: number; close(): Promise<void> }>,
): Promise<void>
