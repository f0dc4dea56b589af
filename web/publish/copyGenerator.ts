// The publish page's copy generator: title, body and topics from a one-line brief, through the
// backend proxy in the official mode or the user's own key otherwise.

import { isOfficialMode } from '@/create/keys/keyMode'
import { MISSING_KEY_WARNING } from '@/create/keys/readiness'
import { keyState, readKey, SecretNames } from '@/create/keys/keyVault'
import { proxyChat } from '@/create/ai/proxyClient'
import { chatComplete } from '@/create/ai/ownKey'
import { chatProvider } from '@/create/catalogue'
import { buildSystemPrompt, buildUserPrompt, parseCopyReply, type ParsedCopy, type UserPromptInput } from './publishLogic'

export const WARN_NO_BRIEF = '先说一句你想发什么（比如：周末去露营，带了这个折叠椅）'
export const WARN_NO_KEY = '请先在「设置 · 模型设置」填写阿里百炼 API Key，或切换为官方Key代理模式'
/** A stored key that does not open here: the generation pages' warning for a missing usable key. */
export const ERR_KEY_UNREADABLE = MISSING_KEY_WARNING
export const ERR_EMPTY_REPLY = '模型未返回内容，请重试'
export const ERR_BAD_REPLY = '模型返回格式异常，请重试'
export const COPY_NOTE = '一键发布·写文案'
export const COPY_TEMPERATURE = 0.95

/** The chat model for copy: the provider's "中级" model, else its first one. */
export function copyModel(): string {
  const models = chatProvider('qwen')?.models ?? []
  return (models.find((m) => m.level === '中级') ?? models[0])?.id ?? 'qwen-plus'
}

export type CopyOutcome =
  | { kind: 'warn'; message: string; openSettings?: boolean }
  | { kind: 'done'; copy: ParsedCopy }

/**
 * Generates the copy for a post. Answers a warning when nothing can be asked (no brief, no key, or
 * a stored key that does not open with the secret store at hand), fails with an error carrying the
 * text to show, or answers the parsed copy.
 */
export async function generateCopy(platform: string, style: string, input: UserPromptInput): Promise<CopyOutcome> {
  if (!input.brief.trim() && !input.title.trim() && !input.body.trim()) return { kind: 'warn', message: WARN_NO_BRIEF }
  const official = isOfficialMode()
  if (!official) {
    const key = await keyState(SecretNames.qwen)
    if (key === 'absent') return { kind: 'warn', message: WARN_NO_KEY, openSettings: true }
    if (key === 'unreadable') return { kind: 'warn', message: ERR_KEY_UNREADABLE, openSettings: true }
  }
  const system = buildSystemPrompt(platform, style)
  const user = buildUserPrompt(input)
  const model = copyModel()
  let reply: string
  if (official) {
    reply = await proxyChat({ model, system, user, temperature: COPY_TEMPERATURE, note: COPY_NOTE })
  } else {
    const apiKey = await readKey(SecretNames.qwen)
    if (!apiKey) throw new Error(ERR_KEY_UNREADABLE)
    const baseUrl = chatProvider('qwen')?.baseUrl ?? ''
    reply = await chatComplete({ baseUrl, apiKey, model, system, user, temperature: COPY_TEMPERATURE })
  }
  if (!String(reply ?? '').trim()) throw new Error(ERR_EMPTY_REPLY)
  const copy = parseCopyReply(reply)
  if (!copy.title && !copy.body) throw new Error(ERR_BAD_REPLY)
  return { kind: 'done', copy }
}
