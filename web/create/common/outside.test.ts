import { describe, expect, it } from 'vitest'
import { UnreadableAnswer, figureOf, firstOf, listField, readList, readShape, recordWith, records, textList, textOf, type Shape } from './outside'

/** An object as JSON.parse makes it from `{"toString":1}`: String() of it throws. */
const notText = () => JSON.parse('{"toString":1,"valueOf":1}')

describe('outside values', () => {
  it('a foreign object whose toString is not a function breaks String() but not textOf', () => {
    expect(() => String(notText())).toThrow(TypeError)
    expect(textOf(notText())).toBe('')
  })

  it.each([
    ['text', 'abc', 'abc'],
    ['a number', 12.5, '12.5'],
    ['a boolean', false, 'false'],
    ['not a number', Number.NaN, ''],
    ['null', null, ''],
    ['a list', ['a'], ''],
    ['an object', { a: 1 }, ''],
    ['an object with its own toString', { toString: () => 'mine' }, ''],
  ])('textOf of %s', (_name, value, want) => {
    expect(textOf(value)).toBe(want)
  })

  it.each([
    [12, 12],
    ['12.5', 12.5],
    [' 7 ', 7],
    ['', undefined],
    ['12 万', undefined],
    [Infinity, undefined],
    [null, undefined],
    [true, undefined],
    [[3], undefined],
  ])('figureOf(%j) = %j', (value, want) => {
    expect(figureOf(value)).toBe(want)
  })

  it('a list keeps only its plain-object entries; texts keep texts and numbers', () => {
    const hostile = [null, 'x', 5, true, [], [{}], { a: 1 }, undefined]
    expect(records(hostile)).toEqual([{ a: 1 }])
    expect(records({ 0: { a: 1 } })).toEqual([])
    expect(textList(['a', 2, null, {}, ['b'], notText(), Number.NaN, ''])).toEqual(['a', '2', ''])
    expect(textList('a,b')).toEqual([])
  })

  it('a capped read keeps the first entries that count and never looks past the cap', () => {
    // Entries past the cap throw when read: a reader that went on would fail.
    const trapped = (entries: unknown[]): unknown[] => {
      const list = [...entries]
      for (let i = 0; i < 3; i++) Object.defineProperty(list, list.length, { get: () => { throw new Error('read past the cap') }, enumerable: true })
      return list
    }
    const long = trapped([null, 'junk', { id: 1 }, 7, { id: 2 }, { id: 3 }])
    expect(records(long, 2)).toEqual([{ id: 1 }, { id: 2 }])
    expect(readList(long, { id: 'id' }, 3)).toEqual([{ id: 1 }, { id: 2 }, { id: 3 }])
    expect(textList(trapped(['a', {}, 'b']), 2)).toEqual(['a', 'b'])
    expect(firstOf(long, (v): v is number => v === 7, 1)).toEqual([7])
    expect(records(long.slice(0, 6), 0)).toEqual([])
    expect(records('not a list', 5)).toEqual([])
  })
})

describe('reading by shape', () => {
  const ITEM: Shape = {
    id: 'id',
    title: 'text',
    score: 'figure',
    count: 'number',
    done: 'flag',
    tags: 'texts',
    extra: 'value',
    owner: { name: 'text' },
    rows: [{ at: 'text' }],
  }

  it('fields of the wrong type read as absent, unknown fields are dropped, nested parts read the same way', () => {
    const read = readShape(
      {
        id: notText(),
        title: 5,
        score: '9.5',
        count: '3',
        done: 'yes',
        tags: ['a', null],
        extra: { any: [1] },
        owner: { name: notText() },
        rows: [null, { at: '08:00', more: 1 }, 'x'],
        secret: 'dropped',
      },
      ITEM,
    )
    expect(read).toEqual({ score: 9.5, tags: ['a'], extra: { any: [1] }, owner: {}, rows: [{ at: '08:00' }] })
  })

  it.each([
    ['null', null],
    ['an HTML page', '<html><body>502</body></html>'],
    ['a number', 5],
    ['an object', { id: 1 }],
  ])('%s reads as a list with no entries', (_name, value) => {
    expect(readList(value, ITEM)).toEqual([])
  })

  it.each([
    ['null', null],
    ['an HTML page', '<html><body>502</body></html>'],
    ['a list', [{ id: 1 }]],
  ])('%s reads as an empty object', (_name, value) => {
    expect(readShape(value, ITEM)).toEqual({})
  })

  it('a nested part that is not an object is absent; a nested list that is not a list is empty', () => {
    expect(readShape({ owner: 'me', rows: notText() }, ITEM)).toEqual({ rows: [] })
  })
})

describe('answers that are not the list or record asked for', () => {
  // What a failed service sends with status 200: none of them is an empty list or a default record.
  const WRONG = [
    ['a maintenance page (text)', '<html><body>系统维护中</body></html>'],
    ['null', null],
    ['a JSON text', '系统维护中'],
    ['a number', 42],
    ['an envelope holding null', { data: null }],
    ['a bare list', [{ id: 1 }]],
  ] as const

  it.each(WRONG)('%s: the list reader fails naming the list', (_what, answer) => {
    expect(() => listField(answer, 'items', '素材列表')).toThrow(new UnreadableAnswer('素材列表'))
    expect(() => listField(answer, 'items', '素材列表')).toThrow('服务器返回的素材列表无法读取')
  })

  it.each([
    ['the list as an object', { items: { a: 1 } }],
    ['the list as null', { items: null }],
    ['the list as text', { items: '[]' }],
    ['the list under another name', { rows: [] }],
  ])('%s: fails as well', (_what, answer) => {
    expect(() => listField(answer, 'items', '素材列表')).toThrow(UnreadableAnswer)
  })

  it('a list that came empty is an empty list; one with entries comes as it is', () => {
    expect(listField({ items: [], total: 0 }, 'items', 'x')).toEqual([])
    const list = [{ id: 1 }, null, 'x']
    expect(listField({ items: list }, 'items', 'x')).toBe(list)
  })

  it.each(WRONG)('%s: the record reader fails naming the record', (_what, answer) => {
    expect(() => recordWith(answer, ['models', 'default_model'], '写作配置')).toThrow('服务器返回的写作配置无法读取')
  })

  it('a record holding any one of its fields is read, even with that field empty', () => {
    expect(recordWith({ models: [] }, ['models', 'default_model'], 'x')).toEqual({ models: [] })
    expect(recordWith({ default_model: 'qwen-max', extra: 1 }, ['models', 'default_model'], 'x')).toEqual({ default_model: 'qwen-max', extra: 1 })
    expect(() => recordWith({}, ['models', 'default_model'], 'x')).toThrow(UnreadableAnswer)
  })
})
