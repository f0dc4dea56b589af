// The script of a one-click production: the fixed prompt, reading the model's reply into
// sentences and segments, turning it into shots with picture prompts, and the subtitle file.

import { cutText } from '@/create/common/textCut'

export type ShotStatus = 'idle' | 'running' | 'done' | 'failed'

export interface Shot {
  index: number
  text: string
  seconds: number
  prompt: string
  clipUrl: string
  clipLocal: string
  status: ShotStatus
  error: string
}

export interface ScriptSentence {
  index: number
  text: string
  seconds: number
}

export interface ScriptSegment {
  index: number
  range: string
  seconds: number
  label: string
}

export interface ParsedScript {
  totalSeconds: number
  fullScript: string
  sentences: ScriptSentence[]
  segments: ScriptSegment[]
  raw: string
}

export const DURATION_HINTS = ['15-30秒', '30-60秒', '60-90秒'] as const
export type DurationHint = (typeof DURATION_HINTS)[number]

export function isDurationHint(value: unknown): value is DurationHint {
  return typeof value === 'string' && (DURATION_HINTS as readonly string[]).includes(value)
}

export const SCRIPT_SYSTEM_PROMPT = [
  '你是专业短视频商业广告口播脚本师，严格按照【正常真人说话语速：每秒3~4个汉字】生成广告脚本。',
  '任务：根据用户提供的产品、卖点、需求，生成适合真人出镜朗读的专业广告词。',
  '严格遵守规则：',
  '1. 语句口语化、适合口播、营销感强、不生硬；',
  '2. 对全文精准分句，每一句单独预估真实朗读时长（单位秒）；',
  '3. 禁止拆分语义完整的句子，保证每段台词自然连贯；',
  '4. 自动智能合并分句，拆分出多个片段，每个片段总时长【最大不超过15秒】，适配AI视频生成限制；',
  '5. 严禁输出多余解释、多余符号，只输出规定格式内容。',
  '',
  '固定输出格式：',
  '总时长：XX秒',
  '全文脚本：完整无删减广告口播文案',
  '分句列表：',
  '1. 句子内容 | 预估时长：X秒',
  '2. 句子内容 | 预估时长：X秒',
  '分片建议（单片段最大15秒）：',
  '片段1：合并第X-X句 | 总时长：X秒',
  '片段2：合并第X-X句 | 总时长：X秒',
  '片段3：合并第X-X句 | 总时长：X秒',
].join('\n')

/** The user message of the script request: the topic and the target duration. */
export function scriptUserMessage(topic: string, hint: string): string {
  return `${topic.trim()}\n\n目标时长：${hint}，据此生成口播文案。`
}

/** The first number followed by "秒" in the text, or 0. */
function secondsIn(text: string): number {
  const m = /(\d+(?:\.\d+)?)\s*秒/.exec(text)
  return m ? Number(m[1]) : 0
}

const TOTAL_RE = /^总时长\s*[:：]/
const SCRIPT_RE = /^全文脚本\s*[:：]\s*(.*)$/
const SENTENCE_TIMED_RE = /^(\d+)\s*[.、)]\s*(.+?)\s*[|｜]\s*预估时长\s*[:：]?(.*)$/
const SENTENCE_RE = /^(\d+)\s*[.、)]\s*(.+)$/
const SEGMENT_TIMED_RE = /^片段\s*(\d+)\s*[:：]\s*((.+?)\s*[|｜]\s*总时长\s*[:：]?(.*))$/
const SEGMENT_RE = /^片段\s*(\d+)\s*[:：]\s*(.+)$/

type Section = 'none' | 'script' | 'sentences' | 'segments'

/** Reads a script reply in the fixed format; anything the format does not explain is skipped. */
export function parseScriptReply(text: string): ParsedScript {
  const raw = String(text ?? '')
  const lines = raw
    .replace(/\r\n/g, '\n')
    .trim()
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '')
  let totalSeconds = 0
  const scriptLines: string[] = []
  const sentences: ScriptSentence[] = []
  const segments: ScriptSegment[] = []
  let section: Section = 'none'

  for (const line of lines) {
    if (TOTAL_RE.test(line)) {
      totalSeconds = secondsIn(line)
      section = 'none'
      continue
    }
    const script = SCRIPT_RE.exec(line)
    if (script) {
      section = 'script'
      if (script[1]) scriptLines.push(script[1])
      continue
    }
    if (line.startsWith('分句列表')) {
      section = 'sentences'
      continue
    }
    if (line.startsWith('分片建议')) {
      section = 'segments'
      continue
    }
    if (section === 'script') {
      scriptLines.push(line)
    } else if (section === 'sentences') {
      const timed = SENTENCE_TIMED_RE.exec(line)
      if (timed) {
        sentences.push({ index: Number(timed[1]), text: timed[2].trim(), seconds: secondsIn(timed[3]) })
        continue
      }
      const plain = SENTENCE_RE.exec(line)
      if (plain) sentences.push({ index: Number(plain[1]), text: plain[2].trim(), seconds: 0 })
    } else if (section === 'segments') {
      const timed = SEGMENT_TIMED_RE.exec(line)
      if (timed) {
        segments.push({
          index: Number(timed[1]),
          range: timed[3].trim(),
          seconds: secondsIn(timed[4]),
          label: timed[2].trim(),
        })
        continue
      }
      const plain = SEGMENT_RE.exec(line)
      if (plain) {
        const t = plain[2].trim()
        segments.push({ index: Number(plain[1]), range: t, seconds: 0, label: t })
      }
    }
  }

  let fullScript = scriptLines.join('\n').trim()
  if (!fullScript) fullScript = sentences.map((s) => s.text).join('')
  if (!fullScript) fullScript = raw
  if (!totalSeconds) totalSeconds = sentences.reduce((sum, s) => sum + s.seconds, 0)
  return { totalSeconds, fullScript, sentences, segments, raw }
}

/** The picture prompt of a shot, from the first 40 characters of its text. */
export function shotPrompt(text: string): string {
  const t = cutText(String(text ?? '').trim(), 40)
  if (!t) return '高质量竖屏短视频画面，明亮，商业质感，镜头缓慢推进，无文字'
  return `围绕「${t}」的高质量竖屏短视频画面，真实场景，明亮，商业质感，镜头缓慢推进，无文字`
}

export function newShot(index: number, text: string, seconds: number, prompt = shotPrompt(text)): Shot {
  return { index, text, seconds, prompt, clipUrl: '', clipLocal: '', status: 'idle', error: '' }
}

const RANGE_RE = /第\s*(\d+)\s*[-~到至]\s*(\d+)\s*句/
const ONE_RE = /第\s*(\d+)\s*句/

/** The text a segment speaks: the sentences its range names, else its label. */
function segmentText(seg: ScriptSegment, sentences: ScriptSentence[]): string {
  const range = RANGE_RE.exec(seg.range)
  if (range) {
    const a = Number(range[1])
    const b = Number(range[2])
    const text = sentences
      .filter((s) => s.index >= a && s.index <= b)
      .map((s) => s.text)
      .join('')
    return text || seg.label
  }
  const one = ONE_RE.exec(seg.range)
  if (one) {
    const n = Number(one[1])
    return sentences.find((s) => s.index === n)?.text || seg.label
  }
  return seg.label
}

/** One shot per segment, else per sentence, else one shot of the whole script. */
export function buildShots(parsed: ParsedScript): Shot[] {
  if (parsed.segments.length) {
    return parsed.segments.map((seg, i) => newShot(i + 1, segmentText(seg, parsed.sentences), seg.seconds))
  }
  if (parsed.sentences.length) {
    return parsed.sentences.map((s, i) => newShot(i + 1, s.text, s.seconds))
  }
  return [newShot(1, parsed.fullScript, parsed.totalSeconds || 5)]
}

/** HH:MM:SS,mmm of a time in seconds, to the nearest millisecond, never below 0. */
export function srtTime(seconds: number): string {
  const ms = Math.max(0, Math.round(seconds * 1000))
  const h = Math.floor(ms / 3_600_000)
  const m = Math.floor((ms % 3_600_000) / 60_000)
  const s = Math.floor((ms % 60_000) / 1000)
  const pad = (n: number, w: number) => String(n).padStart(w, '0')
  return `${pad(h, 2)}:${pad(m, 2)}:${pad(s, 2)},${pad(ms % 1000, 3)}`
}

/** Subtitles of the sentences, one cue after the other from 0; "" when no sentence has text. */
export function buildSrt(sentences: ScriptSentence[]): string {
  const lines: string[] = []
  let start = 0
  let n = 0
  for (const s of sentences) {
    // A line break inside a cue's text would end the cue early; the cue keeps one line.
    const text = String(s.text ?? '').replace(/\s*[\r\n]+\s*/g, ' ').trim()
    if (!text) continue
    const secs = Number(s.seconds)
    const length = Number.isFinite(secs) && secs > 0 ? secs : 2
    const end = start + length
    lines.push(String(++n), `${srtTime(start)} --> ${srtTime(end)}`, text, '')
    start = end
  }
  return lines.join('\n')
}

/** A project prepared in the web version: its storyboard is already made. */
export interface PrefillProject {
  id: unknown
  name: string
  shots: Shot[]
  sentences: ScriptSentence[]
  fullScript: string
  totalSeconds: number
  audioUrl: string
}

/** What the ad studio hands over to the production page. */
export interface AutoProducePrefill {
  brief: string
  durationHint: string
  project?: PrefillProject
}
