// Navigation vocabulary of the interface: sidebar sections, the AI tool catalogue and the
// catalogues of the companion service's hub and embedded pages. Plain constant data.

import { SHOWN_LIST_CAP, listCut, readList } from '@/create/common/outside'
import type { ListCut } from '@/shell/native'

export type ColorName = 'blue' | 'green' | 'purple' | 'amber' | 'rose' | 'indigo'

export const colorCycle: readonly ColorName[] = ['blue', 'green', 'purple', 'amber', 'rose', 'indigo']

export interface SidebarItem {
  to: string
  label: string
  icon: string
  color: ColorName
  hero?: boolean
  match?: readonly string[]
}

export interface SidebarSection {
  title: string
  items: readonly SidebarItem[]
}

export interface AiTool {
  to: string
  name: string
  desc: string
  icon: string
  color: ColorName
}

export interface AiToolGroup {
  key: string
  name: string
  desc: string
  tools: readonly AiTool[]
}

export interface HubTool {
  view: string
  name: string
  desc: string
  icon: string
  color: ColorName
}

export interface HubGroup {
  key: string
  name: string
  desc: string
  tools: readonly HubTool[]
}

export interface EmbedItem {
  view: string
  name: string
  icon: string
}

export interface EmbedGroup {
  key: string
  name: string
  items: readonly EmbedItem[]
}

export const aiHubPath = '/ai'
export const digitalHumanPath = '/digital-human'
export const companionHubPath = '/dl'
export const companionEmbedPath = '/dl/embed'
export const defaultCompanionView = 'accounts'

export const aiCatalog: readonly AiToolGroup[] = [
  {
    key: 'text',
    name: '文本创作',
    desc: '输入一句话，生成视频 / 图片 / 标题',
    tools: [
      { to: '/text-to-video', name: '文生视频', desc: '输入画面提示词，生成短视频', icon: 'film', color: 'blue' },
      { to: '/text-to-image', name: '文生图', desc: '输入提示词，生成图片（可批量）', icon: 'image', color: 'purple' },
      { to: '/title-topics', name: '标题话题', desc: '输入文案 / 主题，生成标题与话题标签', icon: 'tags', color: 'blue' },
    ],
  },
  {
    key: 'image',
    name: '图片创作',
    desc: '上传一张图，生成视频，或做图片处理',
    tools: [
      { to: '/image-to-video', name: '图生视频', desc: '上传首帧图，生成动态视频', icon: 'video', color: 'green' },
      { to: '/image-editor', name: 'AI 图片编辑', desc: '指令改图 / 去水印 / 扩图 / 高清放大', icon: 'paintbrush', color: 'amber' },
      {
        to: '/product-image',
        name: '产品图处理',
        desc: '换背景 / 去水印 / 扩图 / 超分等 10 种，另含 AI 产品文案',
        icon: 'image-plus',
        color: 'green',
      },
    ],
  },
  {
    key: 'video',
    name: '视频处理',
    desc: '已有视频的再加工：延长 / 超清 / 去水印 / 转竖屏',
    tools: [
      { to: '/video-extend', name: 'AI 视频延长', desc: '上传视频，AI 续写延长', icon: 'expand', color: 'rose' },
      { to: '/video-to-prompt', name: '视频反推提示词', desc: '上传视频，反推可复用的生成提示词', icon: 'scan-text', color: 'indigo' },
      { to: '/upscale', name: '视频超清', desc: '720P 素材 AI 超分到 1440P，音轨完整保留', icon: 'sparkles', color: 'amber' },
      { to: '/video-watermark', name: '视频去水印', desc: '擦掉画面里的硬字幕与台标水印', icon: 'eraser', color: 'rose' },
      {
        to: '/media-tools',
        name: '视频工具箱',
        desc: '横屏转竖屏 / 字幕提取 / 智能封面 / 声伴分离等 8 项',
        icon: 'wrench',
        color: 'indigo',
      },
    ],
  },
  {
    key: 'human',
    name: '数字人与音色',
    desc: '复刻你的音色，合成口播成片',
    tools: [
      {
        to: '/digital-human',
        name: '数字人合成',
        desc: '人物图 / 产品图 / 录音 / 出镜视频，组装成口播成片',
        icon: 'clapperboard',
        color: 'purple',
      },
      { to: '/rewrite', name: '数字人 · 自带 Key', desc: '用你自己的百炼 Key 走完整二创链路', icon: 'key-round', color: 'indigo' },
      { to: '/voice-library', name: '音色库', desc: '上传音色样本，复刻可复用音色', icon: 'mic', color: 'indigo' },
    ],
  },
]

/** Every AI tool path except the digital-human page, in catalogue order. */
export const aiToolPaths: readonly string[] = aiCatalog
  .flatMap((g) => g.tools.map((t) => t.to))
  .filter((p) => p !== digitalHumanPath)

const sections: readonly SidebarSection[] = [
  { title: '', items: [{ to: '/home', label: '首页', icon: 'house', color: 'blue' }] },
  {
    title: '创作',
    items: [
      { to: digitalHumanPath, label: '数字人合成', icon: 'clapperboard', color: 'purple', hero: true },
      { to: aiHubPath, label: 'AI 创作', icon: 'sparkles', color: 'blue', hero: true, match: aiToolPaths },
    ],
  },
  {
    title: '素材与提取',
    items: [
      { to: '/download', label: '一键下载', icon: 'download', color: 'green' },
      { to: '/video-to-text', label: '视频转文本', icon: 'captions', color: 'green' },
    ],
  },
  { title: '发布', items: [{ to: '/publish', label: '一键发布', icon: 'send', color: 'amber' }] },
]

export function sidebarSections(): readonly SidebarSection[] {
  return sections
}

function pathMatches(current: string, to: string): boolean {
  return current === to || current.startsWith(to + '/')
}

/** An item is active on its own path, below it, or on (or below) any path of its match list. */
export function isItemActive(item: Pick<SidebarItem, 'to' | 'match'>, currentPath: string): boolean {
  if (pathMatches(currentPath, item.to)) return true
  return (item.match ?? []).some((p) => pathMatches(currentPath, p))
}

export const companionHubGroups: readonly HubGroup[] = [
  {
    key: 'wechat',
    name: '微信生态',
    desc: '公众号文章离线归档 / 视频号视频下载',
    tools: [
      { view: 'accounts', name: '微信公众号', desc: '按公众号批量采集与离线保存文章', icon: 'file-text', color: 'green' },
      { view: 'channels_accounts', name: '微信视频号', desc: '收藏作者、解析分享链接、下载视频', icon: 'monitor-play', color: 'blue' },
    ],
  },
  {
    key: 'video',
    name: '短视频与内容平台',
    desc: '主页作品 / 分享链接 / 收藏点赞批量下载',
    tools: [
      { view: 'dy_dashboard', name: '抖音视频', desc: '用户主页 / 链接 / 推荐 / 点赞收藏', icon: 'music-2', color: 'rose' },
      { view: 'ks_user', name: '快手视频', desc: '主页作品与分享链接下载', icon: 'zap', color: 'amber' },
      { view: 'xhs_accounts', name: '小红书', desc: '博主笔记、图文/视频批量下载', icon: 'sticky-note', color: 'purple' },
      { view: 'bili_accounts', name: 'B站视频', desc: 'UP主投稿、分P/番剧/收藏夹下载', icon: 'tv', color: 'blue' },
    ],
  },
  {
    key: 'account',
    name: '账号与登录 Cookie',
    desc: '各平台登录态：扫码或粘贴 Cookie',
    tools: [
      { view: 'login', name: '公众号账号池', desc: '微信读书扫码，多账号轮换', icon: 'key-round', color: 'green' },
      { view: 'channels_login', name: '视频号登录', desc: '元宝 Cookie / 本地代理助手', icon: 'key-round', color: 'blue' },
      { view: 'dy_login', name: '抖音登录', desc: '扫码或粘贴 Cookie', icon: 'key-round', color: 'rose' },
      { view: 'ks_login', name: '快手登录', desc: '扫码或粘贴 Cookie', icon: 'key-round', color: 'amber' },
      { view: 'xhs_login', name: '小红书登录', desc: '扫码或粘贴 Cookie', icon: 'key-round', color: 'purple' },
      { view: 'bili_login', name: 'B站登录', desc: '官方二维码 / Cookie', icon: 'key-round', color: 'indigo' },
    ],
  },
  {
    key: 'common',
    name: '公共服务',
    desc: '转码压缩、代理池、下载与抓取设置',
    tools: [
      { view: 'transcode', name: '视频转码', desc: '压缩 / 转格式 / 提取音频（硬件加速）', icon: 'wrench', color: 'indigo' },
      { view: 'proxy', name: '代理设置', desc: '单代理 / 代理池 / 轮换调度', icon: 'network', color: 'green' },
      { view: 'settings', name: '系统设置', desc: '下载目录、防封、RSS 时间段等', icon: 'settings-2', color: 'amber' },
    ],
  },
]

export const companionEmbedGroups: readonly EmbedGroup[] = [
  {
    key: 'wechat_mp',
    name: '微信公众号',
    items: [
      { view: 'login', name: '账号池', icon: 'user-plus' },
      { view: 'accounts', name: '公众号管理', icon: 'users' },
      { view: 'articles', name: '文章下载', icon: 'file-text' },
      { view: 'download', name: '网址下载', icon: 'link' },
      { view: 'history', name: '下载历史', icon: 'history' },
    ],
  },
  {
    key: 'wechat_channels',
    name: '微信视频号',
    items: [
      { view: 'channels_login', name: '扫码登录', icon: 'qr-code' },
      { view: 'channels_accounts', name: '视频号管理', icon: 'users' },
      { view: 'channels', name: '网址下载', icon: 'link' },
      { view: 'channels_history', name: '下载历史', icon: 'history' },
      { view: 'channels_export', name: '数据导出', icon: 'file-spreadsheet' },
    ],
  },
  {
    key: 'douyin',
    name: '抖音视频',
    items: [
      { view: 'dy_login', name: '扫码登录', icon: 'qr-code' },
      { view: 'dy_dashboard', name: '首页', icon: 'layout-dashboard' },
      { view: 'dy_search', name: '搜索用户', icon: 'search' },
      { view: 'dy_parse', name: '解析链接', icon: 'link' },
      { view: 'dy_recommend', name: '推荐视频', icon: 'flame' },
      { view: 'dy_liked', name: '点赞视频', icon: 'heart' },
      { view: 'dy_collections', name: '收藏视频', icon: 'star' },
      { view: 'dy_downloads', name: '下载历史', icon: 'history' },
    ],
  },
  {
    key: 'kuaishou',
    name: '快手视频',
    items: [
      { view: 'ks_login', name: '扫码登录', icon: 'qr-code' },
      { view: 'ks_user', name: '用户主页', icon: 'user' },
      { view: 'ks_parse', name: '解析链接', icon: 'link' },
      { view: 'ks_downloads', name: '下载历史', icon: 'history' },
    ],
  },
  {
    key: 'xhs',
    name: '小红书',
    items: [
      { view: 'xhs_login', name: '登录管理', icon: 'qr-code' },
      { view: 'xhs_accounts', name: '博主管理', icon: 'users' },
      { view: 'xhs_notes', name: '笔记下载', icon: 'file-text' },
      { view: 'xhs_download', name: '链接下载', icon: 'link' },
      { view: 'xhs_history', name: '下载历史', icon: 'history' },
    ],
  },
  {
    key: 'bilibili',
    name: 'B站视频',
    items: [
      { view: 'bili_login', name: '登录管理', icon: 'qr-code' },
      { view: 'bili_accounts', name: 'UP主管理', icon: 'users' },
      { view: 'bili_videos', name: '视频下载', icon: 'film' },
      { view: 'bili_download', name: '链接下载', icon: 'link' },
      { view: 'bili_history', name: '下载历史', icon: 'history' },
    ],
  },
  {
    key: 'common',
    name: '公共服务',
    items: [
      { view: 'transcode', name: '视频转码', icon: 'wrench' },
      { view: 'proxy', name: '代理设置', icon: 'network' },
      { view: 'settings', name: '系统设置', icon: 'settings-2' },
    ],
  },
]

/** The first embed group holding the view; nothing for an empty or unknown view. */
export function companionGroupOf(view: string | null | undefined): EmbedGroup | undefined {
  if (!view) return undefined
  return companionEmbedGroups.find((g) => g.items.some((i) => i.view === view))
}

// ---------------------------------------------------------------------------------------------
// Home page rules

/** Greeting by the local hour. */
export function greetingFor(hour: number): string {
  if (hour < 6) return '凌晨好'
  if (hour < 12) return '早上好'
  if (hour < 14) return '中午好'
  if (hour < 18) return '下午好'
  return '晚上好'
}

/** A backend tool's display name: a trailing "一键下载", "下载" or "导出" removed; the whole name when nothing is left. */
export function toolDisplayName(name: string): string {
  const full = String(name ?? '')
  const rest = full.replace(/(一键下载|下载|导出)$/, '').trim()
  return rest || full
}

export interface BackendTool {
  id: string
  name: string
  [key: string]: unknown
}

/** Colour of the n-th shown card (0-based), cycling through the six colours. */
export function colorAt(index: number): ColorName {
  return colorCycle[((index % colorCycle.length) + colorCycle.length) % colorCycle.length]
}

export interface HomeCard {
  key: string
  title: string
  desc: string
  to: string
  button: string
  icon: string
  color: ColorName
}

export const homeCards: readonly HomeCard[] = [
  {
    key: 'merge',
    title: '数字人合成',
    desc: '写一段文案就出片：AI 配音 · 对口型 · 出镜形象',
    to: '/digital-human',
    button: '开始合成',
    icon: 'clapperboard',
    color: 'purple',
  },
  { key: 'download', title: '一键下载', desc: '粘贴分享链接，导出无水印视频', to: '/download', button: '去下载', icon: 'download', color: 'blue' },
  {
    key: 'aigc',
    title: 'AI 短视频创作',
    desc: '文生视频 · 图生视频 · AI 图像生成 · 图片编辑',
    to: '/ai',
    button: '进入 AI 创作',
    icon: 'film',
    color: 'amber',
  },
]

/** The cut of the backend's tools answer (GET /api/tools) for the pages that read its list with SHOWN_LIST_CAP. */
export const TOOL_LIST_CUTS: readonly ListCut[] = [listCut(['tools'])]

/** What the tool list is called in the failure of an answer that is not one (see listField). */
export const TOOL_LIST_NAME = '平台列表'

/** The tools the home page shows: the list without "video-rewrite", in the order received (SHOWN_LIST_CAP read at most). */
export function shownTools(tools: unknown): BackendTool[] {
  return readList<{ id?: string; name?: string }>(tools, { id: 'text', name: 'text' }, SHOWN_LIST_CAP)
    .filter((t): t is { id: string; name?: string } => !!t.id && t.id !== 'video-rewrite')
    .map((t) => ({ id: t.id, name: t.name ?? '' }))
}

export const navCatalog = {
  aiHubPath,
  digitalHumanPath,
  aiToolPaths,
  companionHubPath,
  companionEmbedPath,
  defaultCompanionView,
  aiCatalog,
  companionHubGroups,
  companionEmbedGroups,
  sidebarSections,
  companionGroupOf,
  isItemActive,
}
