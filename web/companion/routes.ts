// Companion service pages (children of the frame; the guard turns them away in this build).
import type { RouteRecordRaw } from 'vue-router'

export const companionRoutes: RouteRecordRaw[] = [
  { path: 'dl', name: 'dlhub', component: () => import('@/companion/DlHub.vue') },
  { path: 'dl/embed', name: 'dlembed', component: () => import('@/companion/DlEmbed.vue') },
]
