// Video thumbnails in the rewrite lists: a muted <video> that shows a frame from just after the start.

/** `loadedmetadata` handler: seeks to 0.5 s (half the length of a shorter clip) so a real frame shows. */
export function onThumbMeta(e: Event): void {
  const v = e.target as HTMLVideoElement
  const d = Number.isFinite(v.duration) ? v.duration : 0
  try {
    v.currentTime = Math.min(0.5, d / 2)
  } catch {
    /* seeking is best effort */
  }
}
