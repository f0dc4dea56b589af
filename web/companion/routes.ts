// Companion service pages (children of the frame; the guard turns them away).
import type { RouteRecordRaw } from 'vue-router'

export const companionRoutes: RouteRecordRaw[] = []
