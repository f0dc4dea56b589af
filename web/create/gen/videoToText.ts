// The work on one video-to-text item: the backend resolves the share link into a public media
// link, then speech recognition runs through the proxy (official mode) or the provider with the
// user's key. The mode and the key are fixed for the whole run.

import { backend } from '@/shell/api'
import { proxyAsr } from '@/create/ai/proxyClient'
import { transcribeFile } from '@/create/ai/ownKey'
import { cutText } from '@/create/common/textCut'
import type { ExtractWork } from './extraction'

export const ASR_MODEL = 'fun-asr'
export const ASR_HINTS = ['zh', 'en']
export const RESOLVE_PATH = '/api/video-rewrite/transcribe-link/ephemeral-url'

export async function resolveShareLink(url: string): Promise<string> {
  const answer = await backend.post<{ url?: unknown }>(RESOLVE_PATH, { url })
  const link = answer && typeof answer === 'object' ? answer.url : undefined
  if (typeof link !== 'string' || !link) throw new Error('未取得素材公网直链')
  return link
}

export function extractWork(run: { official: boolean; key: string }): ExtractWork {
  return async (item, progress) => {
    const fileUrl = await resolveShareLink(item.url)
    if (run.official) {
      progress('云端识别中（官方Key代理）…')
      const answer = await proxyAsr({ fileUrl, model: ASR_MODEL, languageHints: ASR_HINTS, note: cutText(item.url, 120) })
      const text = answer && typeof answer === 'object' ? answer.text : ''
      return typeof text === 'string' ? text : ''
    }
    return transcribeFile({
      provider: 'dashscope',
      cred: { api_key: run.key },
      fileUrl,
      model: ASR_MODEL,
      languageHints: ASR_HINTS,
      onProgress: progress,
    })
  }
}
