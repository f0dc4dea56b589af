import { describe, expect, test } from 'vitest'
import {
  copyText,
  modeAfter,
  pickModel,
  platformLabel,
  readMaterials,
  readTemplates,
  readVersion,
  selectionTag,
  toggleMaterial,
  validateCreate,
  versionView,
  type Material,
  type ModeKey,
} from './workbench'

const mat = (id: number, extra: Partial<Material> = {}): Material => ({ id, title: `素材${id}`, content_text: '正文', ...extra })

describe('selection and mode', () => {
  test('an eleventh material warns and leaves ten', () => {
    const ten = Array.from({ length: 10 }, (_, i) => mat(i + 1))
    const r = toggleMaterial(ten, mat(11), 'fusion')
    expect(r.warning).toBe('一次最多选 10 条素材')
    expect(r.selection).toBe(ten)
    // Unselecting still works at ten.
    expect(toggleMaterial(ten, mat(3), 'fusion').selection.map((m) => m.id)).toEqual([1, 2, 4, 5, 6, 7, 8, 9, 10])
  })

  test.each<[number, ModeKey, ModeKey]>([
    [2, 'single', 'fusion'],
    [2, 'imitate', 'imitate'],
    [3, 'fusion', 'fusion'],
    [1, 'imitate', 'single'],
    [1, 'fusion', 'single'],
    [0, 'imitate', 'single'],
  ])('with %i selected, %s becomes %s', (n, from, to) => {
    expect(modeAfter(n, from)).toBe(to)
  })

  test('going from two in imitate mode down to one switches to single; selection keeps the order chosen', () => {
    let r = toggleMaterial([], mat(5), 'single')
    r = toggleMaterial(r.selection, mat(2), r.mode)
    expect(r.mode).toBe('fusion')
    r = toggleMaterial(r.selection, mat(2), 'imitate')
    expect(r).toEqual({ selection: [mat(5)], mode: 'single' })
  })

  test('imitate tags mark the skeleton and the sources; titles cut at 14 characters', () => {
    const long = mat(1, { title: '一二三四五六七八九十甲乙丙丁戊' })
    expect(selectionTag(long, 0, 'imitate')).toBe('骨架·一二三四五六七八九十甲乙丙丁')
    expect(selectionTag(mat(2), 1, 'imitate')).toBe('信息·素材2')
    expect(selectionTag(mat(2), 1, 'fusion')).toBe('素材2')
  })

  test.each([
    ['xhs', '小红书'],
    ['wxvideo', '视频号'],
    ['weibo', 'weibo'],
    ['', '其它'],
    [undefined, '其它'],
  ])('platform %s shows as %s', (key, label) => {
    expect(platformLabel(key)).toBe(label)
  })
})

describe('validateCreate', () => {
  const base = { templateKey: 'xhs_note', topic: '' }
  test.each([
    { name: 'no template', f: { ...base, templateKey: '', mode: 'single', selection: [mat(1)] }, msg: '请选择体裁' },
    { name: 'single with two', f: { ...base, mode: 'single', selection: [mat(1), mat(2)] }, msg: '「单条改写」不适用于当前 2 条素材' },
    { name: 'fusion with one', f: { ...base, mode: 'fusion', selection: [mat(1)] }, msg: '「融合创作」不适用于当前 1 条素材' },
    { name: 'imitate with three', f: { ...base, mode: 'imitate', selection: [mat(1), mat(2), mat(3)] }, msg: '「一键仿写」不适用于当前 3 条素材' },
    {
      name: 'imitate with one and a blank topic',
      f: { ...base, mode: 'imitate', topic: '  ', selection: [mat(1)] },
      msg: '仿写模式请填写「我的新主题」，或再选 1 条素材作为信息源',
    },
    { name: 'imitate with two needs no topic', f: { ...base, mode: 'imitate', selection: [mat(1), mat(2)] }, msg: '' },
    { name: 'imitate with one and a topic', f: { ...base, mode: 'imitate', topic: '咖啡', selection: [mat(1)] }, msg: '' },
    {
      name: 'a material without body, title cut to 14',
      f: { ...base, mode: 'fusion', selection: [mat(1), mat(2, { title: '这是一个非常非常长的素材标题啊啊', content_text: ' ' })] },
      msg: '素材「这是一个非常非常长的素材标题」还没有正文，请先提取或改用手动粘贴',
    },
    { name: 'null body counts as blank', f: { ...base, mode: 'single', selection: [mat(4, { content_text: null })] }, msg: '素材「素材4」还没有正文，请先提取或改用手动粘贴' },
  ])('$name', ({ f, msg }) => {
    expect(validateCreate(f as Parameters<typeof validateCreate>[0])).toBe(msg)
  })
})

describe('configuration and results', () => {
  test.each([
    [{ models: ['m-a', 'm-b'] }, ['m-a', 'm-b'], 'm-a'],
    [{ models: [{ id: 'x', name: 'X' }], default_model: 'y' }, [{ id: 'x', name: 'X' }], 'y'],
    [{ models: [{ id: 'x' }] }, [{ id: 'x' }], 'x'],
    [{}, [], 'qwen-plus'],
    [null, [], 'qwen-plus'],
    ['<html>502</html>', [], 'qwen-plus'],
    [{ models: [null, 5, '', { id: 7 }, { name: 'n' }, 'm-a'], default_model: [] }, ['m-a'], 'm-a'],
  ])('config %j offers %j and picks %s', (config, models, model) => {
    expect(pickModel(config)).toEqual({ models, model })
  })

  test.each([
    ['plain text content', '直接正文', { title: '', body: '直接正文', tags: [] }],
    ['body wins over content', { title: 'T', body: 'B', content: 'C', tags: ['a', '', 'b'] }, { title: 'T', body: 'B', tags: ['a', 'b'] }],
    ['content when no body', { content: 'C' }, { title: '', body: 'C', tags: [] }],
    ['neither: the JSON', { title: 'T', points: [1] }, { title: 'T', body: '{\n  "title": "T",\n  "points": [\n    1\n  ]\n}', tags: [] }],
  ])('%s', (_, content, view) => {
    expect(versionView({ id: 1, content })).toEqual(view)
  })

  // What a broken backend may put in its lists: a list reader keeps only what the page can show.
  const notText = () => JSON.parse('{"toString":1}')
  test.each([
    ['not a list', '<html>502</html>', []],
    ['nulls, texts, numbers and lists', [null, 'x', 5, [], [{ id: 1 }]], []],
    ['an entry without a usable id', [{ title: 'x' }, { id: notText(), title: 'y' }, { id: null }], []],
    [
      'fields of the wrong type',
      [{ id: 7, platform: [], title: notText(), content_text: 5, text_status: {} }],
      [{ id: 7 }],
    ],
    ['a well-formed entry', [null, { id: 'a1', platform: 'xhs', title: 'T', content_text: 'C', text_status: 'done', extra: 1 }], [{ id: 'a1', platform: 'xhs', title: 'T', content_text: 'C', text_status: 'done' }]],
  ])('materials: %s', (_name, list, want) => {
    expect(readMaterials(list)).toEqual(want)
  })

  test('templates need a text key (named by it when unnamed); a version needs an id and tags are texts only', () => {
    expect(readTemplates([null, { key: 5, name: 'x' }, { key: 'k', name: notText() }, { key: 'a', name: 'A' }, 'k'])).toEqual([
      { key: 'k', name: 'k' },
      { key: 'a', name: 'A' },
    ])
    expect(readVersion({ model: 'm', content: 'c' })).toBeNull()
    expect(readVersion({ id: 3, model: notText(), content: { tags: [notText(), null, 'ok'] } })).toEqual({ id: 3, content: { tags: [{ toString: 1 }, null, 'ok'] } })
    expect(versionView(readVersion({ id: 3, content: { body: 'B', tags: [notText(), null, 'ok'] } }))).toEqual({ title: '', body: 'B', tags: ['ok'] })
  })

  test('copy text joins title, body and tags with empty lines, leaving out empty parts', () => {
    expect(copyText({ title: 'T', body: 'B', tags: ['x', 'y'] })).toBe('T\n\nB\n\n#x #y')
    expect(copyText({ title: '', body: 'B', tags: [] })).toBe('B')
  })
})
