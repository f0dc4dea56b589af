// The loaders of capped lists ask the shell to cut exactly the list their reader takes, to no
// fewer entries than the reader may need: an answer whose first three quarters of the cut are
// malformed entries still fills the page (the native fake cuts as the shell does).
import { describe, expect, it, vi } from 'vitest'
import { native } from '@/test/native-fake'
import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import { hsApi, textList } from '@/create/hotspot/hsApi'
import { PAGE_SIZE, pickModel, wbConfig, wbList } from '@/create/workbench/workbench'
import { RECENT_MEDIA_JOBS, UPSCALE_PAGE_SIZE, loadRecentMediaJobs, loadUpscalePage } from '@/create/serverJobs/jobFlow'
import { adsTemplates } from '@/create/ads/adStudio'
import { dhSources } from '@/create/dh/dhClient'
import { SHOWN_LIST_CAP, firstOf, isRecord } from './outside'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

useFakeBackend()

// Entries every reader skips without counting them: not an object, not a text, not a number.
const JUNK = [null, true, []]

type Row = [
  name: string,
  load: string,
  answer: (list: unknown[]) => unknown,
  entry: (n: number) => unknown,
  shown: () => Promise<number>,
  cap: number,
  path: string[],
]

const hs = (data: unknown) => ({ code: 0, data })

const LOADERS: Row[] = [
  ['hotspot topics (enveloped)', 'GET /api/v1/hotspot/topics', (l) => hs({ items: l, total: l.length }), (n) => ({ id: n, topic_name: `专题${n}` }), async () => (await hsApi.listTopics()).items.length, 12, ['data', 'items']],
  ['topic contents (bare)', 'GET /api/v1/hotspot/topics/1/contents', (l) => ({ items: l }), (n) => ({ id: n, title: `内容${n}` }), async () => (await hsApi.topicContents(1)).items.length, 20, ['items']],
  ['topic keywords', 'GET /api/v1/hotspot/topics/1', (l) => hs({ topic: { id: 1 }, ai: { keywords: l } }), (n) => `词${n}`, async () => textList((await hsApi.topic(1)).ai.keywords).length, SHOWN_LIST_CAP, ['data', 'ai', 'keywords']],
  ['rewrite versions', 'GET /api/v1/hotspot/rewrite/tasks/5', (l) => hs({ id: 5, results: l }), (n) => ({ id: n, content: `版本${n}` }), async () => firstOf((await hsApi.rewriteTask(5)).results, isRecord, SHOWN_LIST_CAP).length, SHOWN_LIST_CAP, ['data', 'results']],
  ['workbench materials', 'GET /api/wb/items', (l) => ({ items: l, total: l.length }), (n) => ({ id: n, title: `素材${n}` }), async () => (await wbList(1, '')).items.length, PAGE_SIZE, ['items']],
  ['workbench models', 'GET /api/wb/config', (l) => ({ models: l }), (n) => `模型${n}`, async () => pickModel(await wbConfig()).models.length, SHOWN_LIST_CAP, ['models']],
  ['upscale jobs', 'GET /api/video-upscale/jobs', (l) => ({ rows: l, total: l.length }), (n) => ({ id: `u${n}`, status: 'success' }), async () => (await loadUpscalePage(1)).rows.length, UPSCALE_PAGE_SIZE, ['rows']],
  ['recent media jobs', 'GET /api/video-watermark/jobs', (l) => ({ rows: l }), (n) => ({ id: `m${n}` }), async () => (await loadRecentMediaJobs()).length, RECENT_MEDIA_JOBS, ['rows']],
  ['ad templates', 'GET /api/ads/templates', (l) => ({ templates: l }), (n) => ({ id: n, style_name: `模板${n}` }), async () => (await adsTemplates(0)).length, SHOWN_LIST_CAP, ['templates']],
  ['digital-human product pictures', 'GET /api/dh/sources', (l) => ({ assets: { product: l } }), (n) => ({ id: n, name: `商品${n}`, url: '' }), async () => (await dhSources()).assets.product.length, SHOWN_LIST_CAP, ['assets', 'product']],
  ['digital-human preset voices', 'GET /api/dh/sources', (l) => ({ preset_voices: l }), (n) => ({ voice_id: `v${n}`, name: `音色${n}` }), async () => (await dhSources()).preset_voices.length, SHOWN_LIST_CAP, ['preset_voices']],
]

describe('list cuts of the loaders', () => {
  it.each(LOADERS)('%s', async (_name, load, answer, entry, shown, cap, path) => {
    // three times the reader's cap of broken entries first: a cut at the cap itself would show none
    const broken = Array.from({ length: 3 * cap }, (_, i) => JUNK[i % JUNK.length])
    const good = Array.from({ length: 5 * cap }, (_, i) => entry(i + 1))
    const [method, route] = load.split(' ')
    fake.override(method, route, { status: 200, json: answer([...broken, ...good]) })

    expect(await shown()).toBe(cap)
    const fetched = native.fetches.filter((f) => new URL(f.url).pathname === route)
    expect(fetched).toHaveLength(1)
    const cuts = (fetched[0].init as { keepFirst?: { path: string[]; max: number }[] }).keepFirst ?? []
    const cut = cuts.find((c) => c.path.join('/') === path.join('/'))
    expect(cut, `a cut of ${path.join('.')}`).toBeDefined()
    expect(cut!.max).toBeGreaterThanOrEqual(cap)
    expect(cut!.max).toBeLessThan(broken.length + good.length)
  })
})
