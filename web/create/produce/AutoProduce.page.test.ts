import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'

vi.mock('@/shell/native', () => import('@/test/native-fake'))
vi.mock('@/create/ai/aiClient', () => ({ ensureProxyReady: vi.fn(), runTextToVideo: vi.fn() }))

import { native } from '@/test/native-fake'
import { ensureProxyReady, runTextToVideo } from '@/create/ai/aiClient'
import { sendProjectToAutoProduce, sendToAutoProduce } from '@/create/ads/adStudio'
import AutoProduce from './AutoProduce.vue'

// Generous waits: the first mount pulls in the component library, slow under a loaded machine.
const until = <T>(check: () => T) => vi.waitFor(check, { timeout: 10000 })

const ready = vi.mocked(ensureProxyReady)
const t2v = vi.mocked(runTextToVideo)
let wrapper: VueWrapper | undefined

beforeEach(() => {
  native.reset()
  localStorage.clear()
  sessionStorage.clear()
  ready.mockReset().mockResolvedValue({ ok: true })
  t2v.mockReset()
  native.commands.ffmpeg_probe = () => ({ available: true, version: 'ffmpeg version 5.1', path: 'ffmpeg' })
  document.querySelectorAll('.el-message').forEach((m) => m.remove())
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
})

const messages = () => [...document.querySelectorAll('.el-message')].map((m) => m.textContent?.trim() ?? '')

function project(n: number) {
  sendProjectToAutoProduce({
    id: 3,
    project_name: '棉被',
    storyboard_json: Array.from({ length: n }, (_, i) => ({ subtitle: `第${i + 1}句`, seconds: 5, visual: `画面${i + 1}` })),
  })
}

async function open(): Promise<VueWrapper> {
  wrapper = mount(AutoProduce, { attachTo: document.body })
  await flushPromises()
  return wrapper
}

function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)))
  return { promise, resolve, reject }
}

describe('auto production page', () => {
  test('a brief fills the topic and the duration once; a reload starts empty', async () => {
    sendToAutoProduce('【产品/店铺】榨汁杯', '60-90秒')
    let w = await open()
    expect((w.find('.produce__topic textarea').element as HTMLTextAreaElement).value).toBe('【产品/店铺】榨汁杯')
    expect(messages()).toContain('已带入广告工坊的选题与风格要求，点「AI 生成脚本」继续')
    expect(w.find('[data-action="script"]').text()).toBe('AI 生成脚本')
    w.unmount()
    w = await open()
    expect((w.find('.produce__topic textarea').element as HTMLTextAreaElement).value).toBe('')
    expect(native.callsOf('ffmpeg_probe')[0].args).toEqual({ customPath: null })
  })

  test('the clip batch starts nothing when the readiness check says no', async () => {
    project(2)
    const w = await open()
    expect(w.findAll('[data-shot]')).toHaveLength(2)
    ready.mockResolvedValueOnce({ ok: false, reason: '代理模式暂未开放，请在「设置 · 模型设置」切换为自己的 Key（CYOK）' })
    await w.find('[data-action="clips"]').trigger('click')
    await flushPromises()
    expect(ready).toHaveBeenCalledWith({ kind: 't2v', model: 'wanx2.1-t2v-turbo', count: 2 })
    expect(messages()).toContain('代理模式暂未开放，请在「设置 · 模型设置」切换为自己的 Key（CYOK）')
    expect(t2v).not.toHaveBeenCalled()
  })

  test('the batch runs shot after shot, blocks the script meanwhile and stops at the first failure', async () => {
    project(3)
    const w = await open()
    const first = deferred<string>()
    t2v.mockImplementationOnce(async (args) => {
      args.onProgress?.('生成中 30%')
      return first.promise
    })
    t2v.mockRejectedValueOnce(new Error('内容审核未通过'))
    await w.find('[data-action="clips"]').trigger('click')
    await flushPromises()
    expect(t2v).toHaveBeenCalledTimes(1)
    expect(t2v.mock.calls[0][0]).toMatchObject({ model: 'wanx2.1-t2v-turbo', prompt: '画面1', size: '720*1280' })
    expect(w.find('[data-role="progress"]').text()).toBe('镜头 1：生成中 30%')
    expect(w.find('[data-action="script"]').attributes('disabled')).toBeDefined()
    expect(w.find('[data-shot="1"] .produce__placeholder').text()).toBe('生成中')

    first.resolve('https://cdn.example/1.mp4')
    await until(() => expect(messages()).toContain('生成中止：内容审核未通过'))
    expect(t2v).toHaveBeenCalledTimes(2)
    expect(w.find('[data-shot="1"] video').attributes('src')).toBe('https://cdn.example/1.mp4')
    expect(w.find('[data-shot="2"] .produce__placeholder').text()).toBe('失败')
    expect(w.find('[data-shot="3"] .produce__placeholder').text()).toBe('待生成')
    expect(w.find('[data-action="script"]').attributes('disabled')).toBeUndefined()
    // The voice waits for every clip.
    expect(w.find('[data-action="voice"]').attributes('disabled')).toBeDefined()

    t2v.mockResolvedValue('https://cdn.example/n.mp4')
    await w.find('[data-action="clips"]').trigger('click')
    await until(() => expect(messages()).toContain('全部镜头画面已生成'))
    expect(w.find('[data-action="voice"]').attributes('disabled')).toBeUndefined()
    // Composing still needs a voice.
    expect(w.find('[data-action="compose"]').attributes('disabled')).toBeDefined()
  })

  test('a shell without the probe command asks for an update; a missing ffmpeg explains how to get it', async () => {
    delete native.commands.ffmpeg_probe
    let w = await open()
    await flushPromises()
    expect(w.find('.produce__ffmpeg').text()).toContain('当前客户端版本不含本地合成能力，请更新到最新版后重试。')
    w.unmount()

    native.commands.ffmpeg_probe = () => ({ available: false, version: '', path: '/opt/ff' })
    w = await open()
    expect(w.find('.produce__ffmpeg').text()).toContain('未检测到 FFmpeg（成片拼接在你本机完成，需要它）。两种装法任选其一：')
    const field = w.find('.produce__ffmpeg input')
    await field.setValue('  /opt/ff  ')
    await w.find('[data-action="save-ffmpeg"]').trigger('click')
    await flushPromises()
    expect(localStorage.getItem('vt_ffmpeg_path')).toBe('/opt/ff')
    expect(native.callsOf('ffmpeg_probe').at(-1)!.args).toEqual({ customPath: '/opt/ff' })
    expect(messages()).toContain('已保存 FFmpeg 路径')
  })
})
