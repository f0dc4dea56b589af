// @vitest-environment node
import { spawn, type ChildProcess } from 'node:child_process'
import { once } from 'node:events'
import { fileURLToPath } from 'node:url'
import { afterAll, describe, expect, it } from 'vitest'

const script = fileURLToPath(new URL('./server.mjs', import.meta.url))
let child: ChildProcess | undefined

afterAll(() => {
  child?.kill('SIGTERM')
})

async function startStandalone(args: string[]): Promise<string> {
  child = spawn(process.execPath, [script, ...args], { stdio: ['ignore', 'pipe', 'inherit'] })
  const [chunk] = (await once(child.stdout!, 'data')) as [Buffer]
  const port = chunk.toString().split('\n')[0].trim()
  expect(port).toMatch(/^\d+$/)
  return `http://127.0.0.1:${port}`
}

const post = (url: string, body: unknown, headers: Record<string, string> = {}) =>
  fetch(url, { method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body: JSON.stringify(body) })

describe('standalone fake backend', () => {
  it('prints its port, logs in the seeded user and is scriptable over its control endpoints', async () => {
    const base = await startStandalone(['--port', '0', '--user', 'alice:s3:cret'])
    expect((await fetch(base + '/health')).status).toBe(200)

    const login = await post(base + '/api/login', { username: 'alice', password: 's3:cret', channel: 'desktop' })
    const { token } = (await login.json()) as { token: string }
    const me = await fetch(base + '/api/me', { headers: { authorization: `Bearer ${token}` } })
    expect(await me.json()).toMatchObject({ username: 'alice' })

    await post(base + '/__fake/revoke-tokens', {})
    const stale = await fetch(base + '/api/me', { headers: { authorization: `Bearer ${token}` } })
    expect(stale.status).toBe(401)

    await post(base + '/__fake/queue', { method: 'GET', path: '/api/config', answer: { status: 418, json: { detail: 'x' } } })
    expect((await fetch(base + '/api/config')).status).toBe(418)
    expect((await fetch(base + '/api/config')).status).toBe(200)

    const log = (await (await fetch(base + '/__fake/requests')).json()) as { path: string }[]
    expect(log.map((r) => r.path)).toEqual(['/health', '/api/login', '/api/me', '/api/me', '/api/config', '/api/config'])

    child!.kill('SIGTERM')
    const [code] = await once(child!, 'exit')
    expect(code).toBe(0)
  })
})
