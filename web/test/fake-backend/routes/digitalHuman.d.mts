export const DH_KINDS: string[]
export interface FakeDhAsset {
  id: number
  kind: string
  name: string
  meta: unknown
  data: Uint8Array
  contentType: string
  url: string
}
export function dhState(state: any): { assets: Map<number, FakeDhAsset>; nextId: number }
export function planFor(state: any, body: any): { status: number; json: unknown }
export const digitalHumanRoutes: unknown[]
