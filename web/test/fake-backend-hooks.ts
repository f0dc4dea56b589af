// Shared setup of the tests that reach the loopback fake backend through the native fake.
// The test file still mocks the native layer itself (vi.mock is hoisted per file):
//   vi.mock('@/shell/native', () => import('@/test/native-fake'))
//   useFakeBackend()
//   … fake.queue('GET', '/api/me', …)

import { afterAll, beforeAll, beforeEach } from 'vitest'
import { native } from '@/test/native-fake'
import { startFakeBackend, type FakeBackend } from '@/test/fake-backend/server.mjs'

/** The test file's fake backend; set once useFakeBackend's start-up has run. */
export let fake: FakeBackend

/**
 * Starts a fake backend for the test file (closed after its last case) and gives every case a
 * clean slate: empty local storage, a reset native fake, the backend's state (seeded users
 * kept) and log cleared, and the interface pointed at the backend.
 */
export function useFakeBackend(options?: Parameters<typeof startFakeBackend>[0]): void {
  beforeAll(async () => {
    fake = await startFakeBackend(options)
  })
  afterAll(() => fake.close())
  beforeEach(() => {
    localStorage.clear()
    native.reset()
    fake.reset()
    fake.clearLog()
    localStorage.setItem('vt_api_base', fake.url)
  })
}
