// How a generation page gets to run a call in the current key mode: in official mode the backend's
// readiness check (a refusal shows its reason), in own-key mode the stored provider key (a missing
// one shows the warning and opens the model settings).

import { ElMessage } from 'element-plus'
import { ensureProxyReady } from '@/create/ai/aiClient'
import { isOfficialMode } from '@/create/keys/keyMode'
import { readKey, SecretNames } from '@/create/keys/keyVault'
import { warnMissingKey } from '@/create/keys/readiness'

export interface ReadinessQuery {
  kind: string
  model?: string
  parameters?: Record<string, unknown>
  count?: number
}

/** The official-mode readiness check; a refusal shows its reason and answers false. */
export async function proxyReady(query: ReadinessQuery): Promise<boolean> {
  const answer = await ensureProxyReady(query)
  if (!answer.ok) {
    if (answer.reason) ElMessage.error(answer.reason)
    return false
  }
  return true
}

export type ModeAccess = { official: true; key: '' } | { official: false; key: string }

/**
 * The mode a call runs in, once it may run: official after the readiness check, or own-key with
 * the stored key. Null when it may not (the reason or the missing-key warning is shown).
 */
export async function modeAccess(query: ReadinessQuery, missingKeyText?: string): Promise<ModeAccess | null> {
  if (isOfficialMode()) return (await proxyReady(query)) ? { official: true, key: '' } : null
  const key = await readKey(SecretNames.qwen)
  if (key) return { official: false, key }
  warnMissingKey(missingKeyText)
  return null
}
