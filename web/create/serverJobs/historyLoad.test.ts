// The job history of each server-job page when its load fails: the page says so, with a retry.
import { describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import { mountAppAt, usePageCases } from '@/test/mount-app'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

useFakeBackend({ users: [{ username: 'u', password: 'p' }] })
usePageCases()

describe('server-job histories that cannot be loaded', () => {
  it.each([
    ['/upscale', '/api/video-upscale/jobs', '超清记录加载失败'],
    ['/video-watermark', '/api/video-watermark/jobs', '最近任务加载失败'],
    ['/media-tools', '/api/video-watermark/jobs', '最近任务加载失败'],
  ])('%s: an unreachable backend shows the failure with a retry that loads the list', async (route, jobs, title) => {
    localStorage.setItem('vt_token', fake.issueToken('u'))
    localStorage.setItem('vt_key_mode', 'official')
    fake.queue('GET', jobs, { drop: true })
    const pinia = createPinia()
    setActivePinia(pinia)
    const { wrapper } = await mountAppAt(route, pinia, '.sj-page')
    const failure = await vi.waitFor(() => {
      const found = wrapper.find('.sj-page [data-role="load-failure"]')
      expect(found.exists()).toBe(true)
      return found
    })
    expect(failure.text()).toContain(title)
    expect(failure.find('.el-result__subtitle').text()).toMatch(/^无法连接后端（.+）：.+/)

    await failure.find('[data-action="retry"]').trigger('click')
    await vi.waitFor(() => expect(fake.requestsTo('GET', jobs)).toHaveLength(2))
    await vi.waitFor(() => expect(wrapper.find('.sj-page [data-role="load-failure"]').exists()).toBe(false))
  })
})
