// Pages of AI generation, transcription and prompts (children of the frame).
import type { RouteRecordRaw } from 'vue-router'

export const generationRoutes: RouteRecordRaw[] = []
