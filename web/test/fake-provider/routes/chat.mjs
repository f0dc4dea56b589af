// OpenAI-compatible chat on the three chat bases, and the native text generation.

import { json } from '../../fake-backend/respond.mjs'

const CHAT_PATHS = ['/compatible-mode/v1/chat/completions', '/v1/chat/completions', '/api/v3/chat/completions']

function lastUserText(body) {
  const messages = Array.isArray(body?.messages) ? body.messages : []
  const user = [...messages].reverse().find((m) => m?.role === 'user')
  const content = user?.content
  if (typeof content === 'string') return content
  if (Array.isArray(content)) return content.filter((p) => p?.type === 'text').map((p) => p.text).join('')
  return ''
}

/** The reply text: the fixed one when set, else an echo of the user's text. */
export function chatReply(state, body) {
  return state.chatReply ?? `fake reply (${body?.model ?? ''}): ${lastUserText(body).slice(0, 40)}`
}

const chatRoutes = CHAT_PATHS.map((path) => ({
  method: 'POST',
  path,
  auth: true,
  handle: ({ state, body }) => {
    if (typeof body?.model !== 'string' || !body.model) {
      return json(400, { error: { message: 'model is required', type: 'invalid_request_error' } })
    }
    return json(200, {
      id: 'chatcmpl-fake',
      object: 'chat.completion',
      model: body.model,
      choices: [{ index: 0, finish_reason: 'stop', message: { role: 'assistant', content: chatReply(state, body) } }],
    })
  },
}))

const textGeneration = {
  method: 'POST',
  path: '/api/v1/services/aigc/text-generation/generation',
  auth: true,
  handle: ({ state, body }) => {
    const messages = body?.input?.messages ?? []
    const text = chatReply(state, { model: body?.model, messages })
    return json(200, {
      request_id: 'fake',
      output: { text, choices: [{ finish_reason: 'stop', message: { role: 'assistant', content: text } }] },
    })
  },
}

export const chatRouteList = [...chatRoutes, textGeneration]
