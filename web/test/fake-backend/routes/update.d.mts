// Types of the fake backend's update family for TypeScript tests.
export interface FakeRelease {
  platform: string
  versionCode: number
  channel?: string
  force?: boolean
  latest: Record<string, unknown>
}

export function publishRelease(state: unknown, release: FakeRelease): void
export const updateRoutes: unknown[]
