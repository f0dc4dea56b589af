// State rules of the digital-human page that need no component: the plan request, when a plan
// may be asked for, the default voice, the texts of the voice chip and the hint line, and the
// debounced planner in which only the newest request's answer counts.

import { errorMessage } from '@/shell/api'
import { createLatest } from '@/create/common/latest'
import type { DhPlan, DhPlanRequest, DhVoice } from './dhClient'

export type FaceMode = 'ai' | 'portrait' | 'actor'

export interface DhSelection {
  script: string
  portraitId: number
  actorId: number
  audioId: number
  productIds: number[]
  voiceId: string
  faceMode: FaceMode
  facePrompt: string
  size: string
}

export function buildPlanRequest(s: DhSelection, voices: readonly DhVoice[]): DhPlanRequest {
  const voice = s.voiceId ? voices.find((v) => v.voice_id === s.voiceId) : undefined
  return {
    script: s.script,
    actor_id: s.faceMode === 'actor' ? s.actorId : 0,
    portrait_id: s.faceMode === 'portrait' ? s.portraitId : 0,
    audio_id: s.audioId || 0,
    product_ids: [...s.productIds],
    voice_id: s.voiceId || '',
    voice_model: voice?.model ?? '',
    size: s.size,
    face_prompt: s.facePrompt,
  }
}

/** A plan is asked for only with something to say (a script or a recording) and a voice or recording. */
export function canPlan(s: Pick<DhSelection, 'script' | 'audioId' | 'voiceId'>): boolean {
  const hasContent = s.script.trim() !== '' || !!s.audioId
  const hasVoice = !!s.voiceId || !!s.audioId
  return hasContent && hasVoice
}

/** The first system voice, else the user's first voice, else none. */
export function defaultVoiceId(presets: readonly DhVoice[], mine: readonly DhVoice[]): string {
  return presets[0]?.voice_id ?? mine[0]?.voice_id ?? ''
}

export function voiceSummary(
  audioName: string | null,
  hasAudio: boolean,
  voice: DhVoice | undefined,
): { text: string; warn: boolean } {
  if (hasAudio) return { text: audioName ? `我的录音 · ${audioName}` : '我的录音', warn: false }
  if (voice) return { text: voice.name, warn: false }
  return { text: '未设置', warn: true }
}

export const HINT_NO_SCRIPT = '先写一段文案——想让数字人说什么'
export const HINT_NO_VOICES = '还差声音：复刻一个自己的音色，或上传一段已经录好的口播'
export const HINT_PICK_VOICE = '还差声音：在上面「声音」里选一个'
export const PLAN_FAILED = '暂时算不出合成方案'

export function hintLine(a: {
  script: string
  audioId: number
  voiceId: string
  anyVoices: boolean
  planning: boolean
  planError: string
  plan: DhPlan | null
}): string {
  if (!a.script.trim() && !a.audioId) return HINT_NO_SCRIPT
  if (!a.voiceId && !a.audioId) return a.anyVoices ? HINT_PICK_VOICE : HINT_NO_VOICES
  if (a.planning) return '正在计算合成方案…'
  if (a.planError) return a.planError
  if (a.plan && a.plan.ops.length) return `合成方案：${a.plan.ops.map((o) => o.title).join(' → ')}`
  return ''
}

export const PLAN_DEBOUNCE_MS = 400

export interface Planner {
  /** Schedules a plan 400 ms from now; a newer call replaces the pending one. */
  schedule(): void
  /** Drops the pending and the running request (their answers are ignored). */
  cancel(): void
}

/**
 * Debounced planning. `prepare` answers the request to send, or null when no plan can be made
 * (the plan is then cleared at once); answers and failures of superseded requests are dropped.
 */
export function createPlanner(opts: {
  prepare: () => DhPlanRequest | null
  request: (req: DhPlanRequest, signal: AbortSignal) => Promise<DhPlan>
  onStart: () => void
  onPlan: (plan: DhPlan | null) => void
  onError: (message: string) => void
  delayMs?: number
}): Planner {
  const latest = createLatest()
  let timer: ReturnType<typeof setTimeout> | undefined
  const fire = async () => {
    timer = undefined
    const req = opts.prepare()
    if (!req) {
      latest.cancel()
      opts.onPlan(null)
      return
    }
    opts.onStart()
    try {
      const got = await latest.run((signal) => opts.request(req, signal))
      if (got.current) opts.onPlan(got.value)
    } catch (e) {
      opts.onPlan(null)
      opts.onError(errorMessage(e, PLAN_FAILED))
    }
  }
  return {
    schedule() {
      if (timer !== undefined) clearTimeout(timer)
      timer = setTimeout(() => void fire(), opts.delayMs ?? PLAN_DEBOUNCE_MS)
    },
    cancel() {
      if (timer !== undefined) clearTimeout(timer)
      timer = undefined
      latest.cancel()
    },
  }
}
