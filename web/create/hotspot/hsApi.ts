// Client of the backend's hotspot family (/api/v1/hotspot): every answer is unwrapped from its
// {code, data} envelope; failures are the backend client's (texts, status, 401 logout).

import { backendRequest, type ListCut } from '@/shell/api'
import { SHOWN_LIST_CAP, UnreadableAnswer, figureOf, isRecord, listCut, listField, readList, readShape, textList as outsideTexts, textOf, type Shape } from '@/create/common/outside'

/** The texts of an outside list as the hotspot pages show them: the first SHOWN_LIST_CAP. */
export const textList = (value: unknown): string[] => outsideTexts(value, SHOWN_LIST_CAP)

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

/**
 * One call of the family; `keepFirst` names lists of the answer the shell may cut (see hsCuts);
 * `generation` marks a call that waits while the service writes (a rewrite, an analysis).
 */
async function call<T>(
  method: string,
  path: string,
  body?: unknown,
  query?: Query,
  keepFirst?: readonly ListCut[],
  generation?: boolean,
): Promise<T> {
  const needsBody = method === 'POST' || method === 'PUT' || method === 'PATCH'
  const bodyArg = needsBody ? (body ?? {}) : undefined
  const answer =
    keepFirst || generation
      ? await backendRequest(method, ROOT + path, bodyArg, query, { keepFirst, generation })
      : await backendRequest(method, ROOT + path, bodyArg, query)
  return unwrapEnvelope<T>(answer)
}

/**
 * The cuts of the lists at `paths` of an answer (paths inside its `data`) for a reader that keeps
 * `cap` entries of each: the answer may come in its {code, data} envelope or bare, so each list
 * is named both ways (the way that leads to no list changes nothing).
 */
export function hsCuts(cap: number, ...paths: string[][]): ListCut[] {
  return paths.flatMap((p) => [listCut(['data', ...p], cap), listCut(p, cap)])
}

// The lists of the detail answers the pages show through textList (the first SHOWN_LIST_CAP).
const TOPIC_DETAIL_CUTS = hsCuts(
  SHOWN_LIST_CAP,
  ...['keywords', 'target_audience', 'emotion_tags', 'title_patterns', 'hook_patterns', 'content_structures', 'rewrite_angles', 'risk_flags'].map(
    (k) => ['ai', k],
  ),
  ['ai', 'recommended', 'formats'],
)
const CONTENT_DETAIL_CUTS = hsCuts(
  SHOWN_LIST_CAP,
  ['content', 'hashtags'],
  ['ai', 'core_points'],
  ['ai', 'structure', 'beats'],
  ['ai', 'rewrite_angles'],
  ['ai', 'risk_flags'],
)
// The writing versions of a rewrite task, of which the rewrite page keeps the first SHOWN_LIST_CAP.
const VERSION_CUTS = hsCuts(SHOWN_LIST_CAP, ['results'])

// ---- what the pages read of the answers --------------------------------------------------------
// Every answer is read through these shapes: lists keep only their object entries, a field of
// the wrong type reads as absent and fields the pages do not use are dropped.

const OPTION: Shape = { value: 'text', label: 'text' }
const PLATFORM_COUNT: Shape = { platform: 'text', label: 'text', count: 'figure' }

const TOPIC: Shape = {
  id: 'id',
  topic_name: 'text',
  topic_summary: 'text',
  trend_stage: 'text',
  hot_score: 'figure',
  growth_1h: 'figure',
  growth_6h: 'figure',
  growth_24h: 'figure',
  content_count: 'figure',
  platform_count: 'figure',
  last_active_at: 'text',
  platforms: [PLATFORM_COUNT],
}

const CONTENT: Shape = {
  id: 'id',
  title: 'text',
  platform: 'text',
  platform_label: 'text',
  author_name: 'text',
  published_at: 'text',
  trend_stage: 'text',
  hot_score: 'figure',
  growth_1h: 'figure',
  growth_6h: 'figure',
  growth_24h: 'figure',
  like_count: 'figure',
  view_count: 'figure',
  comment_count: 'figure',
  collect_count: 'figure',
  share_count: 'figure',
  author_follower_count: 'figure',
  cover_url: 'text',
  content_type_label: 'text',
  description: 'text',
  hashtags: 'texts',
  canonical_url: 'text',
}

const TOPIC_DETAIL: Shape = {
  topic: TOPIC,
  ai: {
    background: 'text',
    rising_reason: 'text',
    keywords: 'texts',
    target_audience: 'texts',
    emotion_tags: 'texts',
    title_patterns: 'texts',
    hook_patterns: 'texts',
    content_structures: 'texts',
    rewrite_angles: 'texts',
    recommended: { formats: 'texts', duration_seconds: 'figure', publish_time: 'text' },
    risk_flags: 'texts',
  },
  trend: [{ bucket: 'text', hot_score: 'figure', content_count: 'figure' }],
  platform_distribution: [PLATFORM_COUNT],
  top_contents: [{ platform: 'text', hot_score: 'figure' }],
  rising_contents: [{ id: 'id', platform_label: 'text', title: 'text', growth_1h: 'figure' }],
}

const CONTENT_DETAIL: Shape = {
  content: CONTENT,
  ai: {
    summary: 'text',
    hook_text: 'text',
    core_points: 'texts',
    structure: { pattern: 'text', beats: 'texts' },
    rewrite_angles: 'texts',
    risk_flags: 'texts',
  },
  score_breakdown: {
    bucket: 'text',
    growth_velocity_score: 'figure',
    engagement_score: 'figure',
    acceleration_score: 'figure',
    freshness_score: 'figure',
    cross_platform_score: 'figure',
  },
  texts: [{ text_type: 'text', status: 'text', clean_text: 'text', raw_text: 'text', error_message: 'text' }],
  topics: [{ id: 'id', topic_name: 'text', hot_score: 'figure' }],
}

const METRICS: Shape = {
  metrics: [
    {
      bucket: 'text',
      like_count: 'figure',
      view_count: 'figure',
      comment_count: 'figure',
      collect_count: 'figure',
      share_count: 'figure',
    },
  ],
  scores: [{ bucket: 'text', hot_score: 'figure' }],
}

const META: Shape = {
  enabled: 'flag',
  platforms: [OPTION],
  trend_stages: [OPTION],
  topic_stages: [OPTION],
  rewrite_modes: [OPTION],
  target_formats: [OPTION],
  chat_model: 'text',
}

const VERSION: Shape = {
  id: 'id',
  version_no: 'figure',
  selected: 'flag',
  content: 'text',
  user_edited_content: 'text',
  title: 'text',
  model_name: 'text',
  created_at: 'text',
  structured_content: { angle: 'text', outline: 'texts' },
}

const TASK: Shape = {
  id: 'id',
  source_type: 'text',
  source_id: 'id',
  source_title: 'text',
  rewrite_mode: 'text',
  target_platform: 'text',
  target_format: 'text',
  tone: 'text',
  target_audience: 'text',
  account_profile: 'text',
  forbidden_words: 'text',
  custom_requirement: 'text',
  status: 'text',
  created_at: 'text',
  results: [VERSION],
}

const BROADCAST: Shape = {
  id: 'id',
  source_type: 'text',
  source_id: 'id',
  source_title: 'text',
  script: 'text',
  voice_name: 'text',
  anchor_name: 'text',
  anchor_video_url: 'text',
  stage: 'text',
  audio_url: 'text',
  task_ref: 'text',
  status: 'text',
  video_url: 'text',
  error_message: 'text',
  created_at: 'text',
  updated_at: 'text',
}

/** An option list of the meta: entries with a value, labelled by their value when they have no label. */
function options(list: unknown): Option[] {
  return (list as Partial<Option>[])
    .filter((o): o is Option => typeof o.value === 'string')
    .map((o) => ({ value: o.value, label: o.label || o.value }))
}

function readMeta(answer: unknown): HsMeta {
  const m = readShape<Record<string, unknown>>(answer, META)
  const meta: HsMeta = {}
  if (typeof m.enabled === 'boolean') meta.enabled = m.enabled
  for (const key of ['platforms', 'trend_stages', 'topic_stages', 'rewrite_modes', 'target_formats'] as const) {
    if (m[key]) meta[key] = options(m[key])
  }
  if (typeof m.chat_model === 'string') meta.chat_model = m.chat_model
  return meta
}

/**
 * A list read: the entries of `shape` that carry an id, no more than the page size asked for, and
 * the total as a number (0 when unreadable). An answer without the list fails, its failure naming
 * the list as `what` (see listField).
 */
async function listPage(path: string, query: Query & { pageSize: number }, shape: Shape, what: string): Promise<Page<any>> {
  const answer = await call<any>('GET', path, undefined, query, hsCuts(query.pageSize, ['items']))
  const items = readList<Record<string, unknown>>(listField(answer, 'items', what), shape, query.pageSize).filter((i) => i.id !== undefined)
  return { items, total: figureOf(answer.total) ?? 0 }
}

const read = (shape: Shape) => (answer: unknown) => readShape<any>(answer, shape)

/** A detail answer read by `shape`; one without its main record (`main`, an object) fails, naming it as `what`. */
const readDetail = (shape: Shape, main: string, what: string) => (answer: unknown) => {
  if (!isRecord(answer) || !isRecord(answer[main])) throw new UnreadableAnswer(what)
  return readShape<any>(answer, shape)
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

/** The filters the topic and content lists share, with their defaults. */
function browseFilters(p: TopicListParams) {
  return {
    platform: p.platform ?? 'ALL',
    trendStage: p.trendStage ?? '',
    timeRange: p.timeRange ?? '24H',
    keyword: p.keyword ?? '',
  }
}

export const hsApi = {
  meta: () => call<unknown>('GET', '/meta').then(readMeta),

  listTopics: (p: TopicListParams = {}) =>
    listPage(
      '/topics',
      { ...browseFilters(p), page: p.page ?? 1, pageSize: p.pageSize ?? 12 },
      TOPIC,
      '专题列表',
    ),

  topic: (id: string | number) =>
    call<unknown>('GET', `/topics/${seg(id)}`, undefined, undefined, TOPIC_DETAIL_CUTS).then(readDetail(TOPIC_DETAIL, 'topic', '专题详情')),

  topicContents: (id: string | number, p: TopicContentParams = {}) =>
    listPage(
      `/topics/${seg(id)}/contents`,
      {
        platform: p.platform ?? '',
        sort: p.sort ?? 'HOT_SCORE',
        page: p.page ?? 1,
        pageSize: p.pageSize ?? 20,
      },
      CONTENT,
      '专题内容列表',
    ),

  refreshTopicSummary: (id: string | number) => call<any>('POST', `/topics/${seg(id)}/refresh-summary`),

  listContents: (p: ContentListParams = {}) =>
    listPage(
      '/contents',
      { ...browseFilters(p), sort: p.sort ?? 'HOT_SCORE', page: p.page ?? 1, pageSize: p.pageSize ?? 20 },
      CONTENT,
      '内容列表',
    ),

  content: (id: string | number) =>
    call<unknown>('GET', `/contents/${seg(id)}`, undefined, undefined, CONTENT_DETAIL_CUTS).then(readDetail(CONTENT_DETAIL, 'content', '内容详情')),

  contentMetrics: (id: string | number, range = '24H') =>
    call<unknown>('GET', `/contents/${seg(id)}/metrics`, undefined, { range }).then(read(METRICS)),

  importContent: (url: string, extractText = false) =>
    call<unknown>('POST', '/contents/import', { url, extract_text: extractText }).then((answer) =>
      readShape<{ created?: boolean; content?: { id?: string | number } }>(answer, {
        created: 'flag',
        content: { id: 'id' },
      }),
    ),

  extractTexts: (id: string | number, o: ExtractOptions = {}) =>
    call<any>('POST', `/contents/${seg(id)}/extract`, {
      extract_asr: o.extract_asr !== false,
      extract_ocr: o.extract_ocr === true,
      force: o.force === true,
    }),

  analyzeContent: (id: string | number, force = false) =>
    call<any>('POST', `/contents/${seg(id)}/analyze?force=${force ? 'true' : 'false'}`, undefined, undefined, undefined, true),

  createRewriteTask: (task: Record<string, unknown>) =>
    call<unknown>('POST', '/rewrite/tasks', task, undefined, VERSION_CUTS, true).then(read({ task: TASK, results: [VERSION] })),

  listRewriteTasks: (page = 1, pageSize = 30) =>
    listPage('/rewrite/tasks', { page, pageSize }, TASK, '二创记录'),

  rewriteTask: (id: string | number) =>
    call<unknown>('GET', `/rewrite/tasks/${seg(id)}`, undefined, undefined, VERSION_CUTS).then(read(TASK)),

  regenerate: (id: string | number) =>
    call<unknown>('POST', `/rewrite/tasks/${seg(id)}/regenerate`, undefined, undefined, VERSION_CUTS, true).then(read({ results: [VERSION] })),

  saveResult: (id: string | number, content: string, selected = false) =>
    call<unknown>('PUT', `/rewrite/results/${seg(id)}`, { content, selected }).then(read(VERSION)),

  listBroadcasts: (page = 1, pageSize = 30) =>
    listPage('/broadcasts', { page, pageSize }, BROADCAST, '口播记录'),

  createBroadcast: (record: Record<string, unknown>) => call<unknown>('POST', '/broadcasts', record).then(read(BROADCAST)),

  updateBroadcast: (id: string | number, fields: Record<string, unknown>) =>
    call<unknown>('PATCH', `/broadcasts/${seg(id)}`, fields).then(read(BROADCAST)),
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
  const key = textOf(value)
  if (Object.prototype.hasOwnProperty.call(STAGES, key)) return STAGES[key]
  return { style: 'info', label: key || '未知' }
}

/** A figure as a number: undefined when absent or not a finite number (or numeric text). */
export const figure = figureOf

/** Count: 亿 from 100,000,000, 万 from 10,000 (one decimal), else a rounded integer. */
export function fmtCount(v: unknown): string {
  const n = figureOf(v)
  if (n === undefined) return '—'
  const a = Math.abs(n)
  if (a >= 100_000_000) return `${(n / 100_000_000).toFixed(1)}亿`
  if (a >= 10_000) return `${(n / 10_000).toFixed(1)}万`
  return String(Math.round(n))
}

/** Change: a count with "+" before positive values. */
export function fmtChange(v: unknown): string {
  const text = fmtCount(v)
  if (text === '—') return text
  return (figureOf(v) ?? 0) > 0 ? `+${text}` : text
}

/** Score: one decimal. */
export function fmtScore(v: unknown): string {
  const n = figureOf(v)
  return n === undefined ? '—' : n.toFixed(1)
}

/** Time: "T" replaced by a space, the first 16 characters. */
export function fmtTime(v: unknown): string {
  const text = textOf(v)
  return text === '' ? '—' : text.replace('T', ' ').slice(0, 16)
}
