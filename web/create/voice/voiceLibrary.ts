// The personal voice library: records kept in local storage, their creation from a recording or
// a file on disk, selection, renaming, deletion and the enrolment with the voice-cloning service
// the first time a synthesis needs a voice.

import { saveBytesToFolder, uploadEphemeral, type ByteSource } from '@/shell/api'
import { lastComponent, splitExtension } from '@/shell/fileName'
import { isOfficialMode } from '@/create/keys/keyMode'
import { readKey } from '@/create/keys/keyVault'
import { proxyVoiceEnroll } from '@/create/ai/proxyClient'
import { enrollVoice } from '@/create/ai/ownKey'
import { cutText } from '@/create/common/textCut'

export interface VoiceRecord {
  id: string
  name: string
  model: string
  source: 'record' | 'upload' | (string & {})
  localPath: string
  voiceId: string
  createdAt: number
}

export type ProgressFn = (text: string) => void

export const VOICES_KEY = 'vt_voices'
export const CURRENT_VOICE_KEY = 'vt_current_voice'
/** A key of earlier versions, removed on every read of the library. */
export const LEGACY_CLONE_KEY = 'vt_clone_voice'

export const DEFAULT_VOICE_MODEL = 'cosyvoice-v3.5-flash'
export const ENROL_PREFIX = 'qovra'
export const UNNAMED_VOICE = '未命名音色'

export const ERR_NO_SAMPLE = '缺少录音样本'
export const ERR_SAVE_CANCELLED = '已取消保存'
export const ERR_NO_VOICE = '请先选择音色'
export const ERR_NO_LOCAL_FILE = '该音色缺少本机音频文件，无法复刻，请重新创建音色'
export const ERR_UPLOAD_FAILED = '音色样本上传失败'
export const ERR_NO_OWN_KEY = 'CYOK 模式需先在「设置 · 模型设置」配置你的百炼 Key，或切换为官方Key代理模式'
export const ERR_NO_VOICE_ID = '声音复刻未返回 voice_id'

// ---- storage ------------------------------------------------------------------------------

function readItem(key: string): string | null {
  try {
    return localStorage.getItem(key)
  } catch {
    return null
  }
}

function writeItem(key: string, value: string): void {
  try {
    localStorage.setItem(key, value)
  } catch {
    /* storage full or unavailable: the change is not kept */
  }
}

function removeItem(key: string): void {
  try {
    localStorage.removeItem(key)
  } catch {
    /* nothing to do */
  }
}

/** The stored records as they are (not normalised); anything but a JSON array reads as empty. */
function readStored(): VoiceRecord[] {
  const raw = readItem(VOICES_KEY)
  if (raw === null) return []
  try {
    const parsed: unknown = JSON.parse(raw)
    if (!Array.isArray(parsed)) return []
    return parsed.filter((r): r is VoiceRecord => !!r && typeof r === 'object' && !Array.isArray(r))
  } catch {
    return []
  }
}

function writeStored(list: VoiceRecord[]): void {
  writeItem(VOICES_KEY, JSON.stringify(list))
}

/** A record of an earlier version may carry the provider's voice id as its own id. */
export function normaliseVoice(record: VoiceRecord): VoiceRecord {
  const absent = record.voiceId === undefined || record.voiceId === null
  if (absent && typeof record.id === 'string' && !record.id.startsWith('v_')) {
    return { ...record, voiceId: record.id }
  }
  return record
}

/**
 * Drops the cloud-only voices of earlier versions (neither a local sample nor a creation time)
 * and the old single-voice key; keeps the current voice pointing at a record that exists.
 */
export function migrateVoices(): void {
  if (readItem(LEGACY_CLONE_KEY) !== null) removeItem(LEGACY_CLONE_KEY)
  const stored = readStored()
  const kept = stored.filter((r) => !!r.localPath || (!!r.createdAt && r.createdAt !== 0))
  if (kept.length === stored.length) return
  writeStored(kept)
  const current = readItem(CURRENT_VOICE_KEY)
  if (current !== null && !kept.some((r) => r.id === current)) {
    if (kept.length) writeItem(CURRENT_VOICE_KEY, kept[0]!.id)
    else removeItem(CURRENT_VOICE_KEY)
  }
}

export function listVoices(): VoiceRecord[] {
  migrateVoices()
  return readStored().map(normaliseVoice)
}

export function getCurrentVoiceId(): string {
  migrateVoices()
  return readItem(CURRENT_VOICE_KEY) ?? ''
}

export function setCurrentVoiceId(id: string): void {
  if (id) writeItem(CURRENT_VOICE_KEY, id)
  else removeItem(CURRENT_VOICE_KEY)
}

// ---- creation -----------------------------------------------------------------------------

function randomBase36(count: number): string {
  let out = ''
  for (let i = 0; i < count; i++) out += Math.floor(Math.random() * 36).toString(36)
  return out
}

/** "v_" and a random UUID, or the time in base 36 and six random characters without one. */
export function newVoiceId(): string {
  try {
    const uuid = globalThis.crypto?.randomUUID?.()
    if (uuid) return `v_${uuid}`
  } catch {
    /* fall back below */
  }
  return `v_${Date.now().toString(36)}${randomBase36(6)}`
}

const STEM_FORBIDDEN = /[\\/:*?"<>|]/g

/**
 * The file stem of a recording named `name`: a trailing extension cut off, path and reserved
 * characters removed, at most 40 characters, trimmed; "录音-<ms>" when nothing is left.
 */
export function recordingStem(name: string, now: number = Date.now()): string {
  const withoutExt = name.replace(/\.[A-Za-z0-9]{1,8}$/, '')
  const stem = cutText(withoutExt.replace(STEM_FORBIDDEN, ''), 40).trim()
  return stem || `录音-${now}`
}

/** The last path component of a picked file (after / or \) without its extension. */
export function uploadStem(filePath: string): string {
  return splitExtension(lastComponent(filePath)).stem
}

/**
 * Creates a voice from a recording (`blob`) or a picked file (`filePath`), puts it first in the
 * library and makes it the current voice. A recording is saved in the audio download folder
 * under a name of its own; an existing file there is never replaced.
 */
export async function createVoice(
  name: string,
  blob: ByteSource | null | undefined,
  filePath?: string | null,
  ext?: string,
  onProgress?: ProgressFn,
): Promise<VoiceRecord> {
  const source: VoiceRecord['source'] = filePath ? 'upload' : 'record'
  let voiceName = String(name ?? '').trim()
  let localPath: string
  if (source === 'record') {
    if (!blob) throw new Error(ERR_NO_SAMPLE)
    const stem = recordingStem(voiceName)
    if (!voiceName) voiceName = stem
    onProgress?.('保存到本地…')
    const saved = await saveBytesToFolder(blob, `${stem}.${ext || 'wav'}`, 'audio')
    if (!saved) throw new Error(ERR_SAVE_CANCELLED)
    localPath = saved
  } else {
    localPath = String(filePath)
    if (!voiceName) voiceName = uploadStem(localPath) || UNNAMED_VOICE
  }
  const record: VoiceRecord = {
    id: newVoiceId(),
    name: voiceName || UNNAMED_VOICE,
    model: DEFAULT_VOICE_MODEL,
    source,
    localPath,
    voiceId: '',
    createdAt: Date.now(),
  }
  writeStored([record, ...readStored()])
  setCurrentVoiceId(record.id)
  return record
}

export function renameVoice(id: string, newName: string): VoiceRecord[] {
  const name = String(newName ?? '').trim()
  const stored = readStored()
  const found = stored.find((r) => r.id === id)
  if (found && name) {
    found.name = name
    writeStored(stored)
  }
  return listVoices()
}

export function deleteVoice(id: string): VoiceRecord[] {
  const stored = readStored()
  const rest = stored.filter((r) => r.id !== id)
  if (rest.length !== stored.length) {
    writeStored(rest)
    if (readItem(CURRENT_VOICE_KEY) === id) setCurrentVoiceId(rest[0]?.id ?? '')
  }
  return listVoices()
}

// ---- enrolment ----------------------------------------------------------------------------

// Enrolments running now, by record id: a second synthesis needing the same voice waits for
// the first one's enrolment instead of uploading and enrolling the sample again.
const enrolling = new Map<string, Promise<string>>()

/**
 * The provider voice id of a voice, enrolling its sample on first use. The key mode (and in the
 * own-key mode the stored key) is checked before the sample leaves this machine.
 */
export async function ensureVoiceId(
  record: VoiceRecord | null | undefined,
  onProgress?: ProgressFn,
): Promise<string> {
  if (!record) throw new Error(ERR_NO_VOICE)
  const stored = readStored().find((r) => r.id === record.id)
  const voice = normaliseVoice(stored ?? record)
  if (voice.voiceId) return voice.voiceId
  if (!voice.localPath) throw new Error(ERR_NO_LOCAL_FILE)
  const running = enrolling.get(voice.id)
  if (running) return running
  const job = enrol(voice, onProgress).finally(() => enrolling.delete(voice.id))
  enrolling.set(voice.id, job)
  return job
}

async function enrol(voice: VoiceRecord, onProgress?: ProgressFn): Promise<string> {
  const official = isOfficialMode()
  let apiKey = ''
  if (!official) {
    apiKey = await readKey('key_qwen')
    if (!apiKey) throw new Error(ERR_NO_OWN_KEY)
  }
  onProgress?.('上传音色样本…')
  const sampleUrl = await uploadEphemeral(voice.localPath, ERR_UPLOAD_FAILED)
  onProgress?.('首次使用，创建专属音色…')
  const targetModel = voice.model || DEFAULT_VOICE_MODEL
  let voiceId: unknown
  if (official) {
    const answer = await proxyVoiceEnroll({ sampleUrl, targetModel, prefix: ENROL_PREFIX })
    voiceId = (answer as { voice_id?: unknown } | null)?.voice_id
  } else {
    voiceId = await enrollVoice({ apiKey, sampleUrl, targetModel, prefix: ENROL_PREFIX, onProgress })
  }
  if (typeof voiceId !== 'string' || !voiceId) throw new Error(ERR_NO_VOICE_ID)
  const list = readStored()
  const target = list.find((r) => r.id === voice.id)
  if (target) {
    target.voiceId = voiceId
    writeStored(list)
  }
  return voiceId
}
