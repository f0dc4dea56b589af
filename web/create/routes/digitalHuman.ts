// Pages of the voice library and the digital human (children of the frame).
import type { RouteRecordRaw } from 'vue-router'

export const digitalHumanRoutes: RouteRecordRaw[] = []
