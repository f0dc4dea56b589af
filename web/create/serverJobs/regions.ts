// Marked regions of the watermark page: rectangles drawn on the preview, kept as fractions of
// the frame [x, y, w, h] with four decimals, at most four of them.

export type Region = [number, number, number, number]

export const MAX_REGIONS = 4
export const MIN_REGION_PX = 8
export const TOO_MANY_REGIONS = '最多框选 4 个区域'

export interface Rect {
  left: number
  top: number
  width: number
  height: number
}

function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v))
}

function fraction(v: number, whole: number): number {
  return Number(clamp(v / whole, 0, 1).toFixed(4))
}

/** The rectangle between the press point and the pointer, the pointer held inside the box. */
export function dragRect(start: { x: number; y: number }, pointer: { x: number; y: number }, box: { width: number; height: number }): Rect {
  const x = clamp(pointer.x, 0, box.width)
  const y = clamp(pointer.y, 0, box.height)
  return {
    left: Math.min(start.x, x),
    top: Math.min(start.y, y),
    width: Math.abs(x - start.x),
    height: Math.abs(y - start.y),
  }
}

export type AddOutcome = { kind: 'added'; regions: Region[] } | { kind: 'ignored' } | { kind: 'full'; message: string }

/**
 * Adds a drawn rectangle: one under 8 px wide or high is dropped, a fifth one is refused with
 * the warning, otherwise it joins the list as fractions of the box.
 */
export function addRegion(regions: readonly Region[], rect: Rect, box: { width: number; height: number }): AddOutcome {
  if (rect.width < MIN_REGION_PX || rect.height < MIN_REGION_PX || box.width <= 0 || box.height <= 0) {
    return { kind: 'ignored' }
  }
  if (regions.length >= MAX_REGIONS) return { kind: 'full', message: TOO_MANY_REGIONS }
  const region: Region = [
    fraction(rect.left, box.width),
    fraction(rect.top, box.height),
    fraction(rect.width, box.width),
    fraction(rect.height, box.height),
  ]
  return { kind: 'added', regions: [...regions, region] }
}
