// Script, voice and hand-over steps of the one-click production page, in either key mode.

import { GENERATION_ANSWER, shellFetch } from '@/shell/api'
import { getLlmModels } from '@/shell/settings'
import { isOfficialMode } from '@/create/keys/keyMode'
import { readKey } from '@/create/keys/keyVault'
import { proxyChat, proxyTts } from '@/create/ai/proxyClient'
import { synthesizeSpeech } from '@/create/ai/ownKey'
import {
  ProviderPaths,
  field,
  isKeyRejected,
  isRateLimited,
  nativeBase,
  parseBody,
  providerHeaders,
  textField,
} from '@/create/ai/provider'
import { resultLink } from '@/create/common/resultLink'
import { T2V_MODELS, genModelLabel } from '@/create/catalogue'
import {
  SCRIPT_SYSTEM_PROMPT,
  buildShots,
  isDurationHint,
  newShot,
  parseScriptReply,
  scriptUserMessage,
  type AutoProducePrefill,
  type DurationHint,
  type ParsedScript,
  type Shot,
} from './script'

export const VOICES: readonly { value: string; label: string }[] = Object.freeze([
  { value: 'longxiaochun', label: '龙小淳（女声 · 通用）' },
  { value: 'longxiaoxia', label: '龙小夏（女声 · 亲和）' },
  { value: 'longcheng', label: '龙城（男声 · 沉稳）' },
  { value: 'longwan', label: '龙婉（女声 · 温柔）' },
])

export const SPEECH_MODEL = 'cosyvoice-v3.5-flash'
export const SPEECH_FORMAT = 'wav'
export const SPEECH_SAMPLE_RATE = 24000
export const SCRIPT_MODEL = 'qwen-plus'
export const TOPIC_MAX = 600

/** The text-to-video models offered for the clips (no custom entry); the second is the default. */
export const CLIP_MODEL_OPTIONS = T2V_MODELS.map((m) => ({ value: m.id, label: genModelLabel(m) }))
export const DEFAULT_CLIP_MODEL = T2V_MODELS[1]?.id ?? T2V_MODELS[0]?.id ?? ''
export const DEFAULT_CLIP_SIZE = '720*1280'

export const ProduceTexts = {
  noTopic: '请先填写选题 / 产品与卖点',
  scriptEmpty: '脚本生成失败：未返回内容',
  noKey: '请先在「设置 · 模型设置」填写你的阿里百炼 API Key，或切换为「官方Key（代理模式）」',
  keyRejected: '阿里云百炼 Key 无效或无权限',
  rateLimited: '阿里云百炼额度不足或触发限流',
  scriptFailed: (status: number, why: string) => `生成脚本失败（${status}${why ? `：${why}` : ''}）`,
  modelNoScript: '模型未返回脚本内容',
  voiceEmptyScript: '脚本为空，无法配音',
  voiceNoVoice: '请先选择配音音色',
  voiceNoAudio: '配音失败：未返回音频地址',
  voiceNoKey: '未配置阿里百炼 Key（配音需要），请在「设置 · 模型设置」填写或切换官方代理模式',
} as const

/** The script request with the user's own key, straight to the provider's text generation. */
async function ownKeyScript(system: string, user: string): Promise<string> {
  const key = await readKey('key_qwen')
  if (!key) throw new Error(ProduceTexts.noKey)
  const model = getLlmModels().qwen || SCRIPT_MODEL
  const res = await shellFetch(nativeBase() + ProviderPaths.textGeneration, {
    method: 'POST',
    headers: providerHeaders(key, { json: true }),
    body: JSON.stringify({
      model,
      input: { messages: [{ role: 'system', content: system }, { role: 'user', content: user }] },
      parameters: { result_format: 'message', temperature: 0.6, top_p: 0.9 },
    }),
    bounds: GENERATION_ANSWER,
  })
  if (isKeyRejected(res.status)) throw new Error(ProduceTexts.keyRejected)
  if (isRateLimited(res.status)) throw new Error(ProduceTexts.rateLimited)
  const answer = await parseBody(res).catch(() => undefined)
  if (res.status < 200 || res.status > 299) {
    throw new Error(ProduceTexts.scriptFailed(res.status, textField(answer, 'message') || textField(answer, 'code')))
  }
  const output = field(answer, 'output')
  const choice = (field(output, 'choices') as unknown[] | undefined)?.[0]
  const content = field(field(choice, 'message'), 'content')
  const text = (typeof content === 'string' && content) || textField(output, 'text')
  if (!text.trim()) throw new Error(ProduceTexts.modelNoScript)
  return text
}

/** The model's script reply for a topic, in the current key mode. */
export async function requestScript(topic: string, hint: string): Promise<string> {
  if (!topic.trim()) throw new Error(ProduceTexts.noTopic)
  const user = scriptUserMessage(topic, hint)
  if (isOfficialMode()) {
    const text = await proxyChat({
      model: SCRIPT_MODEL,
      system: SCRIPT_SYSTEM_PROMPT,
      user,
      temperature: 0.6,
      note: '一键成片·脚本',
    })
    if (!text.trim()) throw new Error(ProduceTexts.scriptEmpty)
    return text
  }
  return ownKeyScript(SCRIPT_SYSTEM_PROMPT, user)
}

export interface ScriptResult {
  parsed: ParsedScript
  shots: Shot[]
  notice: string
}

export async function generateScript(topic: string, hint: string): Promise<ScriptResult> {
  const parsed = parseScriptReply(await requestScript(topic, hint))
  const shots = buildShots(parsed)
  return { parsed, shots, notice: `脚本已生成：约 ${parsed.totalSeconds} 秒 · ${shots.length} 个镜头` }
}

/** The narration of the whole script; answers the audio's address. */
export async function synthesizeVoice(script: string, voice: string): Promise<string> {
  const text = script.trim()
  if (!text) throw new Error(ProduceTexts.voiceEmptyScript)
  if (!voice.trim()) throw new Error(ProduceTexts.voiceNoVoice)
  if (isOfficialMode()) {
    const answer = await proxyTts({
      text,
      voice,
      model: SPEECH_MODEL,
      format: SPEECH_FORMAT,
      sampleRate: SPEECH_SAMPLE_RATE,
    })
    const url = resultLink(field(answer, 'audio_url'))
    if (!url) throw new Error(ProduceTexts.voiceNoAudio)
    return url
  }
  const apiKey = await readKey('key_qwen')
  if (!apiKey) throw new Error(ProduceTexts.voiceNoKey)
  const { url } = await synthesizeSpeech({
    apiKey,
    text,
    voice,
    model: SPEECH_MODEL,
    format: SPEECH_FORMAT,
    sampleRate: SPEECH_SAMPLE_RATE,
  })
  return url
}

export interface PrefillState {
  topic?: string
  durationHint?: DurationHint
  parsed?: ParsedScript
  shots?: Shot[]
  notice: string
}

function cleanShot(raw: unknown, i: number): Shot {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Partial<Shot>
  const seconds = Number(r.seconds)
  return newShot(
    Number.isInteger(r.index) && (r.index as number) > 0 ? (r.index as number) : i + 1,
    typeof r.text === 'string' ? r.text : '',
    Number.isFinite(seconds) ? seconds : 0,
    typeof r.prompt === 'string' ? r.prompt : '',
  )
}

/** What the page takes from the hand-over of the ad studio. */
export function prefillState(prefill: AutoProducePrefill | null): PrefillState | null {
  if (!prefill || typeof prefill !== 'object') return null
  const out: PrefillState = { notice: '' }
  const brief = typeof prefill.brief === 'string' ? prefill.brief : ''
  if (brief) out.topic = brief
  if (isDurationHint(prefill.durationHint)) out.durationHint = prefill.durationHint
  const project = prefill.project
  const shots = Array.isArray(project?.shots) ? project!.shots : []
  if (project && shots.length) {
    const sentences = Array.isArray(project.sentences) ? project.sentences : []
    const totalSeconds = Number(project.totalSeconds)
    out.shots = shots.map(cleanShot)
    out.parsed = {
      totalSeconds: Number.isFinite(totalSeconds) ? totalSeconds : 0,
      fullScript: typeof project.fullScript === 'string' ? project.fullScript : '',
      sentences,
      segments: [],
      raw: '',
    }
    out.notice = `已带入网页端工程「${project.name ?? ''}」：${shots.length} 个镜头，可直接生成画面`
  } else if (brief) {
    out.notice = '已带入广告工坊的选题与风格要求，点「AI 生成脚本」继续'
  }
  return out
}

/** The step shown as current: 4 with a voice or a video, 3 with every clip, 2 with shots, else 1. */
export function currentStep(shots: Shot[], voiceUrl: string, finalPath: string): number {
  if (voiceUrl || finalPath) return 4
  if (shots.length && shots.every((s) => s.clipUrl)) return 3
  if (shots.length) return 2
  return 1
}
