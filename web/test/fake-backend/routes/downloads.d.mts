// Types of the download family of the fake backend, for TypeScript tests.
export const downloadRoutes: unknown[]
export function downloadsState(state: unknown): {
  file: Uint8Array
  result: Record<string, unknown>
  fileFails: boolean
  [field: string]: any
}
