// The public link of a chosen local file, uploaded once and reused while the same file stays
// chosen: a new choice (even of the same path) forgets it, and a file whose size or modification
// time changed on disk since the upload is uploaded again.

import { invoke } from '@/shell/native'
import { statFile, type MediaEntry } from '@/shell/api'

/** What identifies a file's content on disk: its size and, when known, its modification time (s). */
export interface FileStamp {
  size: number
  mtime?: number
}

export interface LinkSource {
  /** Uploads the file and answers its public link (fails with the page's own text). */
  upload(path: string): Promise<string>
  /** The file's stamp; a failure counts as unknown (the file is uploaded again). */
  stamp(path: string): Promise<FileStamp>
}

function splitPath(path: string): { dir: string; name: string } {
  const cut = path.lastIndexOf('/')
  return { dir: cut > 0 ? path.slice(0, cut) : '/', name: path.slice(cut + 1) }
}

/**
 * Size and modification time of a local file: its entry in the listing of its folder (which
 * carries both), else its size alone (a kind the listing leaves out, such as TIFF, or a link).
 */
export async function fileStamp(path: string): Promise<FileStamp> {
  const { dir, name } = splitPath(path)
  if (name) {
    try {
      const entries = await invoke<MediaEntry[]>('list_folder_media', { dir })
      const hit = Array.isArray(entries) ? entries.find((e) => e?.name === name) : undefined
      if (hit && Number.isFinite(hit.size) && Number.isFinite(hit.mtime) && hit.mtime > 0) {
        return { size: hit.size, mtime: hit.mtime }
      }
    } catch {
      /* the size alone */
    }
  }
  return { size: await statFile(path) }
}

export class PublicLinkCache {
  private held: { path: string; stamp: FileStamp; url: string } | null = null
  private generation = 0

  constructor(private readonly source: LinkSource) {}

  /** Forgets the link (a file was picked). */
  forget(): void {
    this.held = null
    this.generation++
  }

  /** The link of the file at `path`: the held one when path, size and time are unchanged, else a fresh upload. */
  async linkFor(path: string): Promise<string> {
    const gen = this.generation
    let stamp: FileStamp | null
    try {
      stamp = await this.source.stamp(path)
    } catch {
      stamp = null
    }
    const held = this.held
    if (held && stamp && held.path === path && held.stamp.size === stamp.size && held.stamp.mtime === stamp.mtime) {
      return held.url
    }
    const url = await this.source.upload(path)
    // A pick during the upload makes this link stale: answer it, keep nothing.
    if (gen === this.generation && stamp) this.held = { path, stamp, url }
    return url
  }
}
