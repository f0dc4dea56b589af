import { describe, expect, it } from 'vitest'
import {
  CHAT_PROVIDER_OPTIONS,
  CUSTOM_MODEL,
  chatModelLabel,
  chatProvider,
  copyStyle,
  genModelOptions,
  productImageFunction,
  productImageParams,
  productImagePrompt,
  resolveModel,
  reversePrompt,
  T2V_MODELS,
  withExtraRequirement,
} from './catalogue'
import { chooseBase, DEFAULT_NATIVE_BASE, providerHeaders, jobPhase } from './ai/provider'

describe('product-image parameters', () => {
  it.each([
    ['description_edit', { strength: 1.7 }, { n: 1, strength: 1 }],
    ['description_edit', { strength: -0.2 }, { n: 1, strength: 0 }],
    ['description_edit', { strength: '0.35' }, { n: 1, strength: 0.35 }],
    ['description_edit', { strength: 'abc' }, { n: 1 }],
    ['description_edit', { strength: '' }, { n: 1 }],
    ['description_edit', { strength: Infinity }, { n: 1 }],
    ['description_edit', {}, { n: 1 }],
    ['expand', { top_scale: 0.4, bottom_scale: 2.5, left_scale: 1.25 }, { n: 1, top_scale: 1, bottom_scale: 2, left_scale: 1.25 }],
    ['super_resolution', { upscale_factor: '0' }, { n: 1, upscale_factor: 1 }],
    ['super_resolution', { upscale_factor: '' }, { n: 1, upscale_factor: 1 }],
    ['super_resolution', { upscale_factor: 'x' }, { n: 1, upscale_factor: 1 }],
    ['super_resolution', { upscale_factor: '3' }, { n: 1, upscale_factor: 3 }],
    ['doodle', { is_sketch: 'no' }, { n: 1, is_sketch: true }],
    ['doodle', { is_sketch: '' }, { n: 1, is_sketch: false }],
    ['doodle', { is_sketch: false }, { n: 1, is_sketch: false }],
    // keys the function has no use for are not sent
    ['remove_watermark', { strength: 0.5, upscale_factor: 2 }, { n: 1 }],
    // an unknown function behaves as description_edit
    ['no_such_function', { strength: 0.5 }, { n: 1, strength: 0.5 }],
  ])('%s with %j sends %j', (func, values, expected) => {
    expect(productImageParams(func, values)).toEqual(expected)
  })

  it('prompt: trimmed instruction, else the default, cut to 800 characters without splitting a pair', () => {
    expect(productImagePrompt('expand', '   ')).toBe('在原图基础上向外自然延展画面')
    expect(productImagePrompt('expand', '  加一片天空 ')).toBe('加一片天空')
    const long = '😀'.repeat(900)
    const cut = productImagePrompt('doodle', long)
    expect(Array.from(cut)).toHaveLength(800)
    expect(cut).toBe('😀'.repeat(800))
  })
})

describe('lookups and labels', () => {
  it('falls back for unknown values', () => {
    expect(productImageFunction('nope').value).toBe('description_edit')
    expect(copyStyle('nope').value).toBe('detail')
    expect(copyStyle('social').label).toBe('种草文案')
    expect(reversePrompt('en').user).toBe('Reverse-engineer the generation prompt for this video.')
    expect(reversePrompt('fr').user).toBe('请反推这段视频的生成提示词。')
  })

  it('offers only the qwen chat provider; the full table stays readable by id', () => {
    expect(CHAT_PROVIDER_OPTIONS).toEqual([{ id: 'qwen', label: '阿里百炼' }])
    expect(chatProvider('deepseek')?.baseUrl).toMatch(/\/v1$/)
    expect(chatProvider('volcengine')?.epid).toBe(true)
    expect(chatProvider('qwen')?.baseUrl).toMatch(/\/compatible-mode\/v1$/)
    expect(chatProvider('toString')).toBeUndefined()
    expect(chatModelLabel({ level: '中级', id: 'qwen-plus', tag: '中等', price: '均衡' })).toBe('中级 · qwen-plus（均衡）')
  })

  it('model selects end with the custom option, which resolves to the trimmed typed id', () => {
    const options = genModelOptions(T2V_MODELS)
    expect(options[1]).toEqual({ value: 'wanx2.1-t2v-turbo', label: '主力 · 万相2.x（均衡 · 较快）' })
    expect(options.at(-1)).toEqual({ value: '__custom__', label: '自定义…（手填 model id）' })
    expect(resolveModel(CUSTOM_MODEL, '  my-model ')).toBe('my-model')
    expect(resolveModel('wanx2.1-t2v-plus', 'ignored')).toBe('wanx2.1-t2v-plus')
  })

  it('an extra requirement goes on its own line; a blank one adds nothing', () => {
    expect(withExtraRequirement('SYS', '  短一点 ')).toBe('SYS\n额外要求：短一点')
    expect(withExtraRequirement('SYS', ' \n ')).toBe('SYS')
  })
})

describe('provider bases, headers and job states', () => {
  it.each([
    ['', false, DEFAULT_NATIVE_BASE],
    ['https://proxy.example.com/api/v1/', false, 'https://proxy.example.com/api/v1'],
    ['http://127.0.0.1:17861/api/v1', false, DEFAULT_NATIVE_BASE],
    ['http://127.0.0.1:17861/api/v1', true, 'http://127.0.0.1:17861/api/v1'],
    ['http://evil.example.com/api/v1', true, DEFAULT_NATIVE_BASE],
    ['ftp://127.0.0.1/api/v1', true, DEFAULT_NATIVE_BASE],
    ['not a url', true, DEFAULT_NATIVE_BASE],
  ])('build value %j (test build %s) gives %s', (value, testBuild, expected) => {
    expect(chooseBase(value, DEFAULT_NATIVE_BASE, testBuild)).toBe(expected)
  })

  it('headers: bearer always, JSON for bodies, the async flag for job submissions', () => {
    expect(providerHeaders('k')).toEqual({ Authorization: 'Bearer k' })
    expect(providerHeaders('k', { json: true })).toEqual({ Authorization: 'Bearer k', 'Content-Type': 'application/json' })
    expect(providerHeaders('k', { async: true })).toEqual({
      Authorization: 'Bearer k',
      'Content-Type': 'application/json',
      'X-DashScope-Async': 'enable',
    })
  })

  it.each([
    ['succeeded', 'succeeded'],
    ['SUCCEEDED', 'succeeded'],
    ['Failed', 'failed'],
    ['CANCELED', 'failed'],
    ['unknown', 'failed'],
    ['running', 'running'],
    ['PENDING', 'running'],
    [undefined, 'running'],
  ])('state %j is %s', (status, phase) => {
    expect(jobPhase(status)).toBe(phase)
  })
})
