// Pages of AI generation, transcription and prompts (children of the frame).
import type { RouteRecordRaw } from 'vue-router'

export const generationRoutes: RouteRecordRaw[] = [
  { path: 'ai', name: 'ai-hub', component: () => import('@/create/pages/generation/AiHub.vue') },
  { path: 'text-to-video', name: 'text-to-video', component: () => import('@/create/pages/generation/TextToVideo.vue') },
  { path: 'image-to-video', name: 'image-to-video', component: () => import('@/create/pages/generation/ImageToVideo.vue') },
  { path: 'text-to-image', name: 'text-to-image', component: () => import('@/create/pages/generation/TextToImage.vue') },
  { path: 'video-extend', name: 'video-extend', component: () => import('@/create/pages/generation/VideoExtend.vue') },
  { path: 'image-editor', name: 'image-editor', component: () => import('@/create/pages/generation/ImageEditor.vue') },
  { path: 'product-image', name: 'product-image', component: () => import('@/create/pages/generation/ProductImage.vue') },
  { path: 'title-topics', name: 'title-topics', component: () => import('@/create/pages/generation/TitleTopics.vue') },
  { path: 'video-to-text', name: 'video-to-text', component: () => import('@/create/pages/generation/VideoToText.vue') },
  { path: 'video-to-prompt', name: 'video-to-prompt', component: () => import('@/create/pages/generation/VideoToPrompt.vue') },
]
