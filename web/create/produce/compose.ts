// The last step of a one-click production: the clips and the voice are downloaded into a work
// folder, joined and laid together by the shell's ffmpeg commands, with the sentences burned in
// as subtitles, into a new file of the output folder.

import { convertFileSrc, invoke, path as shellPath } from '@/shell/native'
import { errorMessage, getDownloadSubdir, uniquePathIn } from '@/shell/api'
import { resultLink } from '@/create/common/resultLink'
import { buildSrt, type ScriptSentence, type Shot } from './script'

export interface FfmpegProbe {
  available: boolean
  version: string
  path: string
}

export interface ProbeOutcome extends FfmpegProbe {
  /** The shell has no ffmpeg commands (the probe command itself failed). */
  needsUpdate: boolean
}

/** Asks the shell for ffmpeg; a failing command counts as a shell without the media tools. */
export async function probeFfmpeg(customPath: string): Promise<ProbeOutcome> {
  try {
    const p = await invoke<FfmpegProbe>('ffmpeg_probe', { customPath: customPath.trim() || null })
    return { available: p.available === true, version: p.version ?? '', path: p.path ?? '', needsUpdate: false }
  } catch {
    return { available: false, version: '', path: '', needsUpdate: true }
  }
}

export interface ComposeInput {
  shots: Pick<Shot, 'index' | 'clipUrl'>[]
  voiceUrl: string
  sentences: ScriptSentence[]
  burnSubtitles: boolean
  /** The stored ffmpeg path, "" for the one on the search path. */
  ffmpegPath: string
  onProgress?: (text: string) => void
  /**
   * Asked when the narration runs longer than the pictures: composing then ends the video, and
   * the voice with it, at the end of the pictures. Answering false (or no callback) refuses.
   */
  confirmCut?: (voiceSeconds: number, videoSeconds: number) => Promise<boolean>
}

export interface ComposeDeps {
  /** Duration in seconds of a local media file, or null when it cannot be read. */
  mediaDuration(filePath: string): Promise<number | null>
  now(): number
}

/** Tolerance for container rounding between the two lengths. */
const LENGTH_SLACK_SECONDS = 0.2
const METADATA_TIMEOUT_MS = 20_000

/** The duration the webview's media stack reads from a local file's metadata. */
export function readMediaDuration(filePath: string): Promise<number | null> {
  return new Promise((resolve) => {
    const el = document.createElement('video')
    let settled = false
    const done = (value: number | null) => {
      if (settled) return
      settled = true
      clearTimeout(timer)
      el.removeAttribute('src')
      el.load()
      resolve(value)
    }
    const timer = setTimeout(() => done(null), METADATA_TIMEOUT_MS)
    el.preload = 'metadata'
    el.muted = true
    el.addEventListener('loadedmetadata', () => done(Number.isFinite(el.duration) ? el.duration : null))
    el.addEventListener('error', () => done(null))
    el.src = convertFileSrc(filePath)
  })
}

const defaultDeps: ComposeDeps = { mediaDuration: readMediaDuration, now: () => Date.now() }

function twoDigits(n: number): string {
  return String(n).padStart(2, '0')
}

function seconds1(value: number): string {
  return (Math.round(value * 10) / 10).toString()
}

/** The output folder: the download folder's "合成后", else the application data folder's. */
export async function outputRoot(): Promise<string> {
  const fromDownloads = await getDownloadSubdir('output')
  if (fromDownloads) return fromDownloads
  try {
    return await shellPath.join(await shellPath.appDataDir(), '合成后')
  } catch {
    return ''
  }
}

/** Downloads, joins and composes; answers the path of the finished video. */
export async function composeFinal(input: ComposeInput, deps: ComposeDeps = defaultDeps): Promise<string> {
  const progress = input.onProgress ?? (() => {})
  const ffmpegPath = input.ffmpegPath.trim() || null
  const stamp = String(deps.now())
  const root = (await outputRoot()) || '.'
  const work = await shellPath.join(root, '一键成片', stamp)
  await invoke('ensure_dir', { path: work })

  const n = input.shots.length
  const clips: string[] = []
  for (let i = 1; i <= n; i++) {
    progress(`下载镜头 ${i}/${n}…`)
    const url = resultLink(input.shots[i - 1].clipUrl)
    if (!url) throw new Error(`镜头 ${input.shots[i - 1].index} 的画面地址无效`)
    const dest = await shellPath.join(work, `clip_${twoDigits(i)}.mp4`)
    await invoke('download_file', { url, token: '', dest })
    clips.push(dest)
  }

  progress('拼接画面…')
  const silent = await shellPath.join(work, 'silent.mp4')
  const files: ToolInputs = {
    clips: input.shots.map((s, i) => ({ name: `clip_${twoDigits(i + 1)}.mp4`, index: s.index })),
    voice: 'voice.wav',
  }
  await runTool('ffmpeg_concat', { ffmpegPath, inputs: clips, output: silent }, files)

  progress('下载配音…')
  const voiceUrl = resultLink(input.voiceUrl)
  if (!voiceUrl) throw new Error('配音地址无效')
  const voice = await shellPath.join(work, 'voice.wav')
  await invoke('download_file', { url: voiceUrl, token: '', dest: voice })

  // The composition ends with the shorter input: a narration longer than the pictures would
  // lose its end. That happens only with the user's consent.
  const [videoSeconds, voiceSeconds] = await Promise.all([deps.mediaDuration(silent), deps.mediaDuration(voice)])
  if (videoSeconds !== null && voiceSeconds !== null && voiceSeconds > videoSeconds + LENGTH_SLACK_SECONDS) {
    const go = input.confirmCut ? await input.confirmCut(voiceSeconds, videoSeconds) : false
    if (!go) {
      throw new Error(
        `配音约 ${seconds1(voiceSeconds)} 秒，比画面总长约 ${seconds1(videoSeconds)} 秒更长；为免截掉配音结尾，已停止合成。可精简脚本后重新生成配音`,
      )
    }
  }

  let subtitle: string | null = null
  if (input.burnSubtitles) {
    const srt = buildSrt(input.sentences)
    if (srt) {
      subtitle = await shellPath.join(work, 'sub.srt')
      await invoke('save_bytes_as', { dest: subtitle, data: Array.from(new TextEncoder().encode(srt)) })
    }
  }

  progress('合成成片（叠加配音 / 字幕）…')
  const output = await uniquePathIn(root, `一键成片_${stamp}.mp4`)
  return runTool<string>('ffmpeg_compose', { ffmpegPath, video: silent, audio: voice, subtitle, output }, files)
}

interface ToolInputs {
  /** The clip files of the work folder by name, with the index of their shot. */
  clips: { name: string; index: number }[]
  voice: string
}

// The failure texts of the shell's ffmpeg commands that carry ffmpeg's own output after them.
const TOOL_OUTPUT_PREFIXES = ['拼接失败：', '成片合成失败：']
const OWN_TEXTS = ['输出文件不能是输入文件']

/**
 * Runs one of the shell's ffmpeg commands. A failure that carries ffmpeg's own output (English,
 * several lines) is written whole to the console log, and the user is told in one short Chinese
 * sentence which downloaded file could not be read, or which step failed. Other failures (ffmpeg
 * missing, a refused path) pass through unchanged.
 */
async function runTool<T>(cmd: 'ffmpeg_concat' | 'ffmpeg_compose', args: Record<string, unknown>, files: ToolInputs): Promise<T> {
  try {
    return await invoke<T>(cmd, args)
  } catch (e) {
    const text = errorMessage(e, String(e))
    const prefix = TOOL_OUTPUT_PREFIXES.find((p) => text.startsWith(p))
    if (!prefix || OWN_TEXTS.some((t) => text.startsWith(prefix + t))) throw e
    console.error(`[一键成片] ${cmd} 失败：`, text)
    throw new Error(toolFailureReason(text, cmd, files))
  }
}

/** The short reason of a failed ffmpeg run, from the names of the work folder's files in its output. */
function toolFailureReason(output: string, cmd: 'ffmpeg_concat' | 'ffmpeg_compose', files: ToolInputs): string {
  const clip = files.clips.find((c) => output.includes(c.name))
  if (clip) return `镜头 ${clip.index} 的画面文件无法读取（可能下载不完整或已损坏），请重新生成该镜头后再合成`
  if (output.includes(files.voice)) return '配音文件无法读取（可能下载不完整或已损坏），请重新生成配音后再合成'
  return cmd === 'ffmpeg_concat' ? '拼接画面时 FFmpeg 出错，详细信息已写入日志' : '叠加配音 / 字幕时 FFmpeg 出错，详细信息已写入日志'
}
