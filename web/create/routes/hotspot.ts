// Hotspot pages (children of the frame). Nothing in the menus links here; the pages link to each other.
import type { RouteRecordRaw } from 'vue-router'

export const hotspotRoutes: RouteRecordRaw[] = [
  { path: 'hotspot', name: 'hotspot', component: () => import('@/create/hotspot/pages/Hotspot.vue') },
  {
    path: 'hotspot/topic/:id',
    name: 'hotspot-topic',
    component: () => import('@/create/hotspot/pages/HotspotTopic.vue'),
  },
  {
    path: 'hotspot/content/:id',
    name: 'hotspot-content',
    component: () => import('@/create/hotspot/pages/HotspotContent.vue'),
  },
  {
    path: 'hotspot/rewrite',
    name: 'hotspot-rewrite',
    component: () => import('@/create/hotspot/pages/HotspotRewrite.vue'),
  },
  {
    path: 'hotspot/broadcast',
    name: 'hotspot-broadcast',
    component: () => import('@/create/hotspot/pages/HotspotBroadcast.vue'),
  },
]
