// Auto production, ad studio and the workbench (children of the frame).
import type { RouteRecordRaw } from 'vue-router'

export const productionRoutes: RouteRecordRaw[] = [
  { path: 'auto-produce', name: 'AutoProduce', component: () => import('@/create/produce/AutoProduce.vue') },
  { path: 'ad-studio', name: 'AdStudio', component: () => import('@/create/ads/AdStudio.vue') },
  { path: 'workbench', name: 'Workbench', component: () => import('@/create/workbench/Workbench.vue') },
]
