// The fixed catalogue of the AI features: chat and speech-recognition providers with their
// models, generation models, picture sizes, image-editing and product-image functions with
// their tunable parameters, vision models, product-copy styles and the system prompts.
// Model ids and function values are the provider's own and travel unchanged in requests.

import { chatBase } from '@/create/ai/provider'
import { cutText } from '@/create/common/textCut'

export type Tone = 'ai' | 'info' | 'neutral'

/** A select option. */
export interface Option<V = string> {
  value: V
  label: string
}

/** Select value meaning "use the id typed in the custom field". */
export const CUSTOM_MODEL = '__custom__'
export const CUSTOM_MODEL_LABEL = '自定义…（手填 model id）'
export const CUSTOM_MODEL_OPTION: Readonly<Option> = Object.freeze({ value: CUSTOM_MODEL, label: CUSTOM_MODEL_LABEL })

/** The model a select names: its value, or the trimmed custom id when the custom option is chosen. */
export function resolveModel(selected: string, custom: string = ''): string {
  return selected === CUSTOM_MODEL ? String(custom ?? '').trim() : String(selected ?? '')
}

// ---- chat providers -----------------------------------------------------------------------------

export interface ChatModel {
  level: string
  id: string
  tag: string
  price: string
}

export interface ChatProvider {
  id: string
  label: string
  /** The OpenAI-compatible base of this build (read on each access). */
  readonly baseUrl: string
  models: readonly ChatModel[]
  /** The model field takes an endpoint id. */
  epid?: boolean
}

function chatProviderEntry(id: string, label: string, models: ChatModel[], epid?: boolean): ChatProvider {
  const entry = {
    id,
    label,
    models: Object.freeze(models),
    get baseUrl() {
      return chatBase(id)
    },
  } as ChatProvider
  if (epid) entry.epid = true
  return Object.freeze(entry)
}

export const CHAT_PROVIDERS: Readonly<Record<string, ChatProvider>> = Object.freeze({
  deepseek: chatProviderEntry('deepseek', 'DeepSeek', [
    { level: '中级', id: 'deepseek-chat', tag: '便宜', price: '性价比高' },
    { level: '高级', id: 'deepseek-reasoner', tag: '中等', price: '推理更强' },
  ]),
  volcengine: chatProviderEntry('volcengine', '火山方舟', [], true),
  qwen: chatProviderEntry('qwen', '阿里百炼', [
    { level: '初级', id: 'qwen-turbo', tag: '便宜', price: '速度快' },
    { level: '中级', id: 'qwen-plus', tag: '中等', price: '均衡' },
    { level: '高级', id: 'qwen-max', tag: '贵', price: '效果最好' },
  ]),
})

/** The chat provider of an id, or undefined. */
export function chatProvider(id: string): ChatProvider | undefined {
  return Object.prototype.hasOwnProperty.call(CHAT_PROVIDERS, id) ? CHAT_PROVIDERS[id] : undefined
}

/** The providers offered to the user: the table without `deepseek` and `volcengine`. */
export const CHAT_PROVIDER_OPTIONS: readonly { id: string; label: string }[] = Object.freeze(
  Object.values(CHAT_PROVIDERS)
    .filter((p) => p.id !== 'deepseek' && p.id !== 'volcengine')
    .map((p) => Object.freeze({ id: p.id, label: p.label })),
)

/** "<level> · <id>（<price>）" */
export function chatModelLabel(m: ChatModel): string {
  return `${m.level} · ${m.id}（${m.price}）`
}

/** The vault secret holding the user's key for a chat provider. */
export function chatKeyName(providerId: string): string {
  return `key_${providerId}`
}

// ---- speech recognition ---------------------------------------------------------------------------

export interface AsrModel {
  level: string
  id: string
  tag: string
  tone: Tone
  langs: string
  require: string
  hints: readonly string[]
  price: string
}

export interface AsrProvider {
  id: string
  label: string
  /** Chat-provider id of its key (the vault secret `key_<keyName>`). */
  keyName: string
  mode: 'asr'
  /** The audio must be given as a public link. */
  needUrl: boolean
  /** A custom model id may be typed. */
  custom: boolean
  models: readonly AsrModel[]
}

export const ASR_PROVIDERS: Readonly<Record<string, AsrProvider>> = Object.freeze({
  bailian: Object.freeze({
    id: 'bailian',
    label: '阿里云百炼',
    keyName: 'qwen',
    mode: 'asr',
    needUrl: true,
    custom: true,
    models: Object.freeze([
      {
        level: '推荐',
        id: 'fun-asr',
        tag: '最新大模型',
        tone: 'ai',
        langs: '中文（含川渝、粤语等方言）、英文',
        require: '任意采样率；识别最准，口播 / 带货 / 教程视频首选',
        hints: Object.freeze(['zh', 'en']),
        price: '按时长计费',
      },
      {
        level: '多语种',
        id: 'paraformer-v2',
        tag: '7 国语言',
        tone: 'info',
        langs: '中（含粤语）、英、日、韩、德、法、俄',
        require: '任意采样率；素材含外语或中外混说时选它',
        hints: Object.freeze(['zh']),
        price: '按时长计费',
      },
      {
        level: '经典',
        id: 'paraformer-v1',
        tag: '中英通用',
        tone: 'neutral',
        langs: '中文普通话、英文',
        require: '仅 16kHz 及以上采样率；普通话清晰口播的稳妥老款',
        hints: Object.freeze([]),
        price: '按时长计费',
      },
    ] as AsrModel[]),
  }) as AsrProvider,
})

export const DEFAULT_ASR_MODEL = 'fun-asr'

/** Default speech-synthesis model. */
export const DEFAULT_TTS_MODEL = 'cosyvoice-v3.5-flash'

// ---- generation models ----------------------------------------------------------------------------

export interface GenModel {
  level: string
  id: string
  /** The note shown in brackets. */
  price: string
  tag: string
  tone: Tone
}

export const T2V_MODELS: readonly GenModel[] = Object.freeze([
  { level: '旗舰', id: 'wanx2.1-t2v-plus', price: '电影级 · 较慢', tag: '大片质感', tone: 'ai' },
  { level: '主力', id: 'wanx2.1-t2v-turbo', price: '均衡 · 较快', tag: '万相2.x', tone: 'info' },
] as GenModel[])

export const I2V_MODELS: readonly GenModel[] = Object.freeze([
  { level: '旗舰', id: 'wanx2.1-i2v-plus', price: '细节更好', tag: '图生视频', tone: 'ai' },
  { level: '主力', id: 'wanx2.1-i2v-turbo', price: '更快', tag: '图生视频', tone: 'info' },
] as GenModel[])

export const T2I_MODELS: readonly GenModel[] = Object.freeze([
  { level: '旗舰', id: 'wanx2.1-t2i-plus', price: '更精细', tag: '文生图', tone: 'ai' },
  { level: '主力', id: 'wanx2.1-t2i-turbo', price: '更快', tag: '文生图', tone: 'info' },
] as GenModel[])

/** The video-extension page offers the text-to-video list. */
export const VIDEO_EXTEND_MODELS = T2V_MODELS

/** "<level> · <tag>（<note>）", or "<level> · <tag>" without a note. */
export function genModelLabel(m: Pick<GenModel, 'level' | 'tag'> & { price?: string }): string {
  return m.price ? `${m.level} · ${m.tag}（${m.price}）` : `${m.level} · ${m.tag}`
}

/** The options of a model select: one per model, then the custom option. The first is the default. */
export function genModelOptions(models: readonly GenModel[]): Option[] {
  return [...models.map((m) => ({ value: m.id, label: genModelLabel(m) })), { ...CUSTOM_MODEL_OPTION }]
}

export const DURATIONS: readonly number[] = Object.freeze([3, 4, 5])
/** The pages always use the last duration and show it as fixed. */
export const FIXED_DURATION = DURATIONS[DURATIONS.length - 1]

// ---- picture sizes ----------------------------------------------------------------------------------

export const VIDEO_SIZES: readonly Option[] = Object.freeze([
  { label: '竖屏 9:16（720×1280）', value: '720*1280' },
  { label: '横屏 16:9（1280×720）', value: '1280*720' },
  { label: '方形 1:1（960×960）', value: '960*960' },
])

export const IMAGE_SIZES: readonly Option[] = Object.freeze([
  { label: '竖屏 9:16（720×1280）', value: '720*1280' },
  { label: '横屏 16:9（1280×720）', value: '1280*720' },
  { label: '方形 1:1（1024×1024）', value: '1024*1024' },
])

// ---- image editor --------------------------------------------------------------------------------

export const IMAGE_EDIT_MODEL = 'wanx2.1-imageedit'

export interface ImageEditFunction {
  value: string
  label: string
  /** The function needs a prompt. */
  prompt: boolean
  hint: string
}

export const IMAGE_EDIT_FUNCTIONS: readonly ImageEditFunction[] = Object.freeze([
  { value: 'description_edit', label: '指令编辑（按描述改画面）', prompt: true, hint: '例：把背景换成海边、给人物戴上帽子' },
  { value: 'remove_watermark', label: '去除水印 / 文字', prompt: false, hint: '自动擦除画面上的水印或文字' },
  { value: 'expand', label: '智能扩图（外扩画面）', prompt: false, hint: '在原图四周智能补全更多画面' },
  { value: 'super_resolution', label: '高清放大', prompt: false, hint: '提升清晰度、放大分辨率' },
])

export const DEFAULT_IMAGE_EDIT_FUNCTION = 'description_edit'

// ---- product image ---------------------------------------------------------------------------------

export const PRODUCT_IMAGE_MODEL = IMAGE_EDIT_MODEL

export type ParamKey =
  | 'strength'
  | 'top_scale'
  | 'bottom_scale'
  | 'left_scale'
  | 'right_scale'
  | 'upscale_factor'
  | 'is_sketch'

export interface ProductImageFunction {
  value: string
  label: string
  /** Needs an instruction. */
  prompt: boolean
  /** Needs a mask image. */
  mask: boolean
  params: readonly ParamKey[]
  defaultPrompt: string
  hint: string
}

export const PRODUCT_IMAGE_FUNCTIONS: readonly ProductImageFunction[] = Object.freeze([
  {
    value: 'description_edit',
    label: '指令编辑',
    prompt: true,
    mask: false,
    params: ['strength'],
    defaultPrompt: '按指令修改图片',
    hint: '一句话改画面——产品图最常用：换背景、换配色、加道具、改氛围',
  },
  {
    value: 'description_edit_with_mask',
    label: '局部重绘',
    prompt: true,
    mask: true,
    params: [],
    defaultPrompt: '按指令重绘涂白区域',
    hint: '只改你涂白的那块：换 logo、换标签、补瑕疵。需再传一张同尺寸蒙版图（白=要改，黑=不动）',
  },
  {
    value: 'stylization_all',
    label: '全局风格化',
    prompt: true,
    mask: false,
    params: ['strength'],
    defaultPrompt: '转换为另一种艺术风格',
    hint: '整张图换风格：把实拍产品图转成插画、3D、手绘等，做详情页配图很好用',
  },
  {
    value: 'stylization_local',
    label: '局部风格化',
    prompt: true,
    mask: false,
    params: [],
    defaultPrompt: '局部转换为另一种艺术风格',
    hint: '只把画面里的一部分换风格（如只换背景风格），产品主体尽量保持原样',
  },
  {
    value: 'remove_watermark',
    label: '去文字水印',
    prompt: false,
    mask: false,
    params: [],
    defaultPrompt: '去除图像中的文字',
    hint: '自动擦掉画面上的文字与水印（同行素材二次利用前先清干净）',
  },
  {
    value: 'expand',
    label: '智能扩图',
    prompt: false,
    mask: false,
    params: ['top_scale', 'bottom_scale', 'left_scale', 'right_scale'],
    defaultPrompt: '在原图基础上向外自然延展画面',
    hint: '四周补画面：竖图补成方图做主图、方图补成长图做详情页',
  },
  {
    value: 'super_resolution',
    label: '高清放大',
    prompt: false,
    mask: false,
    params: ['upscale_factor'],
    defaultPrompt: '图像超分',
    hint: '提清晰度、放大分辨率——老图/小图上架前先过一道',
  },
  {
    value: 'colorization',
    label: '图像上色',
    prompt: false,
    mask: false,
    params: [],
    defaultPrompt: '为图像自然上色',
    hint: '黑白/线稿图自动上色，可用指令指定配色',
  },
  {
    value: 'doodle',
    label: '线稿生图',
    prompt: true,
    mask: false,
    params: ['is_sketch'],
    defaultPrompt: '根据线稿生成完整图像',
    hint: '手绘线稿/产品草图 → 成品效果图，打样前先看效果',
  },
  {
    value: 'control_cartoon_feature',
    label: '卡通形象生图',
    prompt: true,
    mask: false,
    params: [],
    defaultPrompt: '参考该卡通形象生成新画面',
    hint: '以图里的卡通 IP 形象为参考，生成同一形象的新画面（IP 周边、表情包）',
  },
] as ProductImageFunction[])

/** The product-image function of a value; an unknown value gives the first entry. */
export function productImageFunction(value: string | undefined | null): ProductImageFunction {
  return PRODUCT_IMAGE_FUNCTIONS.find((f) => f.value === value) ?? PRODUCT_IMAGE_FUNCTIONS[0]
}

// ---- tunable parameters ---------------------------------------------------------------------------

export interface SliderSpec {
  key: ParamKey
  control: 'slider'
  label: string
  min: number
  max: number
  step: number
  default: number
  hint: string
}

export interface SelectSpec {
  key: ParamKey
  control: 'select'
  label: string
  options: readonly Option<number>[]
  default: number
  hint: string
}

export interface SwitchSpec {
  key: ParamKey
  control: 'switch'
  label: string
  default: boolean
  hint: string
}

export type ParamSpec = SliderSpec | SelectSpec | SwitchSpec

function scaleSpec(key: ParamKey, label: string): SliderSpec {
  return { key, control: 'slider', label, min: 1, max: 2, step: 0.05, default: 1, hint: '' }
}

export const PARAM_SPECS: Readonly<Record<ParamKey, ParamSpec>> = Object.freeze({
  strength: {
    key: 'strength',
    control: 'slider',
    label: '改动幅度',
    min: 0,
    max: 1,
    step: 0.05,
    default: 0.5,
    hint: '越大改得越狠。产品主体要保真就往小调（0.3~0.5），只换氛围可以调大',
  },
  top_scale: scaleSpec('top_scale', '向上扩展'),
  bottom_scale: scaleSpec('bottom_scale', '向下扩展'),
  left_scale: scaleSpec('left_scale', '向左扩展'),
  right_scale: scaleSpec('right_scale', '向右扩展'),
  upscale_factor: {
    key: 'upscale_factor',
    control: 'select',
    label: '放大倍数',
    options: Object.freeze([
      { value: 1, label: '1 倍（只增强清晰度，不放大）' },
      { value: 2, label: '2 倍' },
      { value: 3, label: '3 倍' },
      { value: 4, label: '4 倍' },
    ]),
    default: 1,
    hint: '倍数越大越慢；放大后边长不要超过 4096',
  },
  is_sketch: {
    key: 'is_sketch',
    control: 'switch',
    label: '上传的已经是线稿',
    default: false,
    hint: '关：先从图里提取线稿再生成；开：直接把上传图当线稿用',
  },
} as Record<ParamKey, ParamSpec>)

/** The page's default values of a function's parameters. */
export function defaultParamValues(func: string): Record<string, number | boolean> {
  const out: Record<string, number | boolean> = {}
  for (const key of productImageFunction(func).params) out[key] = PARAM_SPECS[key].default
  return out
}

function present(value: unknown): boolean {
  return value !== undefined && value !== null
}

/** A switch value as a boolean: a boolean as it is, any non-empty text as true. */
function switchValue(value: unknown): boolean {
  if (typeof value === 'boolean') return value
  if (typeof value === 'string') return value !== ''
  return Boolean(value)
}

/**
 * The `parameters` of a product-image job: {n: 1}, plus each of the function's parameters that
 * has a value: a switch as a boolean, a select as a number (the default when zero or not a
 * number), a slider clamped to its range (left out when not finite).
 */
export function productImageParams(func: string, values: Record<string, unknown> = {}): Record<string, unknown> {
  const out: Record<string, unknown> = { n: 1 }
  for (const key of productImageFunction(func).params) {
    const spec = PARAM_SPECS[key]
    const value = values?.[key]
    if (!spec || !present(value)) continue
    if (spec.control === 'switch') {
      out[key] = switchValue(value)
    } else if (spec.control === 'select') {
      const n = Number(value === '' ? NaN : value)
      out[key] = !Number.isFinite(n) || n === 0 ? spec.default : n
    } else {
      if (typeof value === 'string' && value.trim() === '') continue
      const n = Number(value)
      if (!Number.isFinite(n)) continue
      out[key] = Math.min(spec.max, Math.max(spec.min, n))
    }
  }
  return out
}

export const PRODUCT_IMAGE_PROMPT_MAX = 800

/** The trimmed instruction, or the function's default prompt when blank, cut to 800 characters. */
export function productImagePrompt(func: string, instruction: string | undefined | null): string {
  const trimmed = String(instruction ?? '').trim()
  return cutText(trimmed || productImageFunction(func).defaultPrompt, PRODUCT_IMAGE_PROMPT_MAX)
}

// ---- vision models ----------------------------------------------------------------------------------

export const VL_COPY_MODELS: readonly Option[] = Object.freeze([
  { value: 'qwen-vl-max', label: '旗舰 · qwen-vl-max（看得最准）' },
  { value: 'qwen-vl-plus', label: '主力 · qwen-vl-plus（更快更省）' },
])

export const DEFAULT_VL_MODEL = 'qwen-vl-max'

export interface VisionModel {
  level: string
  id: string
  tag: string
  tone: Tone
}

export const VL_PROMPT_MODELS: readonly VisionModel[] = Object.freeze([
  { level: '旗舰', id: 'qwen-vl-max', tag: '看得最准', tone: 'ai' },
  { level: '主力', id: 'qwen-vl-plus', tag: '更快更省', tone: 'info' },
] as VisionModel[])

/** The reverse-prompt model select: "<level> · <tag>" per model, then the custom option. */
export function vlPromptModelOptions(): Option[] {
  return [...VL_PROMPT_MODELS.map((m) => ({ value: m.id, label: `${m.level} · ${m.tag}` })), { ...CUSTOM_MODEL_OPTION }]
}

// ---- product copy -------------------------------------------------------------------------------------

export interface CopyStyle {
  value: string
  label: string
  /** The instruction sent as the user message. */
  ask: string
}

export const COPY_STYLES: readonly CopyStyle[] = Object.freeze([
  {
    value: 'detail',
    label: '产品描述',
    ask: '请为这张产品图写一段电商详情页用的产品描述：先一句话点出它是什么、给谁用，再分 3-5 条讲清材质/工艺/规格/使用场景。只写图里看得见和能合理推断的内容，不要编造参数。',
  },
  {
    value: 'selling',
    label: '卖点提炼',
    ask: '请从这张产品图提炼 5 条卖点，每条一句话、20 字以内，按打动买家的顺序排列，直接输出条目，不要前后缀。',
  },
  {
    value: 'title',
    label: '标题/主图文案',
    ask: '请为这张产品图写 5 个电商标题（每个 30 字以内，含核心关键词）和 3 句主图短文案（每句 12 字以内）。分两组输出。',
  },
  {
    value: 'social',
    label: '种草文案',
    ask: '请为这张产品图写一段小红书种草文案：口语化第一人称，150 字左右，开头有钩子，结尾带 5 个话题标签。',
  },
  {
    value: 'edit_prompt',
    label: '改图指令建议',
    ask: '请以电商主图标准点评这张产品图（背景、构图、光影、清晰度各一句），然后给出 3 条可直接用于 AI 修图的中文指令，每条一行、以「指令：」开头。',
  },
])

/** The copy style of a value; an unknown value gives `detail`. */
export function copyStyle(value: string | undefined | null): CopyStyle {
  return COPY_STYLES.find((s) => s.value === value) ?? COPY_STYLES[0]
}

export const PRODUCT_COPY_SYSTEM =
  '你是资深电商产品文案与视觉顾问。只依据图片里真实可见的信息来写，看不出的参数（尺寸、成分、认证、价格）一律不要编造。输出中文，不要 Markdown 标题，不要任何解释性前后缀。'

// ---- reverse prompts ----------------------------------------------------------------------------------

export type PromptLang = 'zh' | 'en'

export const PROMPT_LANGS: readonly Option<PromptLang>[] = Object.freeze([
  { value: 'zh', label: '中文提示词' },
  { value: 'en', label: 'English 提示词' },
] as Option<PromptLang>[])

export const DEFAULT_PROMPT_LANG: PromptLang = 'zh'

export const REVERSE_PROMPTS: Readonly<Record<PromptLang, { system: string; user: string }>> = Object.freeze({
  zh: {
    system:
      '你是 AI 视频 / 图像生成的提示词专家。请仔细观看这段视频，反推出一段可直接用于「文生视频」的提示词，用来重现相似的画面与运镜。需涵盖：主体与外观、动作与情节、场景与环境、镜头与运镜（景别 / 机位 / 运动）、光线与色调、整体风格与画质。用一段自然流畅的话组织，不要分点、不要解释、不要加引号或任何前后缀，只输出提示词本身。',
    user: '请反推这段视频的生成提示词。',
  },
  en: {
    system:
      'You are an expert prompt writer for AI video/image generation. Watch this video carefully and reverse-engineer a single English prompt that can be used directly for text-to-video to recreate a similar shot. Cover: subject and appearance, action and plot, scene and environment, camera framing and movement, lighting and color, overall style and quality. Write it as one fluent paragraph. Do not use bullet points, do not explain, do not add quotes or any prefix/suffix — output only the prompt itself.',
    user: 'Reverse-engineer the generation prompt for this video.',
  },
})

/** The system prompt and user message of a language; an unknown language gives `zh`. */
export function reversePrompt(lang: string | undefined | null): { system: string; user: string } {
  return lang === 'en' ? REVERSE_PROMPTS.en : REVERSE_PROMPTS.zh
}

// ---- extra requirement ----------------------------------------------------------------------------------

/** A fixed system prompt with the user's free-text requirement: "\n额外要求：<trimmed>"; blank adds nothing. */
export function withExtraRequirement(system: string, requirement: string | undefined | null): string {
  const extra = String(requirement ?? '').trim()
  return extra ? `${system}\n额外要求：${extra}` : system
}
