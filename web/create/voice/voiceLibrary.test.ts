import { beforeEach, describe, expect, test, vi } from 'vitest'

vi.mock('@/shell/native', () => import('@/test/native-fake'))
vi.mock('@/create/ai/proxyClient', () => ({ proxyVoiceEnroll: vi.fn() }))
vi.mock('@/create/ai/ownKey', () => ({ enrollVoice: vi.fn() }))
vi.mock('@/create/keys/keyVault', () => ({ readKey: vi.fn() }))

import { native } from '@/test/native-fake'
import { proxyVoiceEnroll } from '@/create/ai/proxyClient'
import { enrollVoice } from '@/create/ai/ownKey'
import { readKey } from '@/create/keys/keyVault'
import {
  createVoice,
  deleteVoice,
  ensureVoiceId,
  getCurrentVoiceId,
  listVoices,
  recordingStem,
  renameVoice,
  type VoiceRecord,
} from './voiceLibrary'

const stored = () => JSON.parse(localStorage.getItem('vt_voices') ?? 'null')
const rec = (over: Partial<VoiceRecord>): VoiceRecord => ({
  id: 'v_x',
  name: 'n',
  model: 'cosyvoice-v3.5-flash',
  source: 'record',
  localPath: '/a.wav',
  voiceId: '',
  createdAt: 1,
  ...over,
})

// The native side of a save: files "on disk" by path, and the bytes each save wrote.
let disk: Map<string, number[]>

beforeEach(() => {
  localStorage.clear()
  native.reset()
  disk = new Map()
  native.commands.stat_file = ({ path }) => {
    if (!disk.has(String(path))) throw 'No such file or directory (os error 2)'
    return disk.get(String(path))!.length
  }
  native.commands.save_bytes_as = ({ dest, data }) => {
    disk.set(String(dest), data as number[])
    return dest
  }
  vi.mocked(proxyVoiceEnroll).mockReset()
  vi.mocked(enrollVoice).mockReset()
  vi.mocked(readKey).mockReset()
})

describe('stored library', () => {
  test.each([['null'], ['{"a":1}'], ['not json'], ['"text"']])('%s reads as empty; the next creation writes an array', async (raw) => {
    localStorage.setItem('vt_voices', raw)
    expect(listVoices()).toEqual([])
    await createVoice('mine', null, '/x/sample.mp3')
    expect(stored()).toHaveLength(1)
  })

  test('migration drops cloud-only voices, the old key, and moves the current voice', () => {
    localStorage.setItem('vt_clone_voice', 'old')
    localStorage.setItem(
      'vt_voices',
      JSON.stringify([
        { id: 'cosy-cloud-1', name: 'cloud' },
        rec({ id: 'v_keep', name: 'keep' }),
        { id: 'legacy-voice', name: 'legacy', createdAt: 5 },
      ]),
    )
    localStorage.setItem('vt_current_voice', 'cosy-cloud-1')
    const list = listVoices()
    expect(list.map((v) => v.id)).toEqual(['v_keep', 'legacy-voice'])
    expect(localStorage.getItem('vt_clone_voice')).toBeNull()
    expect(getCurrentVoiceId()).toBe('v_keep')
    // An old record keyed by the provider's id is listed as enrolled; storage is not rewritten by it.
    expect(list[1]!.voiceId).toBe('legacy-voice')
    expect(stored()[1].voiceId).toBeUndefined()
  })

  test('migration dropping every record removes the current voice', () => {
    localStorage.setItem('vt_voices', JSON.stringify([{ id: 'c1' }]))
    localStorage.setItem('vt_current_voice', 'c1')
    expect(getCurrentVoiceId()).toBe('')
    expect(localStorage.getItem('vt_current_voice')).toBeNull()
  })

  test('renaming and deleting', async () => {
    const a = await createVoice('A', null, '/a.wav')
    const b = await createVoice('B', null, '/b.wav')
    expect(getCurrentVoiceId()).toBe(b.id)
    expect(renameVoice(a.id, '   ').find((v) => v.id === a.id)!.name).toBe('A')
    expect(renameVoice(a.id, ' A2 ').find((v) => v.id === a.id)!.name).toBe('A2')
    expect(renameVoice('v_missing', 'x').map((v) => v.name)).toEqual(['B', 'A2'])
    expect(deleteVoice(b.id).map((v) => v.id)).toEqual([a.id])
    expect(getCurrentVoiceId()).toBe(a.id)
    expect(deleteVoice(a.id)).toEqual([])
    expect(localStorage.getItem('vt_current_voice')).toBeNull()
  })
})

describe('creating a voice', () => {
  test.each([
    ['我的/口播:音.wav', '我的口播音'],
    ['  a*b?c"d<e>f|g\\h  ', 'abcdefgh'],
    ['一'.repeat(45), '一'.repeat(40)],
    ['clip.final', 'clip'],
  ])('the file stem of %j is %j', (name, stem) => {
    expect(recordingStem(name.trim())).toBe(stem)
  })

  test('a recording with an empty name is saved as 录音-<ms>.wav and named the same', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(1700000000000)
    try {
      const v = await createVoice('  ', new Uint8Array([1, 2, 3]))
      expect(v.localPath).toBe('/home/u/Downloads/audio/录音-1700000000000.wav')
      expect(v.name).toBe('录音-1700000000000')
      expect(v).toMatchObject({ source: 'record', voiceId: '', model: 'cosyvoice-v3.5-flash', createdAt: 1700000000000 })
      expect(v.id).toMatch(/^v_/)
    } finally {
      vi.mocked(Date.now).mockRestore()
    }
  })

  test('a typed name keeps its text while the file stem is cleaned', async () => {
    const v = await createVoice(' 老板/配音:1.wav ', new Uint8Array([1]), null, 'wav')
    expect(v.name).toBe('老板/配音:1.wav')
    expect(v.localPath).toBe('/home/u/Downloads/audio/老板配音1.wav')
  })

  test('a second voice of the same name never replaces the first one\'s sample', async () => {
    const first = await createVoice('同名', new Uint8Array([1, 1]))
    const second = await createVoice('同名', new Uint8Array([2, 2, 2]))
    expect(second.localPath).not.toBe(first.localPath)
    expect(disk.get(first.localPath)).toEqual([1, 1])
    expect(disk.get(second.localPath)).toEqual([2, 2, 2])
  })

  test('a picked file with an empty name is named after the file', async () => {
    expect((await createVoice('', null, 'C:\\voices\\晨读.m4a')).name).toBe('晨读')
    expect((await createVoice('', null, '/x/')).name).toBe('未命名音色')
  })

  test('failures: no blob; a cancelled save dialog', async () => {
    await expect(createVoice('x', null)).rejects.toThrow('缺少录音样本')
    native.downloadDir = null
    native.saveAnswer = null
    await expect(createVoice('x', new Uint8Array([1]))).rejects.toThrow('已取消保存')
    expect(listVoices()).toEqual([])
  })
})

describe('ensureVoiceId', () => {
  const uploads = () => native.callsOf('upload_file')

  beforeEach(() => {
    localStorage.setItem('vt_api_base', 'http://127.0.0.1:9')
    native.commands.upload_file = () => ({ status: 200, ok: true, body: '{"url":"https://tmp.example/s.wav"}' })
  })

  test('an enrolled record makes no request; a record without a sample fails before any upload', async () => {
    expect(await ensureVoiceId(rec({ voiceId: 'cosy-1' }))).toBe('cosy-1')
    await expect(ensureVoiceId(rec({ localPath: '' }))).rejects.toThrow('该音色缺少本机音频文件，无法复刻，请重新创建音色')
    await expect(ensureVoiceId(null)).rejects.toThrow('请先选择音色')
    expect(uploads()).toHaveLength(0)
  })

  test('the stored copy wins over the record given', async () => {
    localStorage.setItem('vt_voices', JSON.stringify([rec({ id: 'v_1', voiceId: 'stored-id' })]))
    expect(await ensureVoiceId(rec({ id: 'v_1', voiceId: '' }))).toBe('stored-id')
    expect(uploads()).toHaveLength(0)
  })

  test('official mode: upload, enrol through the proxy, remember the id', async () => {
    localStorage.setItem('vt_key_mode', 'official')
    localStorage.setItem('vt_voices', JSON.stringify([rec({ id: 'v_1', model: '' })]))
    vi.mocked(proxyVoiceEnroll).mockResolvedValue({ voice_id: 'cosy-new' })
    const progress: string[] = []
    expect(await ensureVoiceId(rec({ id: 'v_1' }), (t) => progress.push(t))).toBe('cosy-new')
    expect(progress).toEqual(['上传音色样本…', '首次使用，创建专属音色…'])
    expect(uploads()[0]!.args).toMatchObject({ url: 'http://127.0.0.1:9/api/video-rewrite/ephemeral-upload', filePath: '/a.wav' })
    expect(proxyVoiceEnroll).toHaveBeenCalledWith({
      sampleUrl: 'https://tmp.example/s.wav',
      targetModel: 'cosyvoice-v3.5-flash',
      prefix: 'qovra',
    })
    expect(stored()[0].voiceId).toBe('cosy-new')
    expect(readKey).not.toHaveBeenCalled()
  })

  test('own-key mode without a readable key fails before the sample is uploaded', async () => {
    vi.mocked(readKey).mockResolvedValue('')
    await expect(ensureVoiceId(rec({}))).rejects.toThrow(
      'CYOK 模式需先在「设置 · 模型设置」配置你的百炼 Key，或切换为官方Key代理模式',
    )
    expect(uploads()).toHaveLength(0)
    expect(enrollVoice).not.toHaveBeenCalled()
  })

  test('own-key mode enrols with the stored key', async () => {
    vi.mocked(readKey).mockResolvedValue('sk-user')
    vi.mocked(enrollVoice).mockResolvedValue('cosy-own')
    expect(await ensureVoiceId(rec({}))).toBe('cosy-own')
    expect(vi.mocked(enrollVoice).mock.calls[0]![0]).toMatchObject({
      apiKey: 'sk-user',
      sampleUrl: 'https://tmp.example/s.wav',
      targetModel: 'cosyvoice-v3.5-flash',
      prefix: 'qovra',
    })
  })

  test.each([
    ['an answer without url', { status: 200, ok: true, body: '{}' }, '音色样本上传失败'],
    ['a failed upload', { status: 413, ok: false, body: '{"detail":"文件太大"}' }, '文件太大'],
  ])('upload failure: %s', async (_what, answer, message) => {
    localStorage.setItem('vt_key_mode', 'official')
    native.commands.upload_file = () => answer
    await expect(ensureVoiceId(rec({}))).rejects.toThrow(message)
    expect(proxyVoiceEnroll).not.toHaveBeenCalled()
  })

  test('an enrolment without a voice id fails and leaves the record unenrolled', async () => {
    localStorage.setItem('vt_key_mode', 'official')
    localStorage.setItem('vt_voices', JSON.stringify([rec({ id: 'v_1' })]))
    vi.mocked(proxyVoiceEnroll).mockResolvedValue({})
    await expect(ensureVoiceId(rec({ id: 'v_1' }))).rejects.toThrow('声音复刻未返回 voice_id')
    expect(stored()[0].voiceId).toBe('')
  })

  test('two syntheses needing the same unenrolled voice share one enrolment', async () => {
    localStorage.setItem('vt_key_mode', 'official')
    localStorage.setItem('vt_voices', JSON.stringify([rec({ id: 'v_1' })]))
    let answer!: (v: { voice_id: string }) => void
    vi.mocked(proxyVoiceEnroll).mockReturnValue(new Promise((r) => (answer = r)))
    const a = ensureVoiceId(rec({ id: 'v_1' }))
    const b = ensureVoiceId(rec({ id: 'v_1' }))
    await vi.waitFor(() => expect(proxyVoiceEnroll).toHaveBeenCalled())
    answer({ voice_id: 'cosy-once' })
    expect(await Promise.all([a, b])).toEqual(['cosy-once', 'cosy-once'])
    expect(uploads()).toHaveLength(1)
    expect(proxyVoiceEnroll).toHaveBeenCalledTimes(1)
    // Once it is over, a later failure is not shared: the next call starts again.
    vi.mocked(proxyVoiceEnroll).mockResolvedValue({})
    expect(await ensureVoiceId(rec({ id: 'v_1' }))).toBe('cosy-once')
  })
})
