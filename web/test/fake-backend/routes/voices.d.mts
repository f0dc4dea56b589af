export interface FakeVoice {
  voice_id: string
  name: string
  dialect?: string
  tone?: string
  model?: string
  sample_url?: string
}
export const DEFAULT_PRESET_VOICES: FakeVoice[]
export function voiceLists(state: any): { presets: FakeVoice[]; mine: FakeVoice[] }
export function listedVoices(state: any, baseUrl: string): { voices: FakeVoice[]; preset_voices: FakeVoice[] }
export function sampleWav(): Uint8Array
export const voiceRoutes: unknown[]
