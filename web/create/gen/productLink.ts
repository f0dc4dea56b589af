// The public link of a chosen local file, uploaded once and reused while the same file stays
// chosen: a new choice (even of the same path) forgets it, and a file whose size changed on
// disk since the upload is uploaded again.

export interface LinkSource {
  /** Uploads the file and answers its public link (fails with the page's own text). */
  upload(path: string): Promise<string>
  /** The file's size in bytes. */
  size(path: string): Promise<number>
}

export class PublicLinkCache {
  private held: { path: string; size: number; url: string } | null = null
  private generation = 0

  constructor(private readonly source: LinkSource) {}

  /** Forgets the link (a file was picked). */
  forget(): void {
    this.held = null
    this.generation++
  }

  /** The link of the file at `path`: the held one when path and size are unchanged, else a fresh upload. */
  async linkFor(path: string): Promise<string> {
    const gen = this.generation
    let size = -1
    try {
      size = await this.source.size(path)
    } catch {
      size = -1
    }
    const held = this.held
    if (held && size >= 0 && held.path === path && held.size === size) return held.url
    const url = await this.source.upload(path)
    // A pick during the upload makes this link stale: answer it, keep nothing.
    if (gen === this.generation && size >= 0) this.held = { path, size, url }
    return url
  }
}
