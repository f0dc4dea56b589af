import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

import { native } from '@/test/native-fake'
import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import { takeAutoProducePrefill } from './adStudio'
import AdStudio from './AdStudio.vue'

// Generous waits: the first mount pulls in the component library, slow under a loaded machine.
const until = <T>(check: () => T) => vi.waitFor(check, { timeout: 10000 })

useFakeBackend({ users: [{ username: 'ad', password: 'pw' }] })

let wrapper: VueWrapper | undefined
let router: Router

beforeEach(async () => {
  localStorage.setItem('vt_token', fake.issueToken('ad'))
  sessionStorage.clear()
  document.querySelectorAll('.el-message').forEach((m) => m.remove())
  router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/ad-studio', component: { template: '<div/>' } },
      { path: '/auto-produce', component: { template: '<div/>' } },
    ],
  })
  await router.push('/ad-studio')
})
afterEach(async () => {
  wrapper?.unmount()
  wrapper = undefined
  await until(() => expect(native.inflight).toBe(0))
})

const messages = () => [...document.querySelectorAll('.el-message')].map((m) => m.textContent?.trim() ?? '')
const settle = () => until(() => expect(native.inflight).toBe(0)).then(flushPromises)

async function open(): Promise<VueWrapper> {
  wrapper = mount(AdStudio, { attachTo: document.body, global: { plugins: [router] } })
  await until(() => expect(wrapper!.findAll('[data-template]')).toHaveLength(3))
  return wrapper
}

describe('ad studio page', () => {
  test('tiles show names, industries and style tags; a product brief with the template style goes to auto production', async () => {
    const w = await open()
    const tiles = w.findAll('[data-template]')
    expect(tiles.map((t) => t.find('.ads__tile-name').text())).toEqual(['冬季保暖痛点', '未命名样板', '小店故事'])
    expect(tiles[1].text()).toContain('通用')
    expect(tiles[1].findAll('.ads__tags .el-tag').map((t) => t.text())).toEqual(['舒缓', '温柔治愈'])

    await w.find('[data-field="product"]').setValue('棉被')
    await w.find('[data-action="produce"]').trigger('click')
    await flushPromises()
    expect(messages()).toContain('请先描述你的产品 / 店铺')
    expect(router.currentRoute.value.path).toBe('/ad-studio')

    await tiles[0].trigger('click')
    await settle()
    await w.find('[data-field="product"]').setValue(' 手工棉被 ')
    await w.find('[data-action="produce"]').trigger('click')
    await until(() => expect(router.currentRoute.value.path).toBe('/auto-produce'))
    expect(takeAutoProducePrefill()).toEqual({
      brief:
        '【产品/店铺】手工棉被\n【行业】家居家纺\n【风格要求】叙事结构：先抛痛点再给解决方案；节奏：快节奏、短句密集；开头钩子：冬夜冻醒的真实一幕；语气人设：贴心闺蜜',
      durationHint: '15-30秒',
    })
  })

  test('imitation needs 20 characters; a slow template detail superseded by another click is dropped', async () => {
    const w = await open()
    await w.findAll('.ads__kind label')[1].trigger('click')
    await flushPromises()
    await w.find('[data-field="imitation"]').setValue('一'.repeat(19))
    await w.find('[data-action="produce"]').trigger('click')
    await flushPromises()
    expect(messages()).toContain('请先粘贴 A 视频的口播文案（可用「视频转文本」提取）')

    // The first tile's detail answers late; the second click (the third tile) wins.
    fake.queue('GET', '/api/ads/templates/11', {
      delayMs: 300,
      json: { template: { id: 11, style_dna: { narrative_model: 'story', tone: '过期的' } } },
    })
    await w.find('[data-template="11"]').trigger('click')
    await w.find('[data-template="21"]').trigger('click')
    await settle()
    await w.find('[data-field="imitation"]').setValue('一'.repeat(20))
    await w.find('[data-action="produce"]').trigger('click')
    await until(() => expect(router.currentRoute.value.path).toBe('/auto-produce'))
    const brief = takeAutoProducePrefill()!.brief
    expect(brief).toContain('【行业】美食饮品')
    expect(brief).toContain('语气人设：烟火气')
    expect(brief).not.toContain('过期的')
    expect(brief.startsWith('【仿写素材】')).toBe(true)
  })

  test('a catalogue failure shows its text above the tabs and keeps the tiles; industries are read once', async () => {
    const w = await open()
    fake.queue('GET', '/api/ads/templates', { status: 503, json: { detail: '样板服务维护中' } })
    await w.find('[data-action="reload"]').trigger('click')
    await settle()
    expect(w.find('.el-alert').text()).toContain('样板服务维护中')
    expect(w.findAll('[data-template]')).toHaveLength(3)
    expect(fake.requestsTo('GET', '/api/ads/industries')).toHaveLength(1)
  })

  test('a web project with a storyboard is handed over; an empty one warns', async () => {
    const w = await open()
    await w.find('[data-action="projects"]').trigger('click')
    await until(() => expect(document.querySelectorAll('[data-project]')).toHaveLength(2))
    ;(document.querySelector('[data-project="502"]') as HTMLElement).click()
    await until(() => expect(messages()).toContain('该工程还没有分镜，请先在网页端生成分镜'))
    await settle()
    ;(document.querySelector('[data-project="501"]') as HTMLElement).click()
    await until(() => expect(router.currentRoute.value.path).toBe('/auto-produce'))
    const got = takeAutoProducePrefill()!
    expect(got.durationHint).toBe('30-60秒')
    expect(got.project!.shots.map((s) => s.prompt)).toEqual(['冬夜卧室，女生裹紧薄被', '棉花田特写', ''])
  })
})
