// How answers end and how they are read: the bounds each kind of request carries to the shell,
// answers decoded by their declared charset, and the loads of a page that is left.
import { describe, expect, it, vi } from 'vitest'
import { setFlagsFromString } from 'node:v8'
import { runInNewContext } from 'node:vm'
import { flushPromises } from '@vue/test-utils'
import { createMemoryHistory, createRouter } from 'vue-router'
import { defineComponent } from 'vue'
import { native } from '@/test/native-fake'
import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import { ApiError, MAX_ANSWER_BYTES, answerText, backend, fetchBlobUrl, leavePage, tiePageLoadsTo, type RequestOptions } from '@/shell/api'
import { proxyChat, proxyTts } from '@/create/ai/proxyClient'
import { chatComplete, synthesizeSpeech } from '@/create/ai/ownKey'
import { parseBodyOr } from '@/create/ai/provider'
import { listCut } from '@/create/common/outside'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

useFakeBackend()

// "抖音" and "快手" in GBK.
const GBK_NAMES = Buffer.from([0xb6, 0xb6, 0xd2, 0xf4, 0x2c, 0xbf, 0xec, 0xca, 0xd6])

describe('answers are read by their declared charset', () => {
  it.each([
    ['JSON in gbk', 'application/json; charset=gbk', { names: '抖音,快手' }],
    ['JSON in GB2312, quoted', 'application/json; charset="GB2312"', { names: '抖音,快手' }],
    ['text in gbk', 'text/plain;charset=GBK', '{"names":"抖音,快手"}'],
  ])('%s', async (_n, contentType, expected) => {
    const body = Buffer.concat([Buffer.from('{"names":"'), GBK_NAMES, Buffer.from('"}')])
    fake.queue('GET', '/echo', { body, contentType })
    await expect(backend.get('/echo')).resolves.toEqual(expected)
  })

  it('an answer without a charset, or with one nobody knows, is read as UTF-8', async () => {
    fake.queue('GET', '/echo', { body: '{"n":"抖音"}', contentType: 'application/json' })
    fake.queue('GET', '/echo', { body: '{"n":"抖音"}', contentType: 'application/json; charset=x-made-up' })
    await expect(backend.get('/echo')).resolves.toEqual({ n: '抖音' })
    await expect(backend.get('/echo')).resolves.toEqual({ n: '抖音' })
  })
})

describe('an answer that arrives in pieces reads as the whole would', () => {
  const utf8 = (text: string) => new TextEncoder().encode(text)
  const cutShort = utf8('{"n":"抖').subarray(0, -1)
  it.each([
    ['UTF-8 with a leading byte-order mark', 'application/json', utf8('\uFEFF{"n":"抖音😀"}'), '{"n":"抖音😀"}'],
    ['gbk', 'application/json; charset=gbk', Buffer.concat([Buffer.from('{"n":"'), GBK_NAMES, Buffer.from('"}')]), '{"n":"抖音,快手"}'],
    ['UTF-8 ending inside a character', 'text/plain', cutShort, '{"n":"\uFFFD'],
  ])('%s, split after every byte', async (_n, contentType, bytes, expected) => {
    let at = 0
    const res = new Response(
      new ReadableStream<Uint8Array>({
        pull(c) {
          if (at < bytes.length) c.enqueue(Uint8Array.of(bytes[at++]))
          else c.close()
        },
      }),
      { headers: { 'content-type': contentType } },
    )
    await expect(answerText(res)).resolves.toBe(expected)
  })
})

describe('every answer has bounds fitting its kind', () => {
  const plain = { maxBodyBytes: MAX_ANSWER_BYTES, totalTimeout: 120_000, answerTimeout: undefined }
  const generation = { maxBodyBytes: MAX_ANSWER_BYTES, totalTimeout: 360_000, answerTimeout: 300_000 }
  const none = { maxBodyBytes: undefined, totalTimeout: undefined, answerTimeout: undefined }
  it.each([
    ['a plain GET', () => backend.get('/api/me'), plain],
    ['a plain POST (login)', () => backend.post('/api/login', { username: 'a', password: 'b' }), plain],
    ['a proxy chat', () => proxyChat({ model: 'qwen-plus', user: 'hi' }), generation],
    ['a proxy speech synthesis', () => proxyTts({ text: 'hi', voice: 'v' }), generation],
    ['an own-key chat', () => chatComplete({ baseUrl: fake.url, apiKey: 'k', model: 'm', user: 'hi' }), generation],
    ['an own-key speech synthesis', () => synthesizeSpeech({ apiKey: 'k', text: 'hi', voice: 'v' }), generation],
    ['a media file read whole', () => fetchBlobUrl(`${fake.url}/file.mp4`), none],
  ])('%s', async (_n, call, bounds) => {
    await call().catch(() => {})
    expect(native.fetches).toHaveLength(1)
    const init = native.fetches[0].init as Record<string, unknown>
    expect({ maxBodyBytes: init.maxBodyBytes, totalTimeout: init.totalTimeout, answerTimeout: init.answerTimeout }).toEqual(bounds)
  })

  it('a JSON answer over 64 MiB fails with a Chinese text, as no answer', async () => {
    fake.queue('GET', '/huge', { body: Buffer.alloc(MAX_ANSWER_BYTES + 1024, 0x20), contentType: 'application/json' })
    const e = await backend.get('/huge').then(
      () => undefined,
      (err: unknown) => err,
    )
    expect(e).toBeInstanceOf(ApiError)
    expect((e as ApiError).message).toBe(`无法连接后端（${fake.url}）：服务器返回的内容超过 64 MiB`)
    expect((e as ApiError).status).toBe(0)
  })
})

describe('a provider answer that breaks off', () => {
  it('reads as no connection with the shell\'s reason; one that arrived whole but is not JSON as unparsable', async () => {
    const reason = '服务器回复超时：360 秒内没有传完'
    const broken = new Response(
      new ReadableStream<Uint8Array>({
        start(c) {
          c.enqueue(new TextEncoder().encode('{"choices":'))
          c.error(new Error(reason))
        },
      }),
      { headers: { 'content-type': 'application/json' } },
    )
    await expect(parseBodyOr(broken, '模型响应解析失败', '无法连接模型服务：')).rejects.toThrow(new Error(`无法连接模型服务：${reason}`))
    await expect(parseBodyOr(new Response('<html>'), '模型响应解析失败', '无法连接模型服务：')).rejects.toThrow(new Error('模型响应解析失败'))
  })
})

// A full collection on demand: the flag is taken by contexts made after it is set.
setFlagsFromString('--expose-gc')
const collectGarbage = runInNewContext('gc') as () => void

/** Resolves once the fake has taken `count` requests to the path. */
async function requested(path: string, count = 1): Promise<void> {
  await vi.waitFor(() => expect(fake.requestsTo('GET', path).length).toBeGreaterThanOrEqual(count))
}

/** What a promise has come to so far: still waiting, its value or its error. */
function outcome(p: Promise<unknown>): { now: { waiting: true } | { value: unknown } | { error: unknown } } {
  const seen: { now: { waiting: true } | { value: unknown } | { error: unknown } } = { now: { waiting: true } }
  p.then(
    (value) => (seen.now = { value }),
    (error) => (seen.now = { error }),
  )
  return seen
}

/** Whether a promise has settled by now. */
async function settled(p: Promise<unknown>): Promise<boolean> {
  let done = false
  p.then(
    () => (done = true),
    () => (done = true),
  )
  await flushPromises()
  await new Promise((r) => setTimeout(r, 20))
  return done
}

describe('leaving a page ends the loads it started for showing', () => {
  it('a list load (and one marked page) is cancelled without settling; other requests go on', async () => {
    fake.override('GET', '/api/tools', { hang: true })
    fake.override('GET', '/api/detail', { hang: true })
    fake.override('GET', '/api/job', { delayMs: 150, json: { status: 'running' } })
    fake.override('POST', '/api/login', { delayMs: 150, json: { token: 't' } })
    const list = backend.get('/api/tools', undefined, { keepFirst: [listCut(['tools'])] })
    const detail = backend.get('/api/detail', undefined, { page: true })
    const job = outcome(backend.get('/api/job'))
    const login = outcome(backend.post('/api/login', {}))
    await requested('/api/tools')
    await requested('/api/detail')
    expect(native.inflight).toBe(4)
    leavePage()
    // Once every transfer has ended, the requests that go on have their answers in hand within a
    // short bound; one wrongly cancelled shows here as still waiting (not as the run's time-out).
    await vi.waitFor(() => expect(native.inflight).toBe(0))
    await vi.waitFor(() => expect([job.now, login.now]).toEqual([{ value: { status: 'running' } }, { value: { token: 't' } }]), {
      timeout: 2000,
    })
    expect(await settled(list)).toBe(false)
    expect(await settled(detail)).toBe(false)

    // The next page's loads start afresh.
    fake.override('GET', '/api/tools', { json: { tools: [] } })
    await expect(backend.get('/api/tools', undefined, { keepFirst: [listCut(['tools'])] })).resolves.toEqual({ tools: [] })
  })

  it('what the callers of a cancelled load hold goes once nothing else holds it', async () => {
    fake.override('GET', '/api/tools', { hang: true })
    fake.override('GET', '/api/detail', { hang: true })
    // Each caller keeps something of its page until the load answers, as a page's load function does.
    const start = (path: string, options: RequestOptions) => {
      const page = { rows: new Array(1000).fill(path) }
      void backend.get(path, undefined, options).then(() => page.rows.length)
      return new WeakRef(page)
    }
    const pages = [
      start('/api/tools', { keepFirst: [listCut(['tools'])] }),
      start('/api/detail', { page: true }),
      start('/api/detail', { page: true }),
    ]
    await requested('/api/tools')
    await requested('/api/detail', 2)
    leavePage()
    await vi.waitFor(() => expect(native.inflight).toBe(0))
    await flushPromises()
    // A weakly held object lives on until the task that last reached it has ended.
    await new Promise((r) => setTimeout(r, 0))
    collectGarbage()
    expect(pages.map((p) => p.deref() === undefined)).toEqual([true, true, true])
  })

  it('the router ends them when another page opens, not when only the query changes', async () => {
    const Page = defineComponent({ render: () => null })
    const router = createRouter({
      history: createMemoryHistory(),
      routes: [
        { path: '/a', component: Page },
        { path: '/b', component: Page },
      ],
    })
    tiePageLoadsTo(router)
    await router.push('/a')
    fake.override('GET', '/api/tools', { hang: true })
    const load = backend.get('/api/tools', undefined, { page: true })
    await requested('/api/tools')
    await router.push('/a?tab=2')
    expect(await settled(load)).toBe(false)
    expect(native.inflight).toBe(1)
    await router.push('/b')
    await vi.waitFor(() => expect(native.inflight).toBe(0))
    expect(await settled(load)).toBe(false)
  })
})
