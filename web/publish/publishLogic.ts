// Rules of the publish page that hold no state: platforms, file classes, the selection's mode
// and warnings, topic-tag splitting, and the AI copy generator's prompts and reply parser.

import { cutText } from '@/create/common/textCut'

export type PlatformId = 'xiaohongshu' | 'douyin'

export interface PublishPlatform {
  id: PlatformId
  name: string
  maxImages: number
}

export const publishPlatforms: readonly PublishPlatform[] = Object.freeze([
  { id: 'xiaohongshu', name: '小红书', maxImages: 18 },
  { id: 'douyin', name: '抖音', maxImages: 35 },
] as PublishPlatform[])

export function platformOf(id: string): PublishPlatform {
  return publishPlatforms.find((p) => p.id === id) ?? publishPlatforms[0]!
}

export const loggedFlagKey = (platform: string) => `pub_logged_${platform}`

export const IMAGE_EXTENSIONS = ['jpg', 'jpeg', 'png', 'webp', 'bmp', 'heic'] as const
export const VIDEO_EXTENSIONS = ['mp4', 'mov', 'm4v', 'webm', 'avi', 'mkv'] as const

function hasExtension(name: string, list: readonly string[]): boolean {
  const lower = name.toLowerCase()
  return list.some((ext) => lower.endsWith(`.${ext}`))
}

export const isImageFile = (name: string) => hasExtension(name, IMAGE_EXTENSIONS)
export const isVideoFile = (name: string) => hasExtension(name, VIDEO_EXTENSIONS)

export interface PickedFile {
  path: string
  name: string
}

export interface SelectionSummary {
  videoMode: boolean
  images: number
  videos: number
  /** The tag beside the content heading. */
  tag: string
  warnings: string[]
}

/** Mode, counts and warnings of a selection for a platform. */
export function summariseSelection(files: readonly PickedFile[], platform: PublishPlatform): SelectionSummary {
  const images = files.filter((f) => isImageFile(f.name)).length
  const videos = files.filter((f) => isVideoFile(f.name)).length
  const videoMode = images === 0 && videos > 0
  const warnings: string[] = []
  if (!videoMode && images > 0 && videos > 0) {
    warnings.push(`本次按图文发布，列表里的 ${videos} 个视频会被忽略（一篇笔记不能图片视频混发）`)
  }
  if (videoMode && videos > 1) {
    warnings.push(`一篇只能发 1 个视频，将只上传第 1 个：${files[0]?.name ?? ''}`)
  }
  if (images > platform.maxImages) {
    warnings.push(`${platform.name}一篇最多 ${platform.maxImages} 张图，超出的 ${images - platform.maxImages} 张会被略过`)
  }
  return { videoMode, images, videos, tag: videoMode ? '视频' : `图文 · ${images} 张`, warnings }
}

/** Whether a listed file is dropped from the post (shown faded): a non-image in an image post. */
export function isIgnoredInSelection(file: PickedFile, videoMode: boolean): boolean {
  return !videoMode && !isImageFile(file.name)
}

/** Topic tags of the tags input: split at runs of commas (ASCII or full-width), "#" and white space. */
export function splitTags(text: string): string[] {
  return String(text ?? '')
    .split(/[,，#\s]+/)
    .map((t) => t.trim())
    .filter((t) => t !== '')
}

export interface CopyStyle {
  id: string
  label: string
  hint: string
}

export const copyStyles: readonly CopyStyle[] = Object.freeze([
  { id: 'zhongcao', label: '种草分享', hint: '自己用过之后推荐给朋友的口吻' },
  { id: 'riji', label: '日常记录', hint: '流水账式记录，情绪真实、不推销' },
  { id: 'ceping', label: '测评对比', hint: '摆事实讲优缺点，缺点也要说' },
  { id: 'jiaocheng', label: '教程干货', hint: '一步步说清怎么做，可用序号' },
  { id: 'tucao', label: '踩坑吐槽', hint: '先说踩了什么坑，再给建议' },
] as CopyStyle[])

export function buildSystemPrompt(platform: string, styleId: string): string {
  const douyin = platform === 'douyin'
  const style = copyStyles.find((s) => s.id === styleId)
  return [
    '你就是这条笔记的博主本人，不是替人写稿的文案。用户给你一些零散信息，你要把它写成一条你自己会发出去的笔记。',
    '',
    douyin
      ? '平台是抖音：更短更直给，前两句就要把最有用的信息抛出来；正文比小红书更精炼，别铺垫。'
      : '平台是小红书：第一人称，像跟闺蜜/朋友讲话，可以有点小情绪和碎碎念；正文可分段，允许少量口头语。',
    style ? `这条的风格：${style.label}——${style.hint}。` : '',
    '',
    '【怎么写才像真人】',
    '1. 第一人称、日常口语，像随手发朋友圈。句子有长有短，允许「真的」「就是」「我发现」「说实话」这类口头语。',
    '2. 写具体的东西：具体场景、具体动作、具体时间/数量、具体感受。少用形容词堆砌，多用细节。',
    '3. 可以有一点不完美：一句话说一半再补一句、先说结论再解释，都比工整更真。',
    '',
    '【绝对不许出现（这些一眼就是 AI 写的）】',
    '- 书面连接：「在这个…的时代」「随着…的发展」「不仅…而且…」「综上所述」「总而言之」「让我们一起」。',
    '- 营销黑话：「赋能」「助力」「打造」「开启」「解锁」「沉浸式」「一站式」「全方位」「极致体验」「不容错过」「必入」。',
    '- 整齐的排比句、对仗句，以及每段字数都差不多的结构。',
    '- emoji 和感叹号轰炸：全文 emoji 不超过 3 个，感叹号不超过 2 个。',
    '- 空话式的标题党（「震惊」「99% 的人都不知道」）。',
    '',
    '【底线】',
    '- 不编造用户没提供的事实：价格、成分、效果数据、品牌背书，用户没说就不要写。',
    '- 不用绝对化用语（最好、第一、100%、根治），这在广告法里是违规的。',
    '- 用户给的信息如果很少，就把它写小、写实，不要靠瞎编凑字数。',
    '',
    '【输出】',
    '标题不超过 20 字，要带具体信息，别写空话。',
    `正文 ${douyin ? '80-200' : '120-300'} 字，分 2-4 段，段与段之间空一行。`,
    '话题 4-8 个，用平台上真有人搜的词，不要带 # 号。',
    '',
    '严格按下面格式输出，不要解释、不要 markdown、不要多余空行：',
    '【标题】一行标题',
    '【正文】',
    '正文第一段',
    '',
    '正文第二段',
    '【话题】词1,词2,词3',
  ].join('\n')
}

export interface UserPromptInput {
  brief: string
  title: string
  body: string
  tags: readonly string[]
  fileNames: readonly string[]
}

export function buildUserPrompt({ brief, title, body, tags, fileNames }: UserPromptInput): string {
  const lines: string[] = []
  if (brief.trim()) lines.push(`我想说的：${brief.trim()}`)
  if (title.trim()) lines.push(`我已经写的标题（可改）：${title.trim()}`)
  if (body.trim()) lines.push(`我已经写的正文（可改）：${body.trim()}`)
  if (tags.length) lines.push(`我想带的话题：${tags.join('、')}`)
  if (fileNames.length) {
    const names = fileNames.slice(0, 8).join('、') + (fileNames.length > 8 ? ' 等' : '')
    lines.push(`这次要发的素材共 ${fileNames.length} 个，文件名：${names}（文件名只是参考，看不出内容就忽略，别把文件名写进文案）`)
  }
  return lines.length ? lines.join('\n') : '帮我写一条笔记。'
}

export interface ParsedCopy {
  title: string
  body: string
  tags: string[]
}

const MARKERS = ['标题', '正文', '话题'] as const
type Marker = (typeof MARKERS)[number]

/** The text after 【name】 up to the nearest of the other markers (or the end), trimmed. */
function section(text: string, name: Marker, until: readonly Marker[]): string {
  const marker = `【${name}】`
  const at = text.indexOf(marker)
  if (at < 0) return ''
  const start = at + marker.length
  let end = text.length
  for (const other of until) {
    const i = text.indexOf(`【${other}】`, start)
    if (i >= 0 && i < end) end = i
  }
  return text.slice(start, end).trim()
}

const OPEN_QUOTES = new Set(['「', '『', '《', '"', "'"])
const CLOSE_QUOTES = new Set(['」', '』', '》', '"', "'"])

function cleanTitle(title: string): string {
  let t = title
  if (t && OPEN_QUOTES.has(t[0]!)) t = t.slice(1)
  if (t && CLOSE_QUOTES.has(t[t.length - 1]!)) t = t.slice(0, -1)
  return cutText(t, 20)
}

/** The text without its trailing run of hashtag words (separated by spaces, tabs or line breaks). */
function withoutTrailingHashtags(text: string): string {
  let end = text.length
  for (;;) {
    let wordEnd = end
    while (wordEnd > 0 && /[ \t\n]/.test(text[wordEnd - 1]!)) wordEnd--
    let wordStart = wordEnd
    while (wordStart > 0 && !/\s/.test(text[wordStart - 1]!)) wordStart--
    if (wordStart === wordEnd || text[wordStart] !== '#') return text.slice(0, end)
    end = wordStart
  }
}

/** Reads the model's reply into title, body and at most 8 tags. */
export function parseCopyReply(reply: string): ParsedCopy {
  const text = String(reply ?? '').replace(/\r\n/g, '\n').trim()
  if (!text) return { title: '', body: '', tags: [] }
  let title = section(text, '标题', ['正文', '话题'])
  let body = section(text, '正文', ['话题'])
  const topics = section(text, '话题', ['标题', '正文'])
  if (!title && !body) {
    const lines = text.split('\n').filter((l) => l.trim() !== '')
    title = (lines[0] ?? '').replace(/^#+\s*/, '')
    body = lines.slice(1).join('\n')
  }
  let tags = topics
    .split(/[,，、\s#]+/)
    .map((t) => t.trim())
    .filter((t) => t !== '')
  if (!tags.length) {
    tags = [...text.matchAll(/#([^\s#,，]+)/g)].map((m) => cutText(m[1]!, 12))
  }
  title = cleanTitle(title.trim())
  body = withoutTrailingHashtags(body).trim()
  return { title, body, tags: tags.slice(0, 8) }
}
