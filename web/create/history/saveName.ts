// The base of a saved history file's name: the first 12 characters of the summary (or of the
// page key when the summary is empty), each run of path-unsafe characters and white space made
// one hyphen.

import { cutText } from '@/create/common/textCut'

export function saveBaseName(summary: string | undefined, page: string): string {
  return cutText(summary || page, 12).replace(/[\\/:*?"<>|\s]+/g, '-')
}
