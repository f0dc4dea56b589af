import { describe, expect, test, vi } from 'vitest'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import {
  PREFILL_KEY,
  adsIndustries,
  adsProjectDetail,
  adsTemplateDetail,
  adsTemplates,
  buildStyledBrief,
  dnaBriefTags,
  sendProjectToAutoProduce,
  sendToAutoProduce,
  takeAutoProducePrefill,
} from './adStudio'

useFakeBackend({ users: [{ username: 'ad', password: 'pw' }] })

function login() {
  localStorage.setItem('vt_token', fake.issueToken('ad'))
}

describe('buildStyledBrief', () => {
  const dna = { narrative_model: 'pain_point_solve', rhythm: 'fast', hook_pattern: ' 冬夜冻醒 ', tone: '贴心闺蜜' }

  test.each([
    {
      name: 'product, industry and the whole style',
      args: ['  手工加厚棉被  ', dna, '家居家纺', ''] as const,
      brief: '【产品/店铺】手工加厚棉被\n【行业】家居家纺\n【风格要求】叙事结构：先抛痛点再给解决方案；节奏：快节奏、短句密集；开头钩子：冬夜冻醒；语气人设：贴心闺蜜',
    },
    {
      name: 'imitation text replaces the product; unknown style values are left out',
      args: ['不用的产品', { narrative_model: 'nope', rhythm: 'medium' }, undefined, '  原文案  '] as const,
      brief:
        '【仿写素材】以下是参考视频的口播文案，请以它的主题与信息点为素材重新创作（不得连续 15 字与原文相同）：\n原文案\n【风格要求】节奏：中速',
    },
    {
      name: 'no template and the tab "all": product line only',
      args: ['榨汁杯', null, '', undefined] as const,
      brief: '【产品/店铺】榨汁杯',
    },
    {
      name: 'a style with nothing known gives no style line',
      args: ['榨汁杯', { narrative_model: 'x', rhythm: 'y' }, '美食', ''] as const,
      brief: '【产品/店铺】榨汁杯\n【行业】美食',
    },
  ])('$name', ({ args, brief }) => {
    expect(buildStyledBrief(...(args as unknown as Parameters<typeof buildStyledBrief>))).toBe(brief)
  })

  test('dnaBriefTags: known labels and the tone, in order', () => {
    expect(dnaBriefTags(dna)).toEqual(['先抛痛点再给解决方案', '快节奏、短句密集', '贴心闺蜜'])
    expect(dnaBriefTags({ narrative_model: 'trend', rhythm: 'slow' })).toEqual(['舒缓'])
    expect(dnaBriefTags(undefined)).toEqual([])
  })
})

describe('hand-over to the production page', () => {
  test('a brief without a hint gets 15-30秒; the value is taken once', () => {
    sendToAutoProduce('【产品/店铺】榨汁杯')
    expect(takeAutoProducePrefill()).toEqual({ brief: '【产品/店铺】榨汁杯', durationHint: '15-30秒' })
    expect(sessionStorage.getItem(PREFILL_KEY)).toBeNull()
    expect(takeAutoProducePrefill()).toBeNull()
  })

  test('a stored value that is not JSON is removed and gives null', () => {
    sessionStorage.setItem(PREFILL_KEY, '{broken')
    expect(takeAutoProducePrefill()).toBeNull()
    expect(sessionStorage.getItem(PREFILL_KEY)).toBeNull()
  })

  test.each([
    [[10, 15], '15-30秒', 25],
    [[10, 16], '30-60秒', 26],
    [[20, 25], '30-60秒', 45],
    [[20, 26], '60-90秒', 46],
    [[12.4, 12.7], '15-30秒', 25], // the hint follows the rounded total (25.1 → 25)
  ])('a storyboard of %j seconds gets %s', (secs, hint, total) => {
    sendProjectToAutoProduce({ id: 1, project_name: 'p', storyboard_json: secs.map((s) => ({ subtitle: 'x', seconds: s })) })
    const got = takeAutoProducePrefill()!
    expect(got.durationHint).toBe(hint)
    expect(got.project!.totalSeconds).toBe(total)
  })

  test('a project becomes shots, sentences and a script; odd storyboard values are tolerated', () => {
    sendProjectToAutoProduce({
      id: 7,
      project_name: ' 冬季棉被 ',
      audio_url: 'https://cdn.example/a.wav',
      storyboard_json: [
        { subtitle: ' 冬天冷？ ', seconds: '8', visual: ' 卧室 ' },
        { subtitle: null, seconds: 'abc', visual: 5 },
        { subtitle: '直发', seconds: 4.6 },
      ],
    })
    const got = takeAutoProducePrefill()!
    expect(got.brief).toBe('【来自网页端工程】冬季棉被')
    expect(got.project).toEqual({
      id: 7,
      name: '冬季棉被',
      shots: [
        { index: 1, text: '冬天冷？', seconds: 8, prompt: '卧室', clipUrl: '', clipLocal: '', status: 'idle', error: '' },
        { index: 2, text: '', seconds: 0, prompt: '5', clipUrl: '', clipLocal: '', status: 'idle', error: '' },
        { index: 3, text: '直发', seconds: 4.6, prompt: '', clipUrl: '', clipLocal: '', status: 'idle', error: '' },
      ],
      sentences: [
        { index: 1, text: '冬天冷？', seconds: 8 },
        { index: 2, text: '', seconds: 0 },
        { index: 3, text: '直发', seconds: 4.6 },
      ],
      fullScript: '冬天冷？直发',
      totalSeconds: 13,
      audioUrl: 'https://cdn.example/a.wav',
    })

    sendProjectToAutoProduce({ id: 8, project_name: 'x', storyboard_json: { not: 'a list' } })
    expect(takeAutoProducePrefill()!.project!.shots).toEqual([])
  })
})

describe('backend requests', () => {
  test('go through the backend client with the token; ids in paths are encoded', async () => {
    login()
    expect(await adsIndustries()).toEqual([
      { id: 1, name: '家居家纺' },
      { id: 2, name: '美食饮品' },
    ])
    expect((await adsTemplates(0)).map((t) => t.id)).toEqual([11, 12, 21])
    expect((await adsTemplates(2)).map((t) => t.id)).toEqual([21])
    expect(fake.requestsTo('GET', '/api/ads/templates').map((r) => r.query)).toEqual([{ industry_id: '0' }, { industry_id: '2' }])
    expect((await adsTemplateDetail(11)).style_dna).toMatchObject({ rhythm: 'fast' })
    expect((await adsProjectDetail(501)).project_name).toBe('长绒棉被冬季款')
    await expect(adsTemplateDetail('1/../../x?y')).rejects.toMatchObject({ message: '样板不存在', status: 404 })
    expect(fake.requests.at(-1)!.path).toBe('/api/ads/templates/1%2F..%2F..%2Fx%3Fy')
    for (const r of fake.requests) expect(r.headers.authorization).toMatch(/^Bearer tok_/)
  })

  test('hostile lists keep their object entries with an id; wrong-typed fields read as absent', async () => {
    login()
    fake.hostile()
    expect(await adsIndustries()).toEqual([{ id: 1, name: '家居家纺' }])
    const templates = await adsTemplates(0)
    expect(templates.map((t) => t.id)).toEqual([11, 12])
    expect(templates[0]).toEqual({ id: 11 })
    expect(dnaBriefTags(templates[0].dna_brief)).toEqual([])
    expect(dnaBriefTags(templates[1].dna_brief)).toEqual([])
    expect(buildStyledBrief('棉被', templates[1].dna_brief, '家居家纺')).toBe('【产品/店铺】棉被\n【行业】家居家纺')
    const { adsProjects } = await import('./adStudio')
    expect(await adsProjects()).toEqual([{ id: 501 }])
    sendProjectToAutoProduce({ id: 9, project_name: 'x', storyboard_json: [null, 5, JSON.parse('{"subtitle":{"toString":1},"seconds":{}}'), { subtitle: '好' }] })
    expect(takeAutoProducePrefill()!.project!.shots.map((s) => [s.index, s.text, s.seconds])).toEqual([
      [1, '', 0],
      [2, '好', 0],
    ])
  })

  test('an empty list reads as empty, an absent one fails; failures carry the detail or the status; 401 logs out', async () => {
    login()
    fake.queue('GET', '/api/ads/industries', { json: { industries: [] } })
    expect(await adsIndustries()).toEqual([])
    fake.queue('GET', '/api/ads/industries', { json: {} })
    await expect(adsIndustries()).rejects.toThrow('服务器返回的行业列表无法读取')
    fake.queue('GET', '/api/ads/projects', { status: 502, html: '<h1>bad gateway</h1>' })
    const { adsProjects } = await import('./adStudio')
    await expect(adsProjects()).rejects.toMatchObject({ message: '请求失败（HTTP 502）', status: 502 })

    const loggedOut = vi.fn()
    window.addEventListener('vt-unauthorized', loggedOut)
    fake.revokeTokens()
    await expect(adsIndustries()).rejects.toMatchObject({ status: 401 })
    expect(localStorage.getItem('vt_token')).toBeNull()
    expect(loggedOut).toHaveBeenCalledTimes(1)
    window.removeEventListener('vt-unauthorized', loggedOut)
  })
})
