export const DEFAULT_PRICES: Record<string, number>
export function proxyConfig(state: any): {
  enabled: boolean
  keyConfigured: boolean
  prices: Record<string, number>
  jobs: Map<string, unknown>
  retalks: Map<string, unknown>
  next: number
}
export const proxyRoutes: unknown[]
