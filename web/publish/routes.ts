// The publish page (child of the frame).
import type { RouteRecordRaw } from 'vue-router'

export const publishRoutes: RouteRecordRaw[] = []
