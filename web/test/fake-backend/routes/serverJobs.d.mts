// Types of the server-jobs family of the fake backend, for TypeScript tests.
export const TOOLBOX: Array<{ key: string; label: string; desc: string; cat: string; out: string }>
export const serverJobRoutes: unknown[]
export function serverJobsState(state: unknown): {
  upscaleLimits: Record<string, unknown>
  watermarkLimits: Record<string, unknown>
  readsToFinish: number
  failWith: string
  [field: string]: any
}
