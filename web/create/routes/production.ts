// Auto production, ad studio, hotspots and the workbench (children of the frame).
import type { RouteRecordRaw } from 'vue-router'

export const productionRoutes: RouteRecordRaw[] = []
