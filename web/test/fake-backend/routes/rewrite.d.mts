// Types of the video-rewrite family of the fake backend, for TypeScript tests.
export const rewriteRoutes: unknown[]
export function rewriteState(state: unknown): {
  assets: Map<string, { id: string; filename: string; duration?: number; data: Uint8Array }>
  ephemeral: 'ok' | number
  links: string[]
  [field: string]: any
}
