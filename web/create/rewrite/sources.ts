// Where the rewrite page's script comes from besides typing: speech recognition of a source
// video the backend keeps (reached through a public address the cloud can fetch), of a video
// behind a share link, and an AI rewrite of the current script.

import { ApiError, backend, errorMessage, shellFetch, type ListCut } from '@/shell/api'
import { getAsrCloudModels, getLlmModels, getVideoCustomModels } from '@/shell/settings'
import { isOfficialMode } from '@/create/keys/keyMode'
import { keyState, knownKeyState, type KeyState } from '@/create/keys/keyVault'
import { ASR_PROVIDERS, CHAT_PROVIDERS, CHAT_PROVIDER_OPTIONS, CUSTOM_MODEL, chatKeyName, type ChatProvider } from '@/create/catalogue'
import { resultLink } from '@/create/common/resultLink'
import { SHOWN_LIST_CAP, firstOf, isRecord, listCut, listField, type OutsideRecord } from '@/create/common/outside'

export const ASSETS_API = '/api/video-rewrite/assets'

export interface SourceAsset {
  id: string
  filename: string
  duration?: number
}

/** The cut of the source video list answer (GET ASSETS_API): its rows, as readAssets reads them. */
export const ASSET_LIST_CUTS: readonly ListCut[] = [listCut(['rows'])]

/** The uploaded source videos of the answer: entries with an id, the first SHOWN_LIST_CAP of them; an answer without the list fails. */
export function readAssets(answer: unknown): SourceAsset[] {
  const withId = (r: unknown): r is OutsideRecord => isRecord(r) && (typeof r.id === 'string' || typeof r.id === 'number')
  return firstOf(listField(answer, 'rows', '源视频列表'), withId, SHOWN_LIST_CAP)
    .map((r) => ({
      id: String(r.id),
      filename: typeof r.filename === 'string' ? r.filename : '',
      duration: typeof r.duration === 'number' && Number.isFinite(r.duration) ? r.duration : undefined,
    }))
}

/** "<filename> · 12s" when the duration is known. */
export function assetLabel(a: SourceAsset): string {
  return a.duration === undefined ? a.filename : `${a.filename} · ${Math.round(a.duration)}s`
}

export function assetPath(id: string, action = ''): string {
  return `${ASSETS_API}/${encodeURIComponent(id)}${action ? `/${action}` : ''}`
}

// ---- public address of a source video --------------------------------------------------------

function ipv4Parts(host: string): number[] | null {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host)
  if (!m) return null
  const parts = m.slice(1).map(Number)
  return parts.every((n) => n <= 255) ? parts : null
}

/**
 * True for a host the cloud cannot reach: localhost, loopback (127.0.0.0/8, ::1), 0.0.0.0, the
 * private IPv4 ranges, link-local (169.254.0.0/16, fe80::/10) and IPv6 unique-local (fc00::/7),
 * IPv4-mapped IPv6 forms included.
 */
export function isLocalHost(hostname: string): boolean {
  let host = hostname.toLowerCase()
  if (host.startsWith('[') && host.endsWith(']')) host = host.slice(1, -1)
  if (host === 'localhost' || host.endsWith('.localhost')) return true
  const mapped = /^::ffff:(.+)$/.exec(host)
  if (mapped) {
    const inner = mapped[1]
    if (ipv4Parts(inner)) return isLocalHost(inner)
    // The URL parser writes a mapped address as two hex groups: ::ffff:7f00:1
    const hex = /^([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(inner)
    if (hex) {
      const hi = parseInt(hex[1], 16)
      const lo = parseInt(hex[2], 16)
      return isLocalHost(`${hi >> 8}.${hi & 255}.${lo >> 8}.${lo & 255}`)
    }
  }
  const v4 = ipv4Parts(host)
  if (v4) {
    const [a, b] = v4
    return (
      a === 127 ||
      a === 10 ||
      (a === 0 && v4.every((n) => n === 0)) ||
      (a === 192 && b === 168) ||
      (a === 172 && b >= 16 && b <= 31) ||
      (a === 169 && b === 254)
    )
  }
  if (host.includes(':')) {
    if (host === '::1' || host === '::') return true
    const first = parseInt(host.split(':')[0] || '0', 16)
    if ((first & 0xfe00) === 0xfc00) return true // fc00::/7
    if ((first & 0xffc0) === 0xfe80) return true // fe80::/10
  }
  return false
}

export function hostOf(address: string): string {
  try {
    return new URL(address).hostname
  } catch {
    return ''
  }
}

const FALLBACK_STATUSES = [404, 405, 501]

/**
 * A public address of a source video the cloud can fetch: the short-lived one, else (with a
 * warning) the signed one; refused when it names this machine or a private network, and
 * checked with a HEAD request.
 */
export async function resolvePublicUrl(id: string, warn: (text: string) => void): Promise<string> {
  let address = ''
  let reason = ''
  try {
    const answer = await backend.post<{ url?: unknown }>(assetPath(id, 'ephemeral-url'))
    address = typeof answer?.url === 'string' ? answer.url : ''
    if (!address) reason = '返回空'
  } catch (e) {
    const status = e instanceof ApiError ? e.status : 0
    if (!FALLBACK_STATUSES.includes(status)) throw e
    reason = `HTTP ${status}：${errorMessage(e)}`
  }
  if (!address) {
    warn(`云端直链走了回退方案（OSS 直传未生效：${reason}），百炼可能拉取失败`)
    const answer = await backend.get<{ url?: unknown }>(assetPath(id, 'public-url'))
    address = typeof answer?.url === 'string' ? answer.url : ''
  }
  if (isLocalHost(hostOf(address))) {
    throw new Error(
      `素材直链是本机/内网地址，第三方云拉不到：${address}。请在后端配置 OSS 直传（系统设置→应用分发）或公网 download_domain`,
    )
  }
  let problem = ''
  try {
    const res = await shellFetch(address, { method: 'HEAD' })
    if (!(res.ok || res.status === 405)) problem = `HTTP ${res.status}`
  } catch (e) {
    problem = errorMessage(e, String(e))
  }
  if (problem) throw new Error(`素材直链自检失败（${problem}），云端将同样拉取失败：${address}`)
  return address
}

// ---- speech recognition model ---------------------------------------------------------------

export const ASR_PROVIDER = ASR_PROVIDERS.bailian

export interface AsrChoice {
  model: string
  hints: string[]
  /** The custom marker is set but no custom id was typed. */
  missingCustom: boolean
}

/** The recognition model in use: the stored choice, the first model, or the typed custom id. */
export function asrModelInUse(): AsrChoice {
  const provider = ASR_PROVIDER
  const stored = getAsrCloudModels()[provider.id]
  const chosen = typeof stored === 'string' && stored ? stored : provider.models[0].id
  if (chosen === CUSTOM_MODEL) {
    const customRaw = getVideoCustomModels()[provider.id]
    const custom = typeof customRaw === 'string' ? customRaw.trim() : ''
    return { model: custom, hints: [], missingCustom: custom === '' }
  }
  const entry = provider.models.find((m) => m.id === chosen)
  return { model: chosen, hints: entry ? [...entry.hints] : [], missingCustom: false }
}

/** The failure text of an extraction; a download failure names the address that was submitted. */
export function extractionFailure(e: unknown, fallback: string, address: string): string {
  const text = errorMessage(e, fallback)
  if (address && /FILE_DOWNLOAD|DOWNLOAD_FAILED|valid file URL/i.test(text)) return `${text}（提交的直链：${address}）`
  return text
}

// ---- rewrite provider and model -------------------------------------------------------------

export const REWRITE_PROVIDERS: readonly ChatProvider[] = CHAT_PROVIDER_OPTIONS.map((p) => CHAT_PROVIDERS[p.id])

/**
 * Whether a provider with its key in this state can rewrite: its key opens here; or, in the
 * official mode, "qwen" with any stored key, since the proxy then answers and the key is not read.
 */
function canRewrite(p: ChatProvider, state: KeyState): boolean {
  return state === 'ready' || (state === 'unreadable' && p.id === 'qwen' && isOfficialMode())
}

/**
 * The offered providers that can rewrite: their key is stored and not known to be unreadable here
 * (synchronous: as far as `checkProviderKeys` or an earlier read found), see `canRewrite`.
 */
export function configuredProviders(): ChatProvider[] {
  return REWRITE_PROVIDERS.filter((p) => canRewrite(p, knownKeyState(chatKeyName(p.id))))
}

/**
 * Tries the stored key of every offered provider: answers the providers that can rewrite and those
 * whose key is stored but does not open here (sealed under another secret store, or damaged). From
 * then on `configuredProviders` agrees.
 */
export async function checkProviderKeys(): Promise<{ configured: ChatProvider[]; unreadable: ChatProvider[] }> {
  const states = await Promise.all(REWRITE_PROVIDERS.map((p) => keyState(chatKeyName(p.id))))
  return {
    configured: REWRITE_PROVIDERS.filter((p, i) => canRewrite(p, states[i]!)),
    unreadable: REWRITE_PROVIDERS.filter((_, i) => states[i] === 'unreadable'),
  }
}

/** The chosen provider stays while configured; else "qwen" when configured, else the first configured, else "". */
export function chooseProvider(current: string, configured: readonly ChatProvider[]): string {
  if (current && configured.some((p) => p.id === current)) return current
  if (configured.some((p) => p.id === 'qwen')) return 'qwen'
  return configured[0]?.id ?? ''
}

export function chosenModel(providerId: string): string {
  const provider = CHAT_PROVIDERS[providerId]
  const stored = getLlmModels()[providerId]
  if (typeof stored === 'string' && stored) return stored
  return provider?.models[0]?.id ?? ''
}

export const REWRITE_SYSTEM =
  '你是资深短视频口播文案编辑。把用户口播原文改写成更适合二创的新文案：保持原意与信息点，语言更口语化、有节奏、有网感，可直接用于口播；只输出改写后的文案本身，不要任何解释或前后缀。'

export function rewriteSystem(instruction: string): string {
  const extra = instruction.trim()
  return extra ? `${REWRITE_SYSTEM}\n额外要求：${extra}` : REWRITE_SYSTEM
}

/** The address a resolved link answer carries, or a failure. */
export function linkAddress(answer: unknown): string {
  const url = resultLink(answer && typeof answer === 'object' ? (answer as { url?: unknown }).url : '')
  if (!url) throw new Error('未取得素材公网直链')
  return url
}
