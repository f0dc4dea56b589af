// Geometry of the trend chart: a pure function of the points, the height and the format, so the
// component only draws what this answers.

export interface ChartPoint {
  label: string
  value?: number | null
}

export interface AxisLabel {
  x: number
  text: string
  anchor: 'start' | 'middle' | 'end'
}

export interface ChartGeometry {
  /** False when fewer than 2 points have a value: the chart shows only its note. */
  enough: boolean
  width: number
  height: number
  /** One polyline "x,y x,y …" per run of consecutive points with a value. */
  runs: string[]
  /** Closed area path through every positioned point, empty with fewer than 2. */
  area: string
  gridY: number[]
  dots: Array<{ x: number; y: number }>
  labels: AxisLabel[]
  /** Heading: the last value with its unit, and the change over the range. */
  current: string
  change: { dir: 'up' | 'down' | 'flat'; text: string } | null
}

export const CHART_WIDTH = 720
const LEFT = 8
const RIGHT = 8
const TOP = 12
const BOTTOM = 22

export const NOT_ENOUGH_NOTE = ' 暂无足够的历史数据 —— 系统每小时保存一次快照，稍后再来看趋势。 '

function hasValue(p: ChartPoint | undefined): p is ChartPoint & { value: number } {
  return !!p && typeof p.value === 'number' && Number.isFinite(p.value)
}

/** The chart's default format: "—" for no value, else at most one decimal without trailing zeros. */
export function defaultChartFormat(v: number | null | undefined): string {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '—'
  return String(Math.round(v * 10) / 10)
}

const r1 = (n: number) => (Math.round(n * 10) / 10).toFixed(1)

export function chartGeometry(
  points: readonly ChartPoint[],
  height = 160,
  unit = '',
  fmt: (v: number | null | undefined) => string = defaultChartFormat,
): ChartGeometry {
  const valid = points.filter(hasValue)
  const w = CHART_WIDTH - LEFT - RIGHT
  const h = height - TOP - BOTTOM
  const base: ChartGeometry = {
    enough: valid.length >= 2,
    width: CHART_WIDTH,
    height,
    runs: [],
    area: '',
    gridY: [TOP, TOP + h / 2, TOP + h],
    dots: [],
    labels: [],
    current: '',
    change: null,
  }
  const first = valid[0]
  const last = valid[valid.length - 1]
  base.current = `${fmt(last ? last.value : undefined)}${unit}`
  if (first && last) {
    const d = last.value - first.value
    base.change = { dir: d > 0 ? 'up' : d < 0 ? 'down' : 'flat', text: fmt(Math.abs(d)) }
  }
  if (!base.enough) return base

  let min = Math.min(...valid.map((p) => p.value))
  let max = Math.max(...valid.map((p) => p.value))
  if (min === max) {
    min -= 1
    max += 1
  }
  const pad = (max - min) * 0.12
  min -= pad
  max += pad

  const n = points.length
  const xAt = (i: number) => (n === 1 ? LEFT + w / 2 : LEFT + (w * i) / (n - 1))
  const positioned: Array<{ x: number; y: number } | null> = points.map((p, i) =>
    hasValue(p) ? { x: xAt(i), y: TOP + h - ((p.value - min) / (max - min)) * h } : null,
  )

  let run: string[] = []
  for (const pos of positioned) {
    if (pos) run.push(`${r1(pos.x)},${r1(pos.y)}`)
    else if (run.length) {
      base.runs.push(run.join(' '))
      run = []
    }
  }
  if (run.length) base.runs.push(run.join(' '))

  const dots = positioned.filter((p): p is { x: number; y: number } => p !== null)
  base.dots = dots
  if (dots.length >= 2) {
    const baseline = height - BOTTOM
    const line = dots.map((d) => `L${r1(d.x)},${r1(d.y)}`).join(' ')
    base.area = `M${r1(dots[0].x)},${r1(baseline)} ${line} L${r1(dots[dots.length - 1].x)},${r1(baseline)} Z`
  }

  if (n >= 2) {
    const picks: Array<[number, AxisLabel['anchor']]> = [
      [0, 'start'],
      [Math.floor((n - 1) / 2), 'middle'],
      [n - 1, 'end'],
    ]
    const seen = new Set<number>()
    for (const [i, anchor] of picks) {
      if (seen.has(i)) continue
      seen.add(i)
      base.labels.push({ x: xAt(i), text: points[i].label, anchor })
    }
  }
  return base
}
