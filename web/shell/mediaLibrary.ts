// The media library commands, with the library root resolved once per page life.

import { invoke } from '@/shell/native'
import { getMediaRootOverride } from '@/shell/settings'
import type { MediaEntry } from '@/shell/api'

export type MediaKind = 'source-videos' | 'voices' | 'talking-heads' | 'outputs' | (string & {})

let rememberedRoot = ''

/** `vt_media_root` when set; else the root found earlier; else the shell's default root. */
export async function getMediaRoot(): Promise<string> {
  const override = getMediaRootOverride()
  if (override) {
    rememberedRoot = override
    return override
  }
  if (rememberedRoot) return rememberedRoot
  const root = await invoke<string>('default_media_root')
  rememberedRoot = root
  return root
}

export async function ensureMediaRoot(): Promise<string> {
  const root = await getMediaRoot()
  await invoke('ensure_media_dirs', { root })
  return root
}

export async function listMedia(kind: MediaKind): Promise<MediaEntry[]> {
  const root = await getMediaRoot()
  return invoke<MediaEntry[]>('list_media', { root, kind })
}

export function deleteMedia(path: string): Promise<void> {
  return invoke<void>('delete_media', { path })
}

/** Shows a local file's folder (or a folder) in the system's file browser. */
export function revealPath(path: string): Promise<void> {
  return invoke<void>('reveal_path', { path })
}

export const mediaLibrary = { getMediaRoot, ensureMediaRoot, listMedia, deleteMedia, revealPath }
