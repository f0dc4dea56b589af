// Client of the backend's hotspot family (/api/v1/hotspot): every answer is unwrapped from its
// {code, data} envelope; failures are the backend client's (texts, status, 401 logout).

import { backendRequest } from '@/shell/api'

const ROOT = '/api/v1/hotspot'

/** The inner `data` of a {code, data} envelope; any other answer as it came. */
export function unwrapEnvelope<T = any>(answer: unknown): T {
  if (answer && typeof answer === 'object' && !Array.isArray(answer) && 'code' in answer && 'data' in answer) {
    return (answer as { data: T }).data
  }
  return answer as T
}

/** A backend id as one path segment: encoded, so it can never add segments or a query. */
function seg(id: string | number): string {
  return encodeURIComponent(String(id))
}

/** A route parameter as a record id: a positive integer, or null (the page shows its failure panel). */
export function routeId(value: unknown): number | null {
  const text = Array.isArray(value) ? value[0] : value
  if (typeof text !== 'string' && typeof text !== 'number') return null
  const s = String(text).trim()
  if (!/^\d+$/.test(s)) return null
  const n = Number(s)
  return Number.isSafeInteger(n) && n > 0 ? n : null
}

type Query = Record<string, string | number | boolean>

async function call<T>(method: string, path: string, body?: unknown, query?: Query): Promise<T> {
  const needsBody = method === 'POST' || method === 'PUT' || method === 'PATCH'
  const answer = await backendRequest(method, ROOT + path, needsBody ? (body ?? {}) : undefined, query)
  return unwrapEnvelope<T>(answer)
}

/** A list read: its items (none unless an array came) and its total as a number (0 when unreadable). */
async function listPage(path: string, query: Query): Promise<Page<any>> {
  const answer = await call<any>('GET', path, undefined, query)
  return { items: Array.isArray(answer?.items) ? answer.items : [], total: Number(answer?.total) || 0 }
}

export interface Option {
  value: string
  label: string
}

export interface HsMeta {
  enabled?: boolean
  platforms?: Option[]
  trend_stages?: Option[]
  topic_stages?: Option[]
  rewrite_modes?: Option[]
  target_formats?: Option[]
  chat_model?: string
  [key: string]: unknown
}

export interface Page<T> {
  items: T[]
  total: number
}

export interface TopicListParams {
  platform?: string
  trendStage?: string
  timeRange?: string
  keyword?: string
  page?: number
  pageSize?: number
}

export interface ContentListParams extends TopicListParams {
  sort?: string
}

export interface TopicContentParams {
  platform?: string
  sort?: string
  page?: number
  pageSize?: number
}

export interface ExtractOptions {
  extract_asr?: boolean
  extract_ocr?: boolean
  force?: boolean
}

export const hsApi = {
  meta: () => call<HsMeta>('GET', '/meta'),

  listTopics: (p: TopicListParams = {}) =>
    listPage('/topics', {
      platform: p.platform ?? 'ALL',
      trendStage: p.trendStage ?? '',
      timeRange: p.timeRange ?? '24H',
      keyword: p.keyword ?? '',
      page: p.page ?? 1,
      pageSize: p.pageSize ?? 12,
    }),

  topic: (id: string | number) => call<any>('GET', `/topics/${seg(id)}`),

  topicContents: (id: string | number, p: TopicContentParams = {}) =>
    listPage(`/topics/${seg(id)}/contents`, {
      platform: p.platform ?? '',
      sort: p.sort ?? 'HOT_SCORE',
      page: p.page ?? 1,
      pageSize: p.pageSize ?? 20,
    }),

  refreshTopicSummary: (id: string | number) => call<any>('POST', `/topics/${seg(id)}/refresh-summary`),

  listContents: (p: ContentListParams = {}) =>
    listPage('/contents', {
      platform: p.platform ?? 'ALL',
      trendStage: p.trendStage ?? '',
      timeRange: p.timeRange ?? '24H',
      keyword: p.keyword ?? '',
      sort: p.sort ?? 'HOT_SCORE',
      page: p.page ?? 1,
      pageSize: p.pageSize ?? 20,
    }),

  content: (id: string | number) => call<any>('GET', `/contents/${seg(id)}`),

  contentMetrics: (id: string | number, range = '24H') =>
    call<any>('GET', `/contents/${seg(id)}/metrics`, undefined, { range }),

  importContent: (url: string, extractText = false) =>
    call<{ created?: boolean; content?: { id?: number } }>('POST', '/contents/import', {
      url,
      extract_text: extractText,
    }),

  extractTexts: (id: string | number, o: ExtractOptions = {}) =>
    call<any>('POST', `/contents/${seg(id)}/extract`, {
      extract_asr: o.extract_asr !== false,
      extract_ocr: o.extract_ocr === true,
      force: o.force === true,
    }),

  analyzeContent: (id: string | number, force = false) =>
    call<any>('POST', `/contents/${seg(id)}/analyze?force=${force ? 'true' : 'false'}`),

  createRewriteTask: (task: Record<string, unknown>) => call<any>('POST', '/rewrite/tasks', task),

  listRewriteTasks: (page = 1, pageSize = 30) =>
    listPage('/rewrite/tasks', { page, pageSize }),

  rewriteTask: (id: string | number) => call<any>('GET', `/rewrite/tasks/${seg(id)}`),

  regenerate: (id: string | number) => call<any>('POST', `/rewrite/tasks/${seg(id)}/regenerate`),

  saveResult: (id: string | number, content: string, selected = false) =>
    call<any>('PUT', `/rewrite/results/${seg(id)}`, { content, selected }),

  listBroadcasts: (page = 1, pageSize = 30) =>
    listPage('/broadcasts', { page, pageSize }),

  createBroadcast: (record: Record<string, unknown>) => call<any>('POST', '/broadcasts', record),

  updateBroadcast: (id: string | number, fields: Record<string, unknown>) =>
    call<any>('PATCH', `/broadcasts/${seg(id)}`, fields),
}

// ---------------------------------------------------------------------------------------------
// Stages and display formats

export type TagStyle = 'info' | 'warning' | 'danger' | 'primary' | 'success'

const STAGES: Record<string, { style: TagStyle; label: string }> = {
  SEED: { style: 'info', label: '萌芽' },
  RISING: { style: 'warning', label: '上升' },
  EXPLODING: { style: 'danger', label: '爆发' },
  PEAK: { style: 'primary', label: '高峰' },
  DECLINING: { style: 'info', label: '衰退' },
  NORMAL: { style: 'info', label: '普通' },
  DISCOVERED: { style: 'info', label: '新发现' },
  CLOSED: { style: 'info', label: '已结束' },
}

/** Tag style and label of a trend stage; unknown values show themselves, an empty one "未知". */
export function stageInfo(value: unknown): { style: TagStyle; label: string } {
  const key = value === null || value === undefined ? '' : String(value)
  if (Object.prototype.hasOwnProperty.call(STAGES, key)) return STAGES[key]
  return { style: 'info', label: key || '未知' }
}

function absent(v: unknown): boolean {
  return v === null || v === undefined || v === ''
}

/** A list of texts from an answer: each entry as text, none unless an array came. */
export function textList(v: unknown): string[] {
  return Array.isArray(v) ? v.map(String) : []
}

/** A figure as a number: undefined when absent or not a finite number. */
export function figure(v: unknown): number | undefined {
  if (absent(v)) return undefined
  const n = Number(v)
  return Number.isFinite(n) ? n : undefined
}

/** Count: 亿 from 100,000,000, 万 from 10,000 (one decimal), else a rounded integer. */
export function fmtCount(v: unknown): string {
  if (absent(v)) return '—'
  const n = Number(v)
  if (!Number.isFinite(n)) return '—'
  const a = Math.abs(n)
  if (a >= 100_000_000) return `${(n / 100_000_000).toFixed(1)}亿`
  if (a >= 10_000) return `${(n / 10_000).toFixed(1)}万`
  return String(Math.round(n))
}

/** Change: a count with "+" before positive values. */
export function fmtChange(v: unknown): string {
  const text = fmtCount(v)
  if (text === '—') return text
  return Number(v) > 0 ? `+${text}` : text
}

/** Score: one decimal. */
export function fmtScore(v: unknown): string {
  if (absent(v)) return '—'
  const n = Number(v)
  return Number.isFinite(n) ? n.toFixed(1) : '—'
}

/** Time: "T" replaced by a space, the first 16 characters. */
export function fmtTime(v: unknown): string {
  if (absent(v)) return '—'
  return String(v).replace('T', ' ').slice(0, 16)
}
