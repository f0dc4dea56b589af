// Workbench: materials kept on the backend, the selection and creation modes, the checks before
// a creation, and reading the backend's writing versions.

import { backend, errorMessage } from '@/shell/api'
import { proxyQuote } from '@/create/ai/proxyClient'
import { cutText } from '@/create/common/textCut'
import { SHOWN_LIST_CAP, figureOf, isRecord, listCut, listField, readList, readShape, recordWith, records, str, textList, type Shape } from '@/create/common/outside'

export interface Material {
  id: number | string
  platform?: string
  title?: string
  content_text?: string | null
  text_status?: string
}

export interface WbTemplate {
  key: string
  name: string
}

export type WbModel = string | { id?: string; name?: string }

export interface WbVersion {
  id: number | string
  model?: string
  content?: unknown
}

export type ModeKey = 'single' | 'fusion' | 'imitate'

export interface ModeInfo {
  key: ModeKey
  label: string
  hint: string
  fits(n: number): boolean
}

export const MAX_SELECTED = 10
export const PAGE_SIZE = 12
export const TOPIC_MAX = 200
export const EXTRA_MAX = 1000

export const MODES: readonly ModeInfo[] = Object.freeze([
  { key: 'single', label: '单条改写', hint: '基于 1 条素材重新创作', fits: (n: number) => n === 1 },
  { key: 'fusion', label: '融合创作', hint: '综合多条素材写成 1 篇', fits: (n: number) => n >= 2 },
  { key: 'imitate', label: '一键仿写', hint: '学它的写法，写我的主题', fits: (n: number) => n === 1 || n === 2 },
] as ModeInfo[])

export function modeInfo(key: string): ModeInfo {
  return MODES.find((m) => m.key === key) ?? MODES[0]
}

const PLATFORM_LABELS: Readonly<Record<string, string>> = Object.freeze({
  news: '热点引用',
  xhs: '小红书',
  douyin: '抖音',
  bilibili: 'B站',
  kuaishou: '快手',
  manual: '手动粘贴',
  wxvideo: '视频号',
})

export function platformLabel(key: string | undefined | null): string {
  if (!key) return '其它'
  return Object.prototype.hasOwnProperty.call(PLATFORM_LABELS, key) ? PLATFORM_LABELS[key] : key
}

export function textStatusTag(status: string | undefined): string {
  if (status === 'done') return '有文案'
  if (status === 'extracting') return '提取中'
  return '无正文'
}

/** The mode once the selection holds n materials. */
export function modeAfter(n: number, mode: ModeKey): ModeKey {
  if (n >= 2) return mode === 'single' ? 'fusion' : mode
  return 'single'
}

export interface ToggleResult {
  selection: Material[]
  mode: ModeKey
  warning?: string
}

/** Adds or removes a material (at most ten, in the order chosen) and adjusts the mode. */
export function toggleMaterial(selection: Material[], item: Material, mode: ModeKey): ToggleResult {
  let next: Material[]
  if (selection.some((m) => m.id === item.id)) {
    next = selection.filter((m) => m.id !== item.id)
  } else if (selection.length >= MAX_SELECTED) {
    return { selection, mode, warning: '一次最多选 10 条素材' }
  } else {
    next = [...selection, item]
  }
  return { selection: next, mode: modeAfter(next.length, mode) }
}

export interface CreateForm {
  templateKey: string
  mode: ModeKey
  selection: Material[]
  topic: string
}

/** The first reason the creation cannot start, or "". */
export function validateCreate(f: CreateForm): string {
  const n = f.selection.length
  if (!f.templateKey) return '请选择体裁'
  const info = modeInfo(f.mode)
  if (!info.fits(n)) return `「${info.label}」不适用于当前 ${n} 条素材`
  if (f.mode === 'imitate' && n === 1 && !f.topic.trim()) return '仿写模式请填写「我的新主题」，或再选 1 条素材作为信息源'
  const empty = f.selection.find((m) => !String(m.content_text ?? '').trim())
  if (empty) return `素材「${cutText(String(empty.title ?? ''), 14)}」还没有正文，请先提取或改用手动粘贴`
  return ''
}

/** The tag text of a selected material; in the imitate mode the first is the skeleton. */
export function selectionTag(m: Material, i: number, mode: ModeKey): string {
  const title = cutText(String(m.title ?? ''), 14)
  if (mode !== 'imitate') return title
  return (i === 0 ? '骨架·' : '信息·') + title
}

export function modelId(m: WbModel): string {
  return typeof m === 'string' ? m : String(m?.id ?? '')
}

export function modelLabel(m: WbModel): string {
  return typeof m === 'string' ? m : String(m?.name || m?.id || '')
}

/** The models of the configuration: ids as text, or objects with a text `id` (and `name`). */
function readModels(list: unknown): WbModel[] {
  if (!Array.isArray(list)) return []
  const models: WbModel[] = []
  for (const m of list) {
    if (models.length >= SHOWN_LIST_CAP) break
    if (typeof m === 'string' && m) models.push(m)
    else if (isRecord(m) && typeof m.id === 'string' && m.id) models.push({ id: m.id, name: str(m.name) })
  }
  return models
}

/** The offered models and the chosen one from the backend's configuration. */
export function pickModel(config: unknown): { models: WbModel[]; model: string } {
  const c = (isRecord(config) ? config : {}) as { models?: unknown; default_model?: unknown }
  const models = readModels(c.models)
  const fallback = models.length ? modelId(models[0]) : ''
  const model = (typeof c.default_model === 'string' && c.default_model) || fallback || 'qwen-plus'
  return { models, model }
}

export interface VersionView {
  title: string
  body: string
  tags: string[]
}

/** Title, body and tags of a version as the result card shows them. */
export function versionView(v: WbVersion | null | undefined): VersionView {
  const c = v?.content
  if (typeof c === 'string') return { title: '', body: c, tags: [] }
  if (!c || typeof c !== 'object') return { title: '', body: c === undefined || c === null ? '' : String(c), tags: [] }
  const o = c as Record<string, unknown>
  const title = typeof o.title === 'string' ? o.title : ''
  let body: string
  if (typeof o.body === 'string') body = o.body
  else if (typeof o.content === 'string') body = o.content
  else body = JSON.stringify(c, null, 2)
  const tags = textList(o.tags, SHOWN_LIST_CAP).filter((t) => t !== '')
  return { title, body, tags }
}

/** The text "复制全文" puts on the clipboard. */
export function copyText(view: VersionView): string {
  const tags = view.tags.map((t) => '#' + t).join(' ')
  return [view.title, view.body, tags].filter((p) => p !== '').join('\n\n')
}

// ---- backend --------------------------------------------------------------------------------

function idPath(id: number | string): string {
  return encodeURIComponent(String(id))
}

const MATERIAL: Shape = { id: 'id', platform: 'text', title: 'text', content_text: 'text', text_status: 'text' }

/** A material as the page reads it; none without an id. */
export function readMaterial(value: unknown): Material | undefined {
  const m = readShape<Partial<Material>>(value, MATERIAL)
  return m.id === undefined ? undefined : (m as Material)
}

/** The materials of an answer's list (at most a page): object entries with an id, fields of the wrong type absent. */
export function readMaterials(list: unknown): Material[] {
  return records(list, PAGE_SIZE).map(readMaterial).filter((m): m is Material => m !== undefined)
}

/** The writing templates of an answer: entries with a text key, named by their key when unnamed. */
export function readTemplates(list: unknown): WbTemplate[] {
  return readList<Partial<WbTemplate>>(list, { key: 'text', name: 'text' }, SHOWN_LIST_CAP)
    .filter((t): t is WbTemplate => !!t.key)
    .map((t) => ({ key: t.key, name: t.name || t.key }))
}

export async function wbList(page: number, keyword: string): Promise<{ items: Material[]; total: number }> {
  const a = await backend.get<any>(
    '/api/wb/items',
    { platform: '', keyword, page, page_size: PAGE_SIZE },
    { keepFirst: [listCut(['items'], PAGE_SIZE)] },
  )
  return { items: readMaterials(listField(a, 'items', '素材列表')), total: figureOf(a.total) ?? 0 }
}

export function wbDelete(id: number | string): Promise<unknown> {
  return backend.del(`/api/wb/items/${idPath(id)}`)
}

export async function wbImportUrl(url: string, extractText: boolean): Promise<{ note?: string; item?: Material }> {
  const a = await backend.post<any>('/api/wb/import/url', { url, extract_text: extractText })
  return { note: typeof a?.note === 'string' ? a.note : undefined, item: readMaterial(a?.item) }
}

export async function wbImportText(title: string, content: string): Promise<{ item?: Material }> {
  const a = await backend.post<any>('/api/wb/import/text', { title, content, platform: 'manual' })
  return { item: readMaterial(a?.item) }
}

export async function wbTemplates(): Promise<WbTemplate[]> {
  const a = await backend.get<any>('/api/wb/templates', undefined, { keepFirst: [listCut(['templates'])] })
  return readTemplates(listField(a, 'templates', '体裁列表'))
}

/**
 * The backend's writing configuration; its model list arrives cut to what pickModel reads. An
 * answer that is not a configuration (holds neither field) fails.
 */
export async function wbConfig(): Promise<unknown> {
  const a = await backend.get('/api/wb/config', undefined, { keepFirst: [listCut(['models'])] })
  return recordWith(a, ['models', 'default_model'], '写作配置')
}

export interface CreateBody {
  item_ids: (number | string)[]
  template_key: string
  mode: ModeKey
  topic: string
  extra_instruction: string
  model: string
}

/** A writing version: its id, its model as text and its content as it came; none without an id. */
export function readVersion(value: unknown): WbVersion | null {
  const v = readShape<Partial<WbVersion>>(value, { id: 'id', model: 'text', content: 'value' })
  return v.id === undefined ? null : (v as WbVersion)
}

export async function wbCreate(body: CreateBody): Promise<{ version: WbVersion | null; creationId: number | string | null }> {
  const a = await backend.post<any>('/api/wb/creations', body, { generation: true })
  const creationId = readShape<{ id?: number | string }>(a?.creation, { id: 'id' }).id
  return { version: readVersion(a?.version), creationId: creationId ?? null }
}

export async function wbRefine(
  creationId: number | string,
  parentVersionId: number | string,
  instruction: string,
  model: string,
): Promise<WbVersion> {
  const a = await backend.post<any>(`/api/wb/creations/${idPath(creationId)}/refine`, {
    parent_version_id: parentVersionId,
    instruction,
    model,
  }, { generation: true })
  const version = readVersion(isRecord(a) && 'version' in a ? a.version : a)
  if (!version) throw new Error('微调失败')
  return version
}

/** The service's check before a writing job; answers the reason it cannot run, or "". */
export async function writingBlocked(model: string): Promise<string> {
  let quote
  try {
    quote = await proxyQuote({ kind: 'chat', model })
  } catch (e) {
    return errorMessage(e) || '获取报价失败，请稍后重试'
  }
  if (quote?.enabled === false) return '平台 AI 能力暂未开放，请稍后再试或联系客服'
  if (quote?.key_configured === false) return '官方 Key 未配置，请联系客服'
  return ''
}
