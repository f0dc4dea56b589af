// Video rewrite, server jobs and the download page (children of the frame).
import type { RouteRecordRaw } from 'vue-router'

export const rewriteRoutes: RouteRecordRaw[] = []
