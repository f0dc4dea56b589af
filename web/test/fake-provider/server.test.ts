// @vitest-environment node
import { spawn, type ChildProcess } from 'node:child_process'
import { once } from 'node:events'
import { fileURLToPath } from 'node:url'
import { afterAll, describe, expect, it } from 'vitest'
import { startFakeProvider, testBuildPort } from './server.mjs'
import { TRANSCRIPTION_FIXTURE } from './routes/files.mjs'

const script = fileURLToPath(new URL('./server.mjs', import.meta.url))
let child: ChildProcess | undefined

afterAll(() => {
  child?.kill('SIGTERM')
})

const post = (url: string, body: unknown, headers: Record<string, string> = {}) =>
  fetch(url, { method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body: JSON.stringify(body) })

const bearer = (key: string) => ({ Authorization: `Bearer ${key}` })
const asyncJob = (key: string) => ({ ...bearer(key), 'X-DashScope-Async': 'enable' })

describe('fake AI provider', () => {
  it('runs a job through its default states, refuses missing keys and logs the bearer header', async () => {
    const fake = await startFakeProvider({ keys: ['sk-good'] })
    try {
      const path = '/api/v1/services/aigc/video-generation/video-synthesis'
      expect((await post(fake.url + path, { model: 'm' }, { 'X-DashScope-Async': 'enable' })).status).toBe(401)
      expect((await post(fake.url + path, { model: 'm' }, asyncJob('sk-bad'))).status).toBe(401)
      expect((await post(fake.url + path, { model: 'm' }, bearer('sk-good'))).status).toBe(403)

      const submit = await (await post(fake.url + path, { model: 'm', input: {} }, asyncJob('sk-good'))).json()
      const id = submit.output.task_id
      const states = []
      for (let i = 0; i < 4; i++) {
        const answer = await (await fetch(`${fake.nativeBase}/tasks/${id}`, { headers: bearer('sk-good') })).json()
        states.push(answer.output.task_status)
        if (i === 3) expect(answer.output.video_url).toBe(`${fake.url}/__files/video/${id}.mp4`)
      }
      expect(states).toEqual(['PENDING', 'RUNNING', 'SUCCEEDED', 'SUCCEEDED'])
      expect(fake.requestsTo('POST', path).map((r) => r.headers.authorization)).toEqual([
        undefined,
        'Bearer sk-bad',
        'Bearer sk-good',
        'Bearer sk-good',
      ])
    } finally {
      await fake.close()
    }
  })

  it('plays a scripted state sequence, whole answers included, and serves the transcription fixture', async () => {
    const fake = await startFakeProvider()
    try {
      fake.scriptJob([{ status: 502, body: 'bad gateway' }, { task_status: 'SUCCEEDED', result: true }])
      const submit = await (
        await post(fake.nativeBase + '/services/audio/asr/transcription', { model: 'fun-asr', input: { file_urls: ['https://x/a.wav'] } }, asyncJob('k'))
      ).json()
      const id = submit.output.task_id
      expect((await fetch(`${fake.nativeBase}/tasks/${id}`, { headers: bearer('k') })).status).toBe(502)
      const done = await (await fetch(`${fake.nativeBase}/tasks/${id}`, { headers: bearer('k') })).json()
      expect(done.output.task_status).toBe('SUCCEEDED')
      const result = await (await fetch(done.output.results[0].transcription_url)).json()
      expect(result).toEqual(TRANSCRIPTION_FIXTURE)
    } finally {
      await fake.close()
    }
  })

  it('standalone: prints its port and takes scripts over the control endpoints', async () => {
    child = spawn(process.execPath, [script, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] })
    const [chunk] = (await once(child.stdout!, 'data')) as [Buffer]
    const port = chunk.toString().split('\n')[0].trim()
    expect(port).toMatch(/^\d+$/)
    const base = `http://127.0.0.1:${port}`
    await post(base + '/__fake/chat-reply', { text: '固定回复' })
    const chat = await (
      await post(base + '/compatible-mode/v1/chat/completions', { model: 'qwen-plus', messages: [{ role: 'user', content: 'hi' }] }, bearer('sk-x'))
    ).json()
    expect(chat.choices[0].message.content).toBe('固定回复')
    const log = await (await fetch(base + '/__fake/requests')).json()
    expect(log.map((r: { headers: Record<string, string> }) => r.headers.authorization)).toEqual(['Bearer sk-x'])
    expect(testBuildPort()).toBeGreaterThan(1024)
  })
})
