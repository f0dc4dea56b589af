// @vitest-environment node
import { afterAll, beforeAll, expect, it } from 'vitest'
import { startFakeBackend, type FakeBackend } from '../server.mjs'
import { proxyConfig } from './proxy.mjs'

let fake: FakeBackend
let auth: Record<string, string>
beforeAll(async () => {
  fake = await startFakeBackend({ users: [{ username: 'u', password: 'p' }] })
  auth = { Authorization: `Bearer ${fake.issueToken('u')}`, 'content-type': 'application/json' }
})
afterAll(() => fake.close())

const call = async (method: string, path: string, body?: unknown) => {
  const res = await fetch(fake.url + path, { method, headers: auth, body: body === undefined ? undefined : JSON.stringify(body) })
  return { status: res.status, json: await res.json() }
}

it('proxy endpoints: status and quote follow the switches, jobs walk to a result, unknown jobs are 404', async () => {
  expect((await call('GET', '/api/proxy/status')).json.prices).toHaveProperty('wanx2.1-t2v-plus')
  proxyConfig(fake.state).keyConfigured = false
  expect((await call('POST', '/api/proxy/quote', { kind: 't2v', model: 'm' })).json).toMatchObject({ enabled: true, key_configured: false })

  const { json: submitted } = await call('POST', '/api/proxy/gen/submit', { kind: 't2i', model: 'm', parameters: { n: 2 } })
  const states = []
  for (let i = 0; i < 3; i++) states.push((await call('GET', `/api/proxy/gen/tasks/${submitted.task_id}`)).json)
  expect(states.map((s) => s.task_status)).toEqual(['PENDING', 'RUNNING', 'SUCCEEDED'])
  expect(states[2].image_urls).toHaveLength(2)
  expect((await call('GET', '/api/proxy/gen/tasks/nope')).status).toBe(404)
  expect((await fetch(fake.url + '/api/proxy/status')).status).toBe(401)
})
