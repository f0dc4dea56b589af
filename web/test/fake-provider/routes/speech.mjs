// Speech synthesis (both endpoints) and voice enrolment.

import { json } from '../../fake-backend/respond.mjs'

function speech(state, body, baseUrl, format) {
  if (typeof body?.model !== 'string' || !body.model) {
    return json(400, { code: 'InvalidParameter', message: 'Model not specified' })
  }
  if (!body?.input?.text) return json(400, { code: 'InvalidParameter', message: 'text is empty' })
  const n = state.nextTask++
  return json(200, { request_id: `req-${n}`, output: { audio: { url: `${baseUrl}/__files/audio/speech-${n}.${format}` } } })
}

export const speechRoutes = [
  {
    method: 'POST',
    path: '/api/v1/services/audio/tts/SpeechSynthesizer',
    auth: true,
    handle: ({ state, body, baseUrl }) => speech(state, body, baseUrl, body?.input?.format || 'wav'),
  },
  {
    method: 'POST',
    path: '/api/v1/services/aigc/multimodal-generation/generation',
    auth: true,
    handle: ({ state, body, baseUrl }) => speech(state, body, baseUrl, 'wav'),
  },
  {
    method: 'POST',
    path: '/api/v1/services/audio/tts/customization',
    auth: true,
    handle: ({ state, body }) => {
      const input = body?.input ?? {}
      if (body?.model !== 'voice-enrollment' || input.action !== 'create_voice') {
        return json(400, { code: 'InvalidParameter', message: 'unsupported action' })
      }
      if (!input.url) return json(400, { code: 'InvalidParameter', message: 'url is required' })
      const voice = `${input.target_model ?? 'voice'}-${input.prefix ?? 'fake'}-${String(state.nextVoice++).padStart(4, '0')}`
      return json(200, { request_id: 'fake', output: { voice_id: voice } })
    },
  },
]
