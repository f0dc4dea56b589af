import { describe, expect, it } from 'vitest'
import {
  aiCatalog,
  aiToolPaths,
  colorAt,
  companionEmbedGroups,
  companionGroupOf,
  companionHubGroups,
  greetingFor,
  isItemActive,
  shownTools,
  sidebarSections,
  toolDisplayName,
} from '@/shell/navCatalog'
import { hasIcon } from '@/shell/icons'

describe('greeting by hour', () => {
  it.each([
    [0, '凌晨好'],
    [5, '凌晨好'],
    [6, '早上好'],
    [11, '早上好'],
    [12, '中午好'],
    [13, '中午好'],
    [14, '下午好'],
    [17, '下午好'],
    [18, '晚上好'],
    [23, '晚上好'],
  ])('%d h -> %s', (h, g) => expect(greetingFor(h)).toBe(g))
})

describe('backend tools on the home page', () => {
  it.each([
    ['抖音一键下载', '抖音'],
    ['快手下载', '快手'],
    ['小红书导出', '小红书'],
    ['B站 下载 ', 'B站 下载'],
    ['B站 下载', 'B站'],
    ['下载', '下载'],
    ['一键下载', '一键下载'],
    ['导出', '导出'],
    ['视频号', '视频号'],
  ])('%j is shown as %j', (name, shown) => expect(toolDisplayName(name)).toBe(shown))

  it('drops video-rewrite, keeps the order and colours cycle through six', () => {
    const tools = ['a', 'video-rewrite', 'b', 'c', 'd', 'e', 'f', 'g'].map((id) => ({ id, name: id }))
    const shown = shownTools(tools)
    expect(shown.map((t) => t.id)).toEqual(['a', 'b', 'c', 'd', 'e', 'f', 'g'])
    expect(shown.map((_, i) => colorAt(i))).toEqual(['blue', 'green', 'purple', 'amber', 'rose', 'indigo', 'blue'])
    expect(shownTools(undefined)).toEqual([])
    expect(shownTools({ tools: [] })).toEqual([])
    expect(shownTools([null, 'douyin', 5, { id: 7, name: 'x' }, { id: 'ks', name: JSON.parse('{"toString":1}') }])).toEqual([
      { id: 'ks', name: '' },
    ])
  })
})

describe('sidebar', () => {
  const items = sidebarSections().flatMap((s) => s.items)
  const byLabel = (label: string) => items.find((i) => i.label === label)!

  it('has four sections in order', () => {
    expect(sidebarSections().map((s) => [s.title, s.items.map((i) => i.to)])).toEqual([
      ['', ['/home']],
      ['创作', ['/digital-human', '/ai']],
      ['素材与提取', ['/download', '/video-to-text']],
      ['发布', ['/publish']],
    ])
  })

  it.each([
    ['/video-extend', 'AI 创作', true],
    ['/ai', 'AI 创作', true],
    ['/text-to-image', 'AI 创作', true],
    ['/digital-human', 'AI 创作', false],
    ['/digital-human', '数字人合成', true],
    ['/digital-human-x', '数字人合成', false],
    ['/home/sub', '首页', true],
    ['/homepage', '首页', false],
    ['/download', '一键下载', true],
    ['/publish', '一键下载', false],
  ])('path %s: "%s" active = %s', (path, label, active) => {
    expect(isItemActive(byLabel(label), path)).toBe(active)
  })

  it('AI tool paths are the catalogue without the digital-human page, in order', () => {
    expect(aiToolPaths).toEqual([
      '/text-to-video', '/text-to-image', '/title-topics', '/image-to-video', '/image-editor', '/product-image',
      '/video-extend', '/video-to-prompt', '/upscale', '/video-watermark', '/media-tools', '/rewrite', '/voice-library',
    ])
    expect(aiCatalog.map((g) => g.key)).toEqual(['text', 'image', 'video', 'human'])
  })
})

describe('companion catalogues', () => {
  it.each([
    ['dy_parse', 'douyin'],
    ['login', 'wechat_mp'],
    ['settings', 'common'],
    ['', undefined],
    ['nope', undefined],
  ])('companionGroupOf(%j) -> %j', (view, key) => expect(companionGroupOf(view)?.key).toBe(key))

  it('groups are in catalogue order', () => {
    expect(companionHubGroups.map((g) => g.key)).toEqual(['wechat', 'video', 'account', 'common'])
    expect(companionEmbedGroups.map((g) => g.key)).toEqual([
      'wechat_mp', 'wechat_channels', 'douyin', 'kuaishou', 'xhs', 'bilibili', 'common',
    ])
  })

  it('every icon named by a catalogue resolves', () => {
    const names = [
      ...sidebarSections().flatMap((s) => s.items.map((i) => i.icon)),
      ...aiCatalog.flatMap((g) => g.tools.map((t) => t.icon)),
      ...companionHubGroups.flatMap((g) => g.tools.map((t) => t.icon)),
      ...companionEmbedGroups.flatMap((g) => g.items.map((t) => t.icon)),
    ]
    expect(names.filter((n) => !hasIcon(n))).toEqual([])
  })
})
