// Result links (videos, pictures, audio a service hands back) are used as media sources or
// download addresses only when they are http or https URLs of a sane length. Anything else
// (javascript:, data:, file:, blob:, relative or malformed text, a link longer than any real
// signed link) counts as "no link", so the caller shows its own text for a missing result.

import { firstOf } from './outside'

/** The most pictures a job is asked for: a result keeps no more links than that. */
export const MAX_RESULT_IMAGES = 4

/** The longest result link taken, in characters: real signed links are a few KB. */
export const MAX_LINK_LENGTH = 16 * 1024

/** True when the value is an absolute http: or https: URL of at most MAX_LINK_LENGTH characters. */
export function isHttpLink(value: unknown): value is string {
  if (typeof value !== 'string' || value.trim() === '' || value.trim().length > MAX_LINK_LENGTH) return false
  try {
    const url = new URL(value.trim())
    return (url.protocol === 'http:' || url.protocol === 'https:') && url.host !== ''
  } catch {
    return false
  }
}

/** The link, trimmed, when it is an http/https URL; otherwise "". */
export function resultLink(value: unknown): string {
  return isHttpLink(value) ? value.trim() : ''
}

/** The usable links of a list, in order, at most `cap` of them (non-lists give []). */
export function resultLinks(values: unknown, cap?: number): string[] {
  return firstOf(values, isHttpLink, cap).map((u) => u.trim())
}

export const NO_IMAGE_LINKS = '任务完成但未取到图片直链'
export const NO_VIDEO_LINK = '任务完成但未取到视频直链'

/** A finished job's result by kind: its image links, or its video link; fails when that is missing. */
export function resultOfKind(kind: 'video' | 'images', images: string[], video: string): string | string[] {
  if (kind === 'images') {
    if (!images.length) throw new Error(NO_IMAGE_LINKS)
    return images
  }
  if (!video) throw new Error(NO_VIDEO_LINK)
  return video
}
