// The sidebar's account area while the backend is out of reach and the user still holds a token.
import { describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import { mountAppAt, usePageCases } from '@/test/mount-app'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

const USER = { username: 'maker', password: 'pw-123456' }
useFakeBackend({ users: [USER] })
usePageCases()

const nameShown = () => document.querySelector('.app-shell__user .app-shell__user-name')?.textContent?.trim()

describe('account area', () => {
  it('says the connection failed (not "未登录") while the account cannot be reached, and refreshing brings the user back', async () => {
    localStorage.setItem('vt_token', fake.issueToken(USER.username))
    fake.queue('GET', '/api/me', { drop: true })
    setActivePinia(createPinia())
    await mountAppAt('/home', createPinia(), '.app-shell')
    await vi.waitFor(() => expect(nameShown()).toBe('连接失败'))
    const button = document.querySelector<HTMLElement>('.app-shell__user')!
    expect(button.title).toMatch(/^无法连接后端（.+）：.+/)

    button.click()
    await flushPromises()
    document.querySelector<HTMLElement>('[data-menu-item="refresh"]')!.click()
    await vi.waitFor(() => expect(nameShown()).toBe(USER.username))
    expect(button.title).toBe('')
  })
})
