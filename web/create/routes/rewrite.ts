// Video rewrite, server jobs and the download page (children of the frame).
import type { RouteRecordRaw } from 'vue-router'

export const rewriteRoutes: RouteRecordRaw[] = [
  { path: 'rewrite', name: 'rewrite', component: () => import('@/create/rewrite/VideoRewrite.vue') },
  { path: 'upscale', name: 'upscale', component: () => import('@/create/serverJobs/VideoUpscale.vue') },
  { path: 'video-watermark', name: 'videowatermark', component: () => import('@/create/serverJobs/VideoWatermark.vue') },
  { path: 'media-tools', name: 'mediatools', component: () => import('@/create/serverJobs/MediaTools.vue') },
  { path: 'download', name: 'download', component: () => import('@/create/download/Download.vue') },
]
