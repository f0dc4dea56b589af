// Settings kept in local storage. Every reader goes to local storage on each call,
// so a value written by one page is seen at once by every other page.

const PRODUCTION_API_BASE_DEFAULT = 'https://api.qovra.com'

/** Production backend base. A build may override it with VITE_API_BASE_PROD. */
export function productionApiBase(): string {
  const fromBuild = stripBase(String(import.meta.env.VITE_API_BASE_PROD ?? ''))
  return fromBuild || PRODUCTION_API_BASE_DEFAULT
}

export interface BackendEnvironment {
  id: 'dev' | 'prod'
  label: string
  base: string
}

export const backendEnvironments: readonly BackendEnvironment[] = Object.freeze([
  { id: 'dev', label: '开发环境', base: 'http://localhost:8000' },
  { id: 'prod', label: '正式环境', base: productionApiBase() },
] as BackendEnvironment[])

/** Build number of this interface, sent with the update check. */
export const versionCode = 138

export const SettingKeys = {
  apiBase: 'vt_api_base',
  token: 'vt_token',
  downloadDir: 'vt_download_dir',
  mediaRoot: 'vt_media_root',
  llmModel: 'vt_llm_model',
  asrCloudModel: 'vt_asr_cloud_model',
  videoCustomModel: 'vt_video_custom_model',
  companionProgram: 'vt_dl_sidecar',
  companionDownloadDir: 'vt_dl_download_dir',
  companionUrl: 'vt_dl_backend_url',
  ffmpegPath: 'vt_ffmpeg_path',
} as const

const COMPANION_URL_DEFAULT = 'http://127.0.0.1:5200'

function read(key: string): string {
  try {
    return localStorage.getItem(key) ?? ''
  } catch {
    return ''
  }
}

function write(key: string, value: string): void {
  try {
    localStorage.setItem(key, value)
  } catch {
    /* storage unavailable or full: the setting is simply not kept */
  }
}

function remove(key: string): void {
  try {
    localStorage.removeItem(key)
  } catch {
    /* ignore */
  }
}

/** Stores a value; an empty value removes the key. */
function writeOrRemove(key: string, value: string): void {
  if (value) write(key, value)
  else remove(key)
}

/** The text without any whitespace and without trailing "/". */
export function stripBase(text: string): string {
  return text.replace(/\s+/g, '').replace(/\/+$/, '')
}

/** Removes every whitespace character and every trailing "/"; empty becomes the production base. */
export function normalizeBaseUrl(text: string | null | undefined): string {
  return stripBase(String(text ?? '')) || productionApiBase()
}

export function getApiBase(): string {
  return normalizeBaseUrl(read(SettingKeys.apiBase))
}

export function setApiBase(value: string): void {
  write(SettingKeys.apiBase, normalizeBaseUrl(value))
}

export function getToken(): string {
  return read(SettingKeys.token)
}

export function setToken(token: string): void {
  writeOrRemove(SettingKeys.token, token)
}

export function getDownloadDir(): string {
  return read(SettingKeys.downloadDir)
}

export function setDownloadDir(dir: string): void {
  writeOrRemove(SettingKeys.downloadDir, dir)
}

export function getMediaRootOverride(): string {
  return read(SettingKeys.mediaRoot)
}

export type ModelMap = Record<string, string>

function readMap(key: string): ModelMap {
  const text = read(key)
  if (!text) return {}
  try {
    const value: unknown = JSON.parse(text)
    if (value && typeof value === 'object' && !Array.isArray(value)) return value as ModelMap
  } catch {
    /* unreadable map reads as empty; the next write replaces it */
  }
  return {}
}

function writeMapEntry(key: string, provider: string, model: string): void {
  const map = readMap(key)
  map[provider] = model
  write(key, JSON.stringify(map))
}

export const getLlmModels = (): ModelMap => readMap(SettingKeys.llmModel)
export const setLlmModel = (provider: string, model: string): void =>
  writeMapEntry(SettingKeys.llmModel, provider, model)

export const getAsrCloudModels = (): ModelMap => readMap(SettingKeys.asrCloudModel)
export const setAsrCloudModel = (provider: string, model: string): void =>
  writeMapEntry(SettingKeys.asrCloudModel, provider, model)

export const getVideoCustomModels = (): ModelMap => readMap(SettingKeys.videoCustomModel)
export const setVideoCustomModel = (provider: string, model: string): void =>
  writeMapEntry(SettingKeys.videoCustomModel, provider, model)

export function getCompanionProgramPath(): string {
  return read(SettingKeys.companionProgram)
}

export function getCompanionDownloadDir(): string {
  return read(SettingKeys.companionDownloadDir)
}

export function setCompanionDownloadDir(dir: string): void {
  writeOrRemove(SettingKeys.companionDownloadDir, dir)
}

/**
 * Address of the companion service when the interface runs outside the shell.
 * Whitespace and trailing "/" are removed; an absent or blank value gives the companion's
 * own default address (never the backend base).
 */
export function getCompanionUrl(): string {
  return stripBase(read(SettingKeys.companionUrl)) || COMPANION_URL_DEFAULT
}

export function getFfmpegPath(): string {
  return read(SettingKeys.ffmpegPath)
}

export function setFfmpegPath(path: string): void {
  writeOrRemove(SettingKeys.ffmpegPath, path)
}

/** Build switch of the login page's backend-address section: off unless the build turns it on. */
export function backendSectionEnabled(): boolean {
  const flag = String(import.meta.env.VITE_SHOW_BACKEND_SECTION ?? '').trim().toLowerCase()
  return flag === '1' || flag === 'true'
}
