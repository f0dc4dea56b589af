// composeFinal against the shell's real commands (the command-line driver of the native build)
// and the real ffmpeg: lavfi clips and a generated voice are downloaded over loopback HTTP into a
// download folder whose path holds a space, a comma, a "[" and quotes.
import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest'
import { spawn, execFileSync, type ChildProcessWithoutNullStreams } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, mkdirSync, writeFileSync } from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import nodePath from 'node:path'
import { createInterface } from 'node:readline'
import { composeFinal, probeFfmpeg } from './compose'
import { buildSrt, type ScriptSentence } from './script'

const DRIVER = process.env.QV_INVOKE || nodePath.resolve(__dirname, '../../../build/bin/invoke')
// Named by the test script, the driver must be there; a plain local run without a build skips.
const haveDriver = existsSync(DRIVER)
if (process.env.QV_INVOKE && !haveDriver) throw new Error(`QV_INVOKE names no driver: ${DRIVER}`)

// The shell's bridge backed by the driver; the path service is answered here as the shell would.
function startBridge(appData: string) {
  const child: ChildProcessWithoutNullStreams = spawn(DRIVER, [], { stdio: ['pipe', 'pipe', 'pipe'] })
  const waiting = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>()
  let next = 1
  createInterface({ input: child.stdout }).on('line', (line) => {
    const msg = JSON.parse(line)
    const w = waiting.get(msg.id)
    if (!w) return
    waiting.delete(msg.id)
    if ('ok' in msg) w.resolve(msg.ok)
    else w.reject(msg.err)
  })
  const bridge = {
    async invoke(cmd: string, args: Record<string, any> = {}): Promise<unknown> {
      if (cmd === 'plugin:path|join') return nodePath.join(...(args.paths as string[]))
      if (cmd === 'plugin:path|resolve_directory') {
        if (args.directory === 'appData') return appData
        throw 'unknown path'
      }
      const id = next++
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject })
        child.stdin.write(JSON.stringify({ id, cmd, args }) + '\n')
      })
    },
    on() {},
    off() {},
  }
  return { bridge, stop: () => new Promise<void>((r) => { child.on('exit', () => r()); child.stdin.end() }) }
}

function ffmpeg(args: string[]) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args])
}

function duration(file: string): number {
  return Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file]).toString())
}

/** The RGB bytes of one 160×120 frame at a time. */
function frameAt(file: string, seconds: number): Buffer {
  return execFileSync('ffmpeg', [
    '-v', 'error', '-ss', String(seconds), '-i', file, '-frames:v', '1', '-vf', 'scale=160:120', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-',
  ])
}

/** Pixels far from the clips' pure blue. */
function nonBluePixels(rgb: Buffer): number {
  let n = 0
  for (let i = 0; i + 2 < rgb.length; i += 3) if (rgb[i] > 60 || rgb[i + 1] > 60 || rgb[i + 2] < 180) n++
  return n
}

describe.skipIf(!haveDriver)('composeFinal with the shell commands and ffmpeg', () => {
  let tmp: string
  let downloads: string
  let server: http.Server
  let base: string
  let bridge: ReturnType<typeof startBridge>
  const sentences: ScriptSentence[] = [
    { index: 1, text: '新款便携榨汁杯', seconds: 2 },
    { index: 2, text: '无线充电一键清洗', seconds: 0 },
    { index: 3, text: '上班族的早餐好帮手', seconds: 1.5 },
  ]

  beforeAll(async () => {
    tmp = mkdtempSync(nodePath.join(os.tmpdir(), 'qv-compose-'))
    const media = nodePath.join(tmp, 'media')
    mkdirSync(media)
    for (const i of [1, 2, 3]) {
      ffmpeg(['-f', 'lavfi', '-i', 'color=c=blue:s=320x240:r=25:d=2', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', nodePath.join(media, `c${i}.mp4`)])
    }
    ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=440:duration=5', '-ar', '24000', nodePath.join(media, 'voice.wav')])
    writeFileSync(nodePath.join(media, 'broken.mp4'), 'not a video at all')
    ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=330:duration=9', '-ar', '24000', nodePath.join(media, 'long.wav')])
    server = http.createServer((req, res) => {
      const file = nodePath.join(media, nodePath.basename(req.url ?? ''))
      if (!existsSync(file)) {
        res.writeHead(404).end()
        return
      }
      res.writeHead(200, { 'content-type': 'application/octet-stream' }).end(readFileSync(file))
    })
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()))
    base = `http://127.0.0.1:${(server.address() as { port: number }).port}`
    bridge = startBridge(nodePath.join(tmp, 'appdata'))
    window.__QV_IPC__ = bridge.bridge
  })

  afterAll(async () => {
    delete window.__QV_IPC__
    await bridge?.stop()
    await new Promise((r) => server?.close(r))
    if (tmp) rmSync(tmp, { recursive: true, force: true })
  })

  beforeEach(() => {
    downloads = nodePath.join(tmp, `dl [x], it's "q" ${Math.random().toString(36).slice(2, 6)}`)
    localStorage.clear()
    localStorage.setItem('vt_download_dir', downloads)
  })

  const shots = () => [1, 2, 3].map((i) => ({ index: i, clipUrl: `${base}/c${i}.mp4` }))

  test('the probe finds ffmpeg on the search path', async () => {
    const p = await probeFfmpeg('  ')
    expect(p).toMatchObject({ available: true, path: 'ffmpeg', needsUpdate: false })
    expect(p.version).toMatch(/^ffmpeg version/)
  })

  test('three clips and a voice make one video with one audio stream and burned-in subtitles; a second run keeps the first file', async () => {
    const progress: string[] = []
    const stamp = 1700000000123
    const input = {
      shots: shots(),
      voiceUrl: `${base}/voice.wav`,
      sentences,
      burnSubtitles: true,
      ffmpegPath: '',
      onProgress: (t: string) => progress.push(t),
    }
    const deps = { mediaDuration: async (f: string) => duration(f), now: () => stamp }
    const out = await composeFinal(input, deps)

    const outDir = nodePath.join(downloads, '合成后')
    expect(out).toBe(nodePath.join(outDir, `一键成片_${stamp}.mp4`))
    expect(progress).toEqual([
      '下载镜头 1/3…',
      '下载镜头 2/3…',
      '下载镜头 3/3…',
      '拼接画面…',
      '下载配音…',
      '合成成片（叠加配音 / 字幕）…',
    ])
    const streams = JSON.parse(
      execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,codec_name,duration', '-of', 'json', out]).toString(),
    ).streams as { codec_type: string; codec_name: string; duration: string }[]
    expect(streams.map((s) => s.codec_type).sort()).toEqual(['audio', 'video'])
    const audio = streams.find((s) => s.codec_type === 'audio')!
    expect(audio.codec_name).toBe('aac')
    // The voice (5 s, shorter than the 6 s of pictures) is there whole.
    expect(Number(audio.duration)).toBeGreaterThan(4.9)
    expect(duration(out)).toBeLessThan(6.2)

    const work = nodePath.join(outDir, '一键成片', String(stamp))
    expect(readdirSync(work).sort()).toEqual(['clip_01.mp4', 'clip_02.mp4', 'clip_03.mp4', 'silent.mp4', 'sub.srt', 'voice.wav'])
    expect(readFileSync(nodePath.join(work, 'sub.srt'), 'utf8')).toBe(buildSrt(sentences))
    // The first cue (0–2 s) is drawn over the blue picture; the joined clips alone are pure blue.
    expect(nonBluePixels(frameAt(nodePath.join(work, 'silent.mp4'), 1))).toBe(0)
    expect(nonBluePixels(frameAt(out, 1))).toBeGreaterThan(100)

    // The same stamp again: a new file beside the first, which stays as it was.
    const before = readFileSync(out)
    const again = await composeFinal({ ...input, burnSubtitles: false, onProgress: undefined }, deps)
    expect(again).toBe(nodePath.join(outDir, `一键成片_${stamp}-1.mp4`))
    expect(readFileSync(out).equals(before)).toBe(true)
    // Without subtitles the picture is copied unchanged.
    expect(nonBluePixels(frameAt(again, 1))).toBe(0)
  }, 120000)

  test('a voice longer than the pictures is not cut without consent', async () => {
    const asked: number[][] = []
    const deps = { mediaDuration: async (f: string) => duration(f), now: () => 1700000000999 }
    const input = { shots: shots(), voiceUrl: `${base}/long.wav`, sentences, burnSubtitles: true, ffmpegPath: '' }
    await expect(
      composeFinal({ ...input, confirmCut: async (v, p) => (asked.push([v, p]), false) }, deps),
    ).rejects.toThrow(/^配音约 9 秒，比画面总长约 6 秒更长；为免截掉配音结尾，已停止合成/)
    expect(asked).toHaveLength(1)
    const outDir = nodePath.join(downloads, '合成后')
    expect(readdirSync(outDir)).toEqual(['一键成片'])

    // With the user's consent it is composed to the pictures' length.
    const out = await composeFinal({ ...input, confirmCut: async () => true }, deps)
    expect(duration(out)).toBeLessThan(6.5)
  }, 120000)

  test('a clip that cannot be downloaded stops the composition with the command text; the work folder stays', async () => {
    const deps = { mediaDuration: async (f: string) => duration(f), now: () => 1700000000555 }
    const bad = shots()
    bad[1].clipUrl = `${base}/missing.mp4`
    await expect(
      composeFinal({ shots: bad, voiceUrl: `${base}/voice.wav`, sentences, burnSubtitles: true, ffmpegPath: '' }, deps),
    ).rejects.toBeTruthy()
    const work = nodePath.join(downloads, '合成后', '一键成片', '1700000000555')
    expect(readdirSync(work)).toContain('clip_01.mp4')
    expect(readdirSync(nodePath.join(downloads, '合成后')).filter((n) => n.endsWith('.mp4'))).toEqual([])
  }, 60000)

  test('a clip ffmpeg cannot read: a short reason naming its shot; ffmpeg\'s own output goes to the log', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    try {
      const deps = { mediaDuration: async (f: string) => duration(f), now: () => 1700000000777 }
      const bad = shots()
      bad[0] = { index: 7, clipUrl: `${base}/broken.mp4` }
      await expect(
        composeFinal({ shots: bad, voiceUrl: `${base}/voice.wav`, sentences, burnSubtitles: false, ffmpegPath: '' }, deps),
      ).rejects.toThrow(/^镜头 7 的画面文件无法读取（可能下载不完整或已损坏），请重新生成该镜头后再合成$/)
      expect(logged).toHaveBeenCalledTimes(1)
      expect(String(logged.mock.calls[0][1])).toMatch(/^拼接失败：[\s\S]*clip_01\.mp4/)
    } finally {
      logged.mockRestore()
    }
  }, 60000)
})
