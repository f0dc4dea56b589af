// Ad studio: the catalogue of industry style templates and web-version projects on the backend,
// the styled brief built from a template's style, and the hand-over to the production page.

import { backend } from '@/shell/api'
import { newShot, type AutoProducePrefill, type ScriptSentence, type Shot } from '@/create/produce/script'
import { SHOWN_LIST_CAP, listCut, listField, readList, readShape, textOf as outsideText, type Shape } from '@/create/common/outside'

export const PREFILL_KEY = 'ads_produce_prefill'

export interface AdIndustry {
  id: number
  name: string
}

export interface StyleDna {
  narrative_model?: string
  rhythm?: string
  hook_pattern?: string
  tone?: string
}

export interface AdTemplate {
  id: number
  style_name?: string
  industry_id?: number
  industry_name?: string
  preview_cover?: string
  dna_brief?: StyleDna | null
}

export interface AdProject {
  id: number
  project_name?: string
  duration_seconds?: number | null
  updated_at?: string
}

export interface StoryboardItem {
  subtitle?: unknown
  seconds?: unknown
  visual?: unknown
}

export interface AdProjectDetail {
  id: number
  project_name?: string
  storyboard_json?: unknown
  audio_url?: string
}

export const RHYTHM_LABELS: Readonly<Record<string, string>> = Object.freeze({
  slow: '舒缓',
  medium: '中速',
  fast: '快节奏、短句密集',
})

export const NARRATIVE_LABELS: Readonly<Record<string, string>> = Object.freeze({
  pain_point_solve: '先抛痛点再给解决方案',
  product_showcase: '直给产品展示',
  story: '小剧情叙事',
  testimonial: '真实口碑见证',
  comparison: '对比测评',
  tutorial: '教程演示',
  trend_hook: '热点借势开场',
})

function labelOf(table: Readonly<Record<string, string>>, key: unknown): string {
  return typeof key === 'string' && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : ''
}

// What the page reads of the backend's records: object entries only, fields of the wrong type absent.
const STYLE_DNA: Shape = { narrative_model: 'text', rhythm: 'text', hook_pattern: 'text', tone: 'text' }
const INDUSTRY: Shape = { id: 'number', name: 'text' }
const TEMPLATE: Shape = {
  id: 'number',
  style_name: 'text',
  industry_id: 'number',
  industry_name: 'text',
  preview_cover: 'text',
  dna_brief: STYLE_DNA,
}
const PROJECT: Shape = { id: 'number', project_name: 'text', duration_seconds: 'number', updated_at: 'text' }

/** The entries of a list that carry an id (of at most SHOWN_LIST_CAP entries read). */
function withIds<T>(value: unknown, shape: Shape): T[] {
  return readList<Record<string, unknown>>(value, shape, SHOWN_LIST_CAP).filter((r) => r.id !== undefined) as T[]
}

type Answer = Record<string, unknown> | null | undefined

export async function adsIndustries(): Promise<AdIndustry[]> {
  const a = await backend.get<Answer>('/api/ads/industries', undefined, { keepFirst: [listCut(['industries'])] })
  return withIds<AdIndustry>(listField(a, 'industries', '行业列表'), INDUSTRY).map((i) => ({ ...i, name: i.name ?? '' }))
}

export async function adsTemplates(industryId: number): Promise<AdTemplate[]> {
  const a = await backend.get<Answer>('/api/ads/templates', { industry_id: industryId || 0 }, { keepFirst: [listCut(['templates'])] })
  return withIds<AdTemplate>(listField(a, 'templates', '样板列表'), TEMPLATE)
}

export async function adsTemplateDetail(id: number | string): Promise<{ style_dna?: StyleDna | null } & Record<string, unknown>> {
  const a = await backend.get<Answer>(`/api/ads/templates/${encodeURIComponent(String(id))}`)
  return readShape<{ style_dna?: StyleDna }>(a?.template, { ...TEMPLATE, style_dna: STYLE_DNA })
}

export async function adsProjects(): Promise<AdProject[]> {
  const a = await backend.get<Answer>('/api/ads/projects', undefined, { keepFirst: [listCut(['projects'])] })
  return withIds<AdProject>(listField(a, 'projects', '工程列表'), PROJECT)
}

export async function adsProjectDetail(id: number | string): Promise<AdProjectDetail> {
  const a = await backend.get<Answer>(`/api/ads/projects/${encodeURIComponent(String(id))}`)
  return readShape<AdProjectDetail>(a?.project, { id: 'number', project_name: 'text', storyboard_json: 'value', audio_url: 'text' })
}

function textOf(value: unknown): string {
  return outsideText(value).trim()
}

/** The brief handed to the production page: the product (or the text to imitate), the industry and the style. */
export function buildStyledBrief(
  productText: string,
  dna: StyleDna | null | undefined,
  industryName?: string,
  imitationText?: string,
): string {
  const lines: string[] = []
  const imitation = textOf(imitationText)
  if (imitation) {
    lines.push(
      '【仿写素材】以下是参考视频的口播文案，请以它的主题与信息点为素材重新创作（不得连续 15 字与原文相同）：',
      imitation,
    )
  } else {
    lines.push('【产品/店铺】' + textOf(productText))
  }
  if (industryName) lines.push('【行业】' + industryName)
  if (dna && typeof dna === 'object') {
    const parts: string[] = []
    const narrative = labelOf(NARRATIVE_LABELS, dna.narrative_model)
    if (narrative) parts.push('叙事结构：' + narrative)
    const rhythm = labelOf(RHYTHM_LABELS, dna.rhythm)
    if (rhythm) parts.push('节奏：' + rhythm)
    if (textOf(dna.hook_pattern)) parts.push('开头钩子：' + textOf(dna.hook_pattern))
    if (textOf(dna.tone)) parts.push('语气人设：' + textOf(dna.tone))
    if (parts.length) lines.push('【风格要求】' + parts.join('；'))
  }
  return lines.join('\n')
}

/** The tags of a template tile: narrative, rhythm and tone, each when known. */
export function dnaBriefTags(dna: StyleDna | null | undefined): string[] {
  if (!dna || typeof dna !== 'object') return []
  return [labelOf(NARRATIVE_LABELS, dna.narrative_model), labelOf(RHYTHM_LABELS, dna.rhythm), textOf(dna.tone)].filter(
    (t) => t !== '',
  )
}

function store(value: AutoProducePrefill): void {
  sessionStorage.setItem(PREFILL_KEY, JSON.stringify(value))
}

export function sendToAutoProduce(brief: string, durationHint?: string): void {
  store({ brief: brief === undefined || brief === null ? '' : String(brief), durationHint: durationHint || '15-30秒' })
}

/** The duration hint of a total length in seconds. */
export function durationHintFor(totalSeconds: number): string {
  if (totalSeconds > 45) return '60-90秒'
  if (totalSeconds > 25) return '30-60秒'
  return '15-30秒'
}

/** Hands a web-version project over: its storyboard becomes the shots, its subtitles the script. */
export function sendProjectToAutoProduce(detail: AdProjectDetail): void {
  const board = readList<StoryboardItem>(detail?.storyboard_json, { subtitle: 'value', seconds: 'figure', visual: 'value' })
  const shots: Shot[] = board.map((item, i) =>
    newShot(i + 1, textOf(item.subtitle), typeof item.seconds === 'number' ? item.seconds : 0, textOf(item.visual)),
  )
  const sentences: ScriptSentence[] = shots.map((s) => ({ index: s.index, text: s.text, seconds: s.seconds }))
  const totalSeconds = Math.round(shots.reduce((sum, s) => sum + s.seconds, 0))
  const name = textOf(detail?.project_name)
  store({
    brief: '【来自网页端工程】' + name,
    durationHint: durationHintFor(totalSeconds),
    project: {
      id: detail?.id,
      name,
      shots,
      sentences,
      fullScript: shots
        .map((s) => s.text)
        .filter((t) => t !== '')
        .join(''),
      totalSeconds,
      audioUrl: typeof detail?.audio_url === 'string' ? detail.audio_url : '',
    },
  })
}

/** Reads the hand-over once: the key is removed; null when absent or not JSON. */
export function takeAutoProducePrefill(): AutoProducePrefill | null {
  let text: string | null
  try {
    text = sessionStorage.getItem(PREFILL_KEY)
  } catch {
    return null
  }
  if (text === null) return null
  sessionStorage.removeItem(PREFILL_KEY)
  try {
    const value: unknown = JSON.parse(text)
    return value && typeof value === 'object' ? (value as AutoProducePrefill) : null
  } catch {
    return null
  }
}
