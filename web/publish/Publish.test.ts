import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { createPinia, setActivePinia, type Pinia } from 'pinia'

vi.mock('@/shell/native', () => import('@/test/native-fake'))
vi.mock('@/create/ai/ownKey', () => ({ chatComplete: vi.fn() }))

import { dialog } from '@/shell/native'
import { native } from '@/test/native-fake'
import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import { chatComplete } from '@/create/ai/ownKey'
import { saveKey } from '@/create/keys/keyVault'
import { MISSING_KEY_WARNING, UNREADABLE_TEXT } from '@/create/keys/readiness'
import { KEYRING_A, KEYRING_B, startWithKeyring, useFreshVault } from '@/test/vault-fake'
import { chatProvider } from '@/create/catalogue'
import Publish from './Publish.vue'

const USER = { username: 'pub-user', password: 'pw' }
useFakeBackend({ users: [USER] })
useFreshVault()

let pinia: Pinia
let wrapper: VueWrapper | undefined

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  localStorage.setItem('vt_token', fake.issueToken(USER.username))
  native.commands.default_media_root = () => '/media'
  native.commands.list_media = () => []
  vi.mocked(chatComplete).mockReset()
})

afterEach(async () => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
  vi.restoreAllMocks()
  await vi.waitFor(() => expect(native.inflight).toBe(0))
})

async function open(): Promise<VueWrapper> {
  wrapper = mount(Publish, { global: { plugins: [pinia, ElementPlus] }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

const messages = () => [...document.querySelectorAll('.el-message')].map((m) => m.textContent?.trim())
const field = (w: VueWrapper, name: string) => w.find(`[data-field="${name}"]`).element as HTMLInputElement

async function pick(w: VueWrapper, paths: string[]) {
  vi.spyOn(dialog, 'open').mockResolvedValueOnce(paths)
  await w.find('[data-action="pick-files"]').trigger('click')
  await flushPromises()
}

describe('copy generator', () => {
  const REPLY = '【标题】「周末露营折叠椅」\n【正文】\n三秒收好\n\n后备箱不占地 #露营\n【话题】露营,折叠椅,户外'

  test('official mode: the proxy chat gets both prompts at 0.95 with the note, the reply fills the three fields', async () => {
    localStorage.setItem('vt_key_mode', 'official')
    fake.queue('POST', '/api/proxy/chat', { json: { content: REPLY } })
    const w = await open()
    await pick(w, ['/m/a.jpg'])
    await w.find('[data-action="toggle-ai"]').trigger('click')
    await w.find('textarea[data-field="brief"]').setValue('周末露营')
    await w.find('[data-action="generate"]').trigger('click')
    await vi.waitFor(() => expect(messages()).toContain('已生成，发布前自己再读一遍'))
    const sent = fake.requestsTo('POST', '/api/proxy/chat')[0]!.json
    expect(sent).toMatchObject({ model: 'qwen-plus', temperature: 0.95, note: '一键发布·写文案' })
    expect(sent.system.split('\n')[2]).toMatch(/^平台是小红书/)
    expect(sent.system.split('\n')[3]).toBe('这条的风格：种草分享——自己用过之后推荐给朋友的口吻。')
    expect(sent.user).toBe('我想说的：周末露营\n这次要发的素材共 1 个，文件名：a.jpg（文件名只是参考，看不出内容就忽略，别把文件名写进文案）')
    expect(field(w, 'title').value).toBe('周末露营折叠椅')
    expect(field(w, 'body').value).toBe('三秒收好\n\n后备箱不占地')
    expect(field(w, 'tags').value).toBe('露营,折叠椅,户外')
    expect(chatComplete).not.toHaveBeenCalled()
  })

  test.each([
    { what: 'an empty reply', reply: '  ', message: '模型未返回内容，请重试' },
    { what: 'a reply with neither title nor body', reply: '## ', message: '模型返回格式异常，请重试' },
  ])('official mode, $what', async ({ reply, message }) => {
    localStorage.setItem('vt_key_mode', 'official')
    fake.queue('POST', '/api/proxy/chat', { json: { content: reply } })
    const w = await open()
    await w.find('input[data-field="title"]').setValue('原标题')
    await w.find('[data-action="toggle-ai"]').trigger('click')
    await w.find('[data-action="generate"]').trigger('click')
    await vi.waitFor(() => expect(messages()).toContain(message))
    expect(field(w, 'title').value).toBe('原标题')
  })

  test('own-key mode: no key warns and opens the model settings; a key calls the provider directly', async () => {
    const opened: unknown[] = []
    const onOpen = (e: Event) => opened.push((e as CustomEvent).detail)
    window.addEventListener('vt-open-settings', onOpen)
    try {
      startWithKeyring(KEYRING_A)
      const w = await open()
      await w.find('[data-action="toggle-ai"]').trigger('click')
      await w.find('[data-action="generate"]').trigger('click')
      await vi.waitFor(() => expect(messages()).toContain('先说一句你想发什么（比如：周末去露营，带了这个折叠椅）'))
      await w.find('textarea[data-field="brief"]').setValue('露营')
      await w.find('[data-action="generate"]').trigger('click')
      await vi.waitFor(() => expect(messages()).toContain('请先在「设置 · 模型设置」填写阿里百炼 API Key，或切换为官方Key代理模式'))
      expect(opened).toEqual([{ section: 'model' }])
      expect(w.find('.not-ready-line').exists()).toBe(false) // a missing key is not a sealed one

      await saveKey('key_qwen', 'sk-1')
      vi.mocked(chatComplete).mockResolvedValue('## 露营日记\n第一行')
      await w.find('[data-action="generate"]').trigger('click')
      await vi.waitFor(() => expect(field(w, 'title').value).toBe('露营日记'))
      expect(vi.mocked(chatComplete).mock.calls[0]![0]).toMatchObject({
        baseUrl: chatProvider('qwen')!.baseUrl,
        apiKey: 'sk-1',
        model: 'qwen-plus',
        temperature: 0.95,
        user: '我想说的：露营',
      })
      expect(fake.requestsTo('POST', '/api/proxy/chat')).toHaveLength(0)
      expect(opened).toHaveLength(1)
    } finally {
      window.removeEventListener('vt-open-settings', onOpen)
    }
  })

  test('own-key mode, a key saved under another keyring: the panel says it does not open, generating warns and asks nothing; under the first keyring it works again', async () => {
    const opened: unknown[] = []
    const onOpen = (e: Event) => opened.push((e as CustomEvent).detail)
    window.addEventListener('vt-open-settings', onOpen)
    try {
      startWithKeyring(KEYRING_A)
      await saveKey('key_qwen', 'sk-under-a')
      const entry = localStorage.getItem('vt_sec_key_qwen')

      startWithKeyring(KEYRING_B)
      let w = await open()
      await w.find('[data-action="toggle-ai"]').trigger('click')
      await vi.waitFor(() => expect(w.find('.not-ready-line').text()).toContain(UNREADABLE_TEXT + '去「设置 · 模型设置」填写'))
      await w.find('textarea[data-field="brief"]').setValue('露营')
      await w.find('[data-action="generate"]').trigger('click')
      await vi.waitFor(() => expect(messages()).toContain(MISSING_KEY_WARNING))
      expect(opened).toEqual([{ section: 'model' }])
      expect(chatComplete).not.toHaveBeenCalled()
      expect(fake.requestsTo('POST', '/api/proxy/chat')).toHaveLength(0)
      expect(localStorage.getItem('vt_sec_key_qwen')).toBe(entry)

      wrapper!.unmount()
      startWithKeyring(KEYRING_A)
      w = await open()
      await w.find('[data-action="toggle-ai"]').trigger('click')
      await w.find('textarea[data-field="brief"]').setValue('露营')
      vi.mocked(chatComplete).mockResolvedValue('## 露营日记\n第一行')
      await w.find('[data-action="generate"]').trigger('click')
      await vi.waitFor(() => expect(field(w, 'title').value).toBe('露营日记'))
      expect(vi.mocked(chatComplete).mock.calls[0]![0]).toMatchObject({ apiKey: 'sk-under-a' })
      expect(w.find('.not-ready-line').exists()).toBe(false)
    } finally {
      window.removeEventListener('vt-open-settings', onOpen)
    }
  })
})

describe('publishing', () => {
  test('validation stops before any native call; a run sends every listed file and shows the log', async () => {
    let finish!: () => void
    native.commands.platform_publish = () => new Promise<null>((r) => (finish = () => r(null)))
    const w = await open()
    await w.find('[data-action="publish"]').trigger('click')
    await vi.waitFor(() => expect(messages()).toContain('请先选择要发布的视频/图片'))
    await pick(w, ['/m/a.jpg', 'C:\\m\\clip.mp4', '/m/b.png'])
    expect(w.find('[data-field="mode"]').text()).toBe('图文 · 2 张')
    expect(w.findAll('.publish__file--ignored').map((f) => f.find('.publish__file-name').text())).toEqual(['clip.mp4'])
    await w.find('input[data-field="title"]').setValue('   ')
    await w.find('[data-action="publish"]').trigger('click')
    await vi.waitFor(() => expect(messages()).toContain('请填写标题'))
    expect(native.callsOf('platform_publish')).toHaveLength(0)

    await w.find('input[data-field="title"]').setValue(' 标题 ')
    await w.find('input[data-field="tags"]').setValue('#好物 ,变美  露营')
    await w.find('[data-action="publish"]').trigger('click')
    await flushPromises()
    expect(native.callsOf('platform_publish')[0]!.args).toEqual({
      platform: 'xiaohongshu',
      files: ['/m/a.jpg', 'C:\\m\\clip.mp4', '/m/b.png'],
      title: '标题',
      body: '',
      tags: ['好物', '变美', '露营'],
      aiLabel: true,
      autoSubmit: false,
    })
    native.emit('publish-progress', { message: '打开小红书发布页…', done: false, ok: false })
    await flushPromises()

    // Leaving the page during the run and coming back shows it busy with the whole log.
    wrapper!.unmount()
    native.emit('publish-progress', { message: '上传素材（2 个文件）…', done: false, ok: false })
    const again = await open()
    expect(again.find('[data-action="publish"]').text()).toBe('发布中…')
    expect(again.findAll('.publish__log-line').map((l) => l.text())).toEqual([
      '准备发布到小红书…',
      '打开小红书发布页…',
      '上传素材（2 个文件）…',
    ])
    native.emit('publish-progress', { message: '已自动填好，浏览器窗口保持打开', done: true, ok: true })
    finish()
    await flushPromises()
    expect(again.find('[data-action="publish"]').text()).toBe('一键发布到小红书')
    expect(messages()).toContain('已自动填好，浏览器窗口保持打开')
  })

  test('a failed run shows the final event and the call error; the button is free again', async () => {
    native.commands.platform_publish = () => {
      native.emit('publish-progress', { message: '失败：未找到上传入口', done: true, ok: false })
      throw '未找到上传入口'
    }
    const w = await open()
    await pick(w, ['/m/a.mp4'])
    await w.find('input[data-field="title"]').setValue('t')
    await w.find('[data-action="publish"]').trigger('click')
    await vi.waitFor(() => expect(messages()).toEqual(expect.arrayContaining(['失败：未找到上传入口', '未找到上传入口'])))
    expect(w.find('[data-action="publish"]').attributes('disabled')).toBeUndefined()
  })

  test('login sets the flag; the dump is shown even when the clipboard refuses', async () => {
    native.commands.platform_login = () => null
    native.commands.platform_dump_dom = () => '{"url": "https://creator.example/publish"}'
    const w = await open()
    await w.find('[data-action="login"]').trigger('click')
    await vi.waitFor(() => expect(messages()).toContain('已打开小红书登录页，登录后关闭该窗口再发布'))
    expect(localStorage.getItem('pub_logged_xiaohongshu')).toBe('1')
    expect(w.find('[data-action="login"]').text()).toBe('重新登录')
    vi.spyOn(navigator.clipboard, 'writeText').mockRejectedValue(new Error('denied'))
    await w.find('[data-action="dump"]').trigger('click')
    await vi.waitFor(() => expect(messages()).toContain('已抓取，请手动复制下方内容'))
    expect(field(w, 'dump').value).toBe('{"url": "https://creator.example/publish"}')
  })
})

test('without progress events the call\'s answer ends the run', async () => {
  native.listenFails = true
  native.commands.platform_publish = () => null
  const w = await open()
  await pick(w, ['/m/a.png'])
  await w.find('input[data-field="title"]').setValue('t')
  await w.find('[data-action="publish"]').trigger('click')
  await flushPromises()
  expect(native.callsOf('platform_publish')).toHaveLength(1)
  expect(w.find('[data-action="publish"]').text()).toBe('一键发布到小红书')
})
