// Options of the media toolbox: the tool chosen when the list arrives and the `extra` object
// each tool's start request carries.

import type { ToolboxTool } from './jobFlow'

export const DEFAULT_TOOL = 'h2v'

export interface BeautyValues {
  whitening: number
  smoothing: number
  slimming: number
}

export const DEFAULT_BEAUTY: Readonly<BeautyValues> = Object.freeze({ whitening: 50, smoothing: 50, slimming: 0 })

/** The selected key stays when the list holds it; otherwise the first tool (or the key when the list is empty). */
export function selectTool(tools: readonly ToolboxTool[], key: string): string {
  if (!tools.length || tools.some((t) => t.key === key)) return key
  return tools[0].key
}

export interface ToolOptions {
  cover: 'static' | 'gif'
  beauty: BeautyValues
  /** The uploaded background's address ("" when none). */
  bgimage: string
}

export function toolboxExtra(key: string, opts: ToolOptions): Record<string, unknown> {
  switch (key) {
    case 'cover':
      return { Model: opts.cover === 'gif' ? 'gif' : '' }
    case 'beauty':
      return {
        beauty_params: {
          whitening: opts.beauty.whitening,
          smoothing: opts.beauty.smoothing,
          slimming: opts.beauty.slimming,
        },
      }
    case 'matting':
      return opts.bgimage ? { bgimage: opts.bgimage } : {}
    default:
      return {}
  }
}
