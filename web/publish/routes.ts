// The publish page (child of the frame).
import type { RouteRecordRaw } from 'vue-router'

export const publishRoutes: RouteRecordRaw[] = [
  { path: 'publish', name: 'publish', component: () => import('@/publish/Publish.vue') },
]
