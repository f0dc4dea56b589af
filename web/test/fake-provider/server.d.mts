// Types of the fake AI provider for TypeScript tests.
import type { FakeAnswer, FakeServer, LoggedRequest } from '../fake-http.d.mts'

export type { FakeAnswer, LoggedRequest }

/** One state of a scripted job: an `output` object, or a whole answer when `status` is a number. */
export type JobStep = Record<string, unknown> | FakeAnswer

export interface FakeProvider extends FakeServer {
  /** `<url>/api/v1` */
  nativeBase: string
  /** `<url>/compatible-mode/v1` */
  compatBase: string
  scriptJob(steps: JobStep[]): void
  setKeys(keys: string[] | null): void
  setChatReply(text: string | null): void
}

export function startFakeProvider(options?: { port?: number; keys?: string[] }): Promise<FakeProvider>

/** The fixed loopback port a test build of the interface calls (from web/.env.test). */
export function testBuildPort(): number
