// Pages of the voice library and the digital human (children of the frame).
import type { RouteRecordRaw } from 'vue-router'

export const digitalHumanRoutes: RouteRecordRaw[] = [
  { path: 'digital-human', name: 'digital-human', component: () => import('@/create/dh/DigitalHuman.vue') },
  { path: 'voice-library', name: 'voice-library', component: () => import('@/create/voice/VoiceLibrary.vue') },
]
