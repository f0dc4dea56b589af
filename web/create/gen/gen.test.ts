import { describe, expect, it, vi } from 'vitest'
import { batchLines, copyAllText, instructionLines, linkList, pasteInto, saveBase, fileStem } from './text'
import { batchReport, runBatch } from './batch'
import { RunClaim, extractionReport, pendingItem, runExtraction, type ExtractItem } from './extraction'
import { PublicLinkCache, fileStamp } from './productLink'
import { native } from '@/test/native-fake'
import { savedNames } from './files'
import { refillForm } from './modelChoice'
import { ref } from 'vue'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

/** A promise with its resolve/reject at hand. */
function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

const tick = () => new Promise((r) => setTimeout(r, 0))

describe('batch lines and the batch run', () => {
  it('keeps the first 20 non-empty trimmed lines of LF or CRLF text', () => {
    const lines = Array.from({ length: 25 }, (_, i) => `  p${i + 1} `)
    const text = lines.slice(0, 10).join('\r\n') + '\n\n   \n' + lines.slice(10).join('\n')
    expect(batchLines(text)).toEqual(Array.from({ length: 20 }, (_, i) => `p${i + 1}`))
    expect(batchLines(' \n\r\n ')).toEqual([])
  })

  it('a stop during item 3 of 5 lets item 3 finish and starts no further item', async () => {
    let stop = false
    const started: number[] = []
    const gates = Array.from({ length: 5 }, () => deferred<string>())
    const results: string[] = []
    const run = runBatch(['a', 'b', 'c', 'd', 'e'], {
      stopRequested: () => stop,
      run: (_line, i, label) => {
        started.push(i)
        expect(label).toBe(`批量 ${i}/5`)
        return gates[i - 1].promise
      },
      onSuccess: (r) => results.push(r),
    })
    gates[0].resolve('u1')
    await tick()
    gates[1].resolve('u2')
    await tick()
    expect(started).toEqual([1, 2, 3])
    stop = true
    gates[2].resolve('u3')
    const outcome = await run
    expect(started).toEqual([1, 2, 3])
    expect(results).toEqual(['u1', 'u2', 'u3'])
    expect(outcome).toEqual({ succeeded: 3, failures: [], stopped: true })
    const report = batchReport(outcome, '，成片见下方「最近生成」，请及时保存')
    expect(report).toEqual({ kind: 'success', text: '批量已停止：成功 3 条，成片见下方「最近生成」，请及时保存', errorLine: '' })
  })

  it('every item failing gives an error notice and one "第 i 条：" entry per item', async () => {
    const onItemEnd = vi.fn()
    const outcome = await runBatch(['x', 'y', 'z'], {
      stopRequested: () => false,
      run: async (_l, i) => {
        if (i === 2) throw new Error('')
        throw new Error(`坏了${i}`)
      },
      onSuccess: () => {
        throw new Error('no success expected')
      },
      onItemEnd,
    })
    expect(onItemEnd).toHaveBeenCalledTimes(3)
    expect(batchReport(outcome, '，tail')).toEqual({
      kind: 'error',
      text: '批量完成：成功 0 条，失败 3 条',
      errorLine: '第 1 条：坏了1；第 2 条：生成失败；第 3 条：坏了3',
    })
  })

  it('a mixed batch names both counts', () => {
    expect(batchReport({ succeeded: 2, failures: ['第 3 条：x'], stopped: false }, '，t').text).toBe('批量完成：成功 2 条，失败 1 条，t')
  })
})

describe('link list and paste', () => {
  it.each([
    ['23 lines with two repeats and a blank line give the first 20 distinct links', () => {
      const links = Array.from({ length: 21 }, (_, i) => `https://v.example/${i + 1}`)
      const text = [links[0], links[1], links[0], '', ...links.slice(2, 5), ` ${links[3]} `, ...links.slice(5)].join('\n')
      return [text, links.slice(0, 20)]
    }],
    ['CRLF lines are trimmed', () => ['  a \r\n b\r\n', ['a', 'b']]],
    ['only white space gives nothing', () => [' \n\t\n', []]],
  ] as const)('%s', (_name, make) => {
    const [text, want] = make() as [string, string[]]
    expect(linkList(text)).toEqual(want)
  })

  it.each([
    ['empty field takes the clipboard text', '', 'L1', 'L1'],
    ['white-space field is replaced', '  \n ', 'L1', 'L1'],
    ['text ending with spaces and a line break gets the clip on the next line', 'L0  \n', 'L1', 'L0\nL1'],
    ['text without a line break gets one', 'L0', 'L1\nL2', 'L0\nL1\nL2'],
  ])('%s', (_name, field, clip, want) => {
    expect(pasteInto(field, clip)).toBe(want)
  })
})

describe('saved-file names', () => {
  it.each([
    ['a/b:c d and more text', 'x', 'a-b-c-d-and-'],
    ['   ', 't2v', 't2v'],
    ['  夕阳下的海边，一个女孩迎风奔跑  ', 't2v', '夕阳下的海边，一个女孩迎'],
    ['😀😀😀😀😀😀😀😀😀😀😀😀😀', 'x', '😀'.repeat(12)],
  ])('base of %j', (text, fallback, want) => {
    expect(saveBase(text, fallback)).toBe(want)
  })

  it('names carry the page marker, the time and the picture place', () => {
    expect(savedNames.video('b', 1)).toBe('b-1.mp4')
    expect(savedNames.image('b', 1, 2)).toBe('b-1-2.png')
    expect(savedNames.extended('b', 1)).toBe('b-延长-1.mp4')
    expect(savedNames.edited('b', 1, 3)).toBe('b-编辑-1-3.png')
    expect(savedNames.processed('b', 1, 4)).toBe('b-处理-1-4.png')
    expect(saveBase(fileStem('/home/u/Pictures/my shoe.v2.png'), 'product')).toBe('my-shoe.v2')
  })
})

describe('instruction lines of a product copy', () => {
  it.each([
    ['full-width and ASCII colons, spaces after the prefix dropped', '点评：不错\n指令：换成纯白底\n  指令:  加柔光  \n其他', ['换成纯白底', '加柔光']],
    ['a prefix with nothing after it is no instruction', '指令：   \n指令:', []],
    ['the prefix must begin the trimmed line', '第一条指令：x\n- 指令：y', []],
    ['CRLF copy', '指令：a\r\n指令：b\r\n', ['a', 'b']],
  ])('%s', (_name, copy, want) => {
    expect(instructionLines(copy)).toEqual(want)
  })
})

describe('video-to-text run', () => {
  function items(n: number): ExtractItem[] {
    return Array.from({ length: n }, (_, i) => pendingItem(`https://v.example/${i + 1}`))
  }

  it('keeps at most two items in flight and starts them in list order', async () => {
    const list = items(5)
    const gates = list.map(() => deferred<string>())
    const started: number[] = []
    let inFlight = 0
    let most = 0
    const done = runExtraction(
      list,
      async (item) => {
        const i = list.indexOf(item)
        started.push(i + 1)
        inFlight++
        most = Math.max(most, inFlight)
        try {
          return await gates[i].promise
        } finally {
          inFlight--
        }
      },
      () => true,
    )
    await tick()
    expect(started).toEqual([1, 2])
    gates[1].resolve('two')
    await tick()
    expect(started).toEqual([1, 2, 3])
    gates[0].resolve('one')
    gates[2].resolve('three')
    await tick()
    gates[3].resolve('four')
    gates[4].resolve('five')
    expect(await done).toEqual({ succeeded: 5, failed: 0 })
    expect(started).toEqual([1, 2, 3, 4, 5])
    expect(most).toBe(2)
  })

  it('one link runs with one worker', async () => {
    const work = vi.fn(async () => 'text')
    expect(await runExtraction(items(1), work, () => true)).toEqual({ succeeded: 1, failed: 0 })
    expect(work).toHaveBeenCalledTimes(1)
  })

  it('a failing item fails alone; an empty text is no transcript', async () => {
    const list = items(3)
    const counts = await runExtraction(
      list,
      async (item, progress) => {
        progress('识别中…')
        if (item.url.endsWith('/2')) throw new Error('未取得素材公网直链')
        if (item.url.endsWith('/3')) return '  '
        return '口播文案'
      },
      () => true,
    )
    expect(counts).toEqual({ succeeded: 1, failed: 2 })
    expect(list.map((i) => [i.status, i.transcript, i.error, i.progress])).toEqual([
      ['success', '口播文案', '', ''],
      ['failed', '', '未取得素材公网直链', ''],
      ['failed', '', '没有识别到文本（可能无人声）', ''],
    ])
    expect(extractionReport(counts!)).toEqual({ kind: 'success', text: '提取完成：1 条，失败 2 条' })
    expect(extractionReport({ succeeded: 0, failed: 3 })).toEqual({ kind: 'error', text: '提取失败 3 条' })
  })

  it('an error without text fails the item with "提取失败"', async () => {
    const list = items(1)
    await runExtraction(list, async () => Promise.reject(new Error('')), () => true)
    expect(list[0].error).toBe('提取失败')
  })

  it('after "清空" the old run takes no new item and none of its results land', async () => {
    const claim = new RunClaim()
    const list = items(4)
    const gates = list.map(() => deferred<string>())
    const started: number[] = []
    const holds = claim.take()
    const done = runExtraction(
      list,
      (item, progress) => {
        const i = list.indexOf(item)
        started.push(i + 1)
        return gates[i].promise.then((t) => {
          progress('late progress')
          return t
        })
      },
      holds,
    )
    await tick()
    claim.end() // the list was cleared
    gates[0].resolve('late text')
    gates[1].reject(new Error('late failure'))
    expect(await done).toBeNull()
    expect(started).toEqual([1, 2])
    expect(list[0]).toMatchObject({ status: 'running', transcript: '', progress: '正在解析链接…' })
    expect(list[1]).toMatchObject({ status: 'running', error: '' })
    expect(list[2].status).toBe('pending')
    // A new run holds its own claim; the old one stays superseded.
    const again = claim.take()
    expect(again()).toBe(true)
    expect(holds()).toBe(false)
  })

  it('"复制全部" numbers only the items with a transcript', () => {
    const list = items(3)
    list[0].transcript = 'one'
    list[2].transcript = 'three'
    expect(copyAllText(list)).toBe('【1】https://v.example/1\none\n\n【2】https://v.example/3\nthree')
  })
})

describe('public link of the product picture', () => {
  it('reuses the link while path, size and time hold; a re-pick, a changed size or time uploads again', async () => {
    let stamp: { size: number; mtime?: number } = { size: 100, mtime: 1700000000 }
    const upload = vi.fn(async (p: string) => `https://tmp.example/${p}/${upload.mock.calls.length}`)
    const cache = new PublicLinkCache({ upload, stamp: async () => stamp })
    const first = await cache.linkFor('/a.png')
    expect(await cache.linkFor('/a.png')).toBe(first)
    expect(upload).toHaveBeenCalledTimes(1)
    cache.forget() // the same path picked again
    const second = await cache.linkFor('/a.png')
    expect(second).not.toBe(first)
    expect(upload).toHaveBeenCalledTimes(2)
    stamp = { size: 101, mtime: 1700000000 }
    await cache.linkFor('/a.png')
    expect(upload).toHaveBeenCalledTimes(3)
    // Rewritten in place with the same size.
    stamp = { size: 101, mtime: 1700000009 }
    await cache.linkFor('/a.png')
    expect(upload).toHaveBeenCalledTimes(4)
    await cache.linkFor('/b.png')
    expect(upload).toHaveBeenCalledTimes(5)
    // Without a readable stamp nothing is reused.
    const blind = new PublicLinkCache({ upload, stamp: async () => Promise.reject(new Error('gone')) })
    await blind.linkFor('/a.png')
    await blind.linkFor('/a.png')
    expect(upload).toHaveBeenCalledTimes(7)
  })

  it("a file's stamp comes from its folder's listing, else its size alone", async () => {
    native.reset()
    native.commands['list_folder_media'] = ({ dir }) => {
      if (dir !== '/pics') throw new Error(`listed ${String(dir)}`)
      return [
        { name: 'other.png', path: '/pics/other.png', size: 5, mtime: 1 },
        { name: 'shoe.png', path: '/pics/shoe.png', size: 2048, mtime: 1700000123 },
      ]
    }
    native.commands['stat_file'] = () => 4096
    expect(await fileStamp('/pics/shoe.png')).toEqual({ size: 2048, mtime: 1700000123 })
    // Left out of the listing (e.g. TIFF) or a failing listing: the size alone.
    expect(await fileStamp('/pics/scan.tiff')).toEqual({ size: 4096 })
    expect(await fileStamp('/elsewhere/shoe.png')).toEqual({ size: 4096 })
    expect(native.callsOf('stat_file').map((c) => c.args.path)).toEqual(['/pics/scan.tiff', '/elsewhere/shoe.png'])
  })

  it('a pick during an upload keeps nothing of it', async () => {
    const gate = deferred<string>()
    const upload = vi.fn().mockReturnValueOnce(gate.promise).mockResolvedValue('https://tmp.example/new')
    const cache = new PublicLinkCache({ upload, stamp: async () => ({ size: 1 }) })
    const pending = cache.linkFor('/a.png')
    await tick()
    cache.forget()
    gate.resolve('https://tmp.example/old')
    expect(await pending).toBe('https://tmp.example/old')
    expect(await cache.linkFor('/a.png')).toBe('https://tmp.example/new')
  })
})

describe('refilling a form from a history record', () => {
  it.each([
    ['all stored', { prompt: 'p2', customModel: '', model: 'm2', size: '1*1' }, { prompt: 'p2', customModel: '', model: 'm2', size: '1*1' }],
    ['an empty text is taken, an empty choice is not', { prompt: '', model: '', size: '' }, { prompt: '', customModel: 'c1', model: 'm1', size: 's1' }],
    ['missing fields stay', {}, { prompt: 'p1', customModel: 'c1', model: 'm1', size: 's1' }],
    ['no parameters at all', undefined, { prompt: 'p1', customModel: 'c1', model: 'm1', size: 's1' }],
    ['numbers become text', { prompt: 7, model: 3 }, { prompt: '7', customModel: 'c1', model: '3', size: 's1' }],
  ])('%s', (_name, params, expected) => {
    const form = { prompt: ref('p1'), customModel: ref('c1'), model: ref('m1'), size: ref('s1') }
    refillForm(params, { text: { prompt: form.prompt, customModel: form.customModel }, choice: { model: form.model, size: form.size } })
    expect(Object.fromEntries(Object.entries(form).map(([k, v]) => [k, v.value]))).toEqual(expected)
  })
})
