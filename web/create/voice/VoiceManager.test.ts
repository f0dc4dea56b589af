import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ElementPlus from 'element-plus'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

import { dialog } from '@/shell/native'
import { native } from '@/test/native-fake'
import VoiceManager from './VoiceManager.vue'

let wrapper: VueWrapper | undefined

beforeEach(() => {
  localStorage.clear()
  native.reset()
  native.commands.ensure_dir = () => null
  document.body.innerHTML = ''
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.restoreAllMocks()
})

async function open() {
  wrapper = mount(VoiceManager, { global: { plugins: [ElementPlus] }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

const stored = () => JSON.parse(localStorage.getItem('vt_voices') ?? '[]')
// The newest box (a closed one may still be fading out).
const box = () => ([...document.querySelectorAll('.el-message-box')].at(-1) as HTMLElement | undefined) ?? null
const boxButton = (label: string) => [...box()!.querySelectorAll('button')].find((b) => b.textContent?.trim() === label) as HTMLElement

describe('voice manager', () => {
  test('an audio file: the dialog starts in the audio folder, the name is filled from the file, the voice is created and current', async () => {
    const w = await open()
    expect(w.text()).toContain('还没有音色。')
    const opened = vi.spyOn(dialog, 'open').mockResolvedValue('/rec/一段很长很长很长很长很长很长的口播录音素材.m4a')
    await w.findAll('.el-tabs__item')[1]!.trigger('click')
    const create = () => w.find('[data-action="create-voice"]')
    expect(create().attributes('disabled')).toBeDefined()
    await w.find('[data-action="pick-audio"]').trigger('click')
    await flushPromises()
    expect(opened.mock.calls[0]![0]).toMatchObject({
      multiple: false,
      defaultPath: '/home/u/Downloads/audio',
      filters: [{ name: '音频', extensions: ['wav', 'mp3', 'm4a'] }],
    })
    expect(w.text()).toContain('已选：一段很长很长很长很长很长很长的口播录音素材.m4a')
    const name = w.find('input[data-field="voice-name"]').element as HTMLInputElement
    expect(name.value).toBe('一段很长很长很长很长很长很长的口播录音素')
    expect(create().attributes('disabled')).toBeUndefined()

    await create().trigger('click')
    await flushPromises()
    expect(w.emitted('change')).toEqual([[stored()[0].id]])
    expect(stored()[0]).toMatchObject({ source: 'upload', localPath: '/rec/一段很长很长很长很长很长很长的口播录音素材.m4a' })
    expect(w.findAll('.voice-manager__row')).toHaveLength(1)
    expect(w.find('.voice-manager__row').text()).toContain('使用中')
    expect(name.value).toBe('')
  })

  test('renaming refuses a blank name; deleting asks first and moves the current voice', async () => {
    localStorage.setItem(
      'vt_voices',
      JSON.stringify([
        { id: 'v_a', name: 'A', model: 'm', source: 'record', localPath: '/a.wav', voiceId: '', createdAt: 1 },
        { id: 'v_b', name: 'B', model: 'm', source: 'upload', localPath: '', voiceId: '', createdAt: 2 },
      ]),
    )
    localStorage.setItem('vt_current_voice', 'v_a')
    const w = await open()
    // A record without a sample cannot be played.
    expect(w.find('[data-voice="v_b"] [data-action="play"]').attributes('disabled')).toBeDefined()

    await w.find('[data-voice="v_a"] [data-action="rename"]').trigger('click')
    await vi.waitFor(() => expect(box()).not.toBeNull())
    const input = box()!.querySelector('input') as HTMLInputElement
    expect(input.value).toBe('A')
    input.value = '   '
    input.dispatchEvent(new Event('input'))
    boxButton('保存').click()
    await vi.waitFor(() => expect(document.querySelector('.el-message-box__errormsg')?.textContent).toBe('名字不能为空'))
    input.value = ' 新名字 '
    input.dispatchEvent(new Event('input'))
    boxButton('保存').click()
    await vi.waitFor(() => expect(stored()[0].name).toBe('新名字'))

    await w.find('[data-voice="v_a"] [data-action="delete"]').trigger('click')
    await vi.waitFor(() => expect(box()?.textContent).toContain('确认删除音色「新名字」？删除后合成将无法再选用它。'))
    boxButton('删除').click()
    await vi.waitFor(() => expect(stored().map((v: { id: string }) => v.id)).toEqual(['v_b']))
    expect(localStorage.getItem('vt_current_voice')).toBe('v_b')
    expect(w.emitted('change')?.at(-1)).toEqual(['v_b'])
  })
})
