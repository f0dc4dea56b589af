// The upscale page in the own-key mode: the cloud access-key pair as the vault holds it.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ElementPlus from 'element-plus'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

import { dialog, native } from '@/test/native-fake'
import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import { saveKey } from '@/create/keys/keyVault'
import { KEYRING_A, KEYRING_B, startWithKeyring, useFreshVault } from '@/test/vault-fake'
import VideoUpscale from './VideoUpscale.vue'

const USER = { username: 'up-user', password: 'pw' }
useFakeBackend({ users: [USER] })
useFreshVault()

const NO_KEYS_WARNING = 'CYOK 模式请先在「设置 · 模型设置」填写你的阿里云 AccessKey，或切换为代理模式'
const SEALED_LINE = '已保存的阿里云 AccessKey 无法用当前的系统密钥环解开，去「设置 · 模型设置」填写，或切换为代理模式'
const MISSING_LINE = 'CYOK 模式尚未配置阿里云 AccessKey，去「设置 · 模型设置」填写，或切换为代理模式'

let wrapper: VueWrapper | undefined
let opened: unknown[]
const onOpen = (e: Event) => opened.push((e as CustomEvent).detail)

beforeEach(() => {
  opened = []
  window.addEventListener('vt-open-settings', onOpen)
  localStorage.setItem('vt_token', fake.issueToken(USER.username))
  localStorage.setItem('vt_key_mode', 'cyok')
  native.commands.ensure_download_subdir = () => '/home/u/Downloads/video'
})

afterEach(async () => {
  window.removeEventListener('vt-open-settings', onOpen)
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
  vi.restoreAllMocks()
  await vi.waitFor(() => expect(native.inflight).toBe(0))
})

async function open(): Promise<VueWrapper> {
  wrapper?.unmount()
  wrapper = mount(VideoUpscale, { global: { plugins: [ElementPlus] }, attachTo: document.body })
  await vi.waitFor(() => expect(fake.requestsTo('GET', '/api/video-upscale/quota').length).toBeGreaterThan(0))
  await flushPromises()
  return wrapper
}

const messages = () => [...document.querySelectorAll('.el-message')].map((m) => m.textContent?.trim())
const noKeysLine = (w: VueWrapper) => w.find('.upscale__nokeys')

describe('own-key mode: the cloud access-key pair', () => {
  it.each([
    { what: 'both keys sealed under another keyring', saved: ['aliyun_ak', 'aliyun_sk'], line: SEALED_LINE },
    { what: 'one key sealed under another keyring, the other never saved', saved: ['aliyun_ak'], line: SEALED_LINE },
    { what: 'no key saved', saved: [], line: MISSING_LINE },
  ])('$what: the page says so, choosing a video warns, opens the model settings and uploads nothing', async ({ saved, line }) => {
    startWithKeyring(KEYRING_A)
    for (const name of saved) await saveKey(name, `${name}-under-a`)
    const entries = saved.map((name) => localStorage.getItem(`vt_sec_${name}`))

    startWithKeyring(KEYRING_B)
    const w = await open()
    await vi.waitFor(() => expect(noKeysLine(w).text()).toBe(line))
    const picker = vi.spyOn(dialog, 'open')
    await w.find('.upscale__choose').trigger('click')
    await vi.waitFor(() => expect(messages()).toContain(NO_KEYS_WARNING))
    expect(opened).toEqual([{ section: 'model' }])
    expect(picker).not.toHaveBeenCalled()
    expect(fake.requestsTo('POST', '/api/video-upscale/presign')).toHaveLength(0)
    expect(saved.map((name) => localStorage.getItem(`vt_sec_${name}`))).toEqual(entries)
  })

  it('a pair sealed under the first keyring opens again when it is back: no line, choosing opens the file picker', async () => {
    startWithKeyring(KEYRING_A)
    await saveKey('aliyun_ak', 'ak-under-a')
    await saveKey('aliyun_sk', 'sk-under-a')

    startWithKeyring(KEYRING_B)
    let w = await open()
    await vi.waitFor(() => expect(noKeysLine(w).text()).toBe(SEALED_LINE))

    startWithKeyring(KEYRING_A)
    w = await open()
    const picker = vi.spyOn(dialog, 'open').mockResolvedValue(null)
    await w.find('.upscale__choose').trigger('click')
    await vi.waitFor(() => expect(picker).toHaveBeenCalledTimes(1))
    expect(noKeysLine(w).exists()).toBe(false)
    expect(messages()).not.toContain(NO_KEYS_WARNING)
    expect(opened).toEqual([])
  })
})
