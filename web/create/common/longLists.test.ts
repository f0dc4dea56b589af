// Lists of the backend far longer than a page: every page shows at most the page it asked for (or
// the most entries it shows of a list it cannot page), however long the answer.
import 'fake-indexeddb/auto'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import { mountAppAt, usePageCases } from '@/test/mount-app'
import { installHostileSizes } from '@/test/fake-backend/hostile.mjs'
import { setKeyMode } from '@/create/keys/keyMode'
import { SHOWN_LIST_CAP } from './outside'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

const USER = { username: 'long-lists', password: 'pw' }

useFakeBackend({ users: [USER] })
usePageCases()
beforeEach(() => {
  localStorage.setItem('vt_token', fake.issueToken(USER.username))
  setKeyMode('official')
  installHostileSizes(fake)
})

// route, an element of the page, one entry of the list, the first entry's text, the most entries shown
const PAGES: [string, string, string, string, number][] = [
  ['/hotspot', '.hs-page', '.hs-card', '专题1', 12],
  ['/hotspot/topic/1', '.hs-page', '.hs-content-table tbody tr', '内容1', 20],
  ['/workbench', '.wb', '[data-item]', '素材1', 12],
  ['/upscale', '.upscale', '[data-job]', '文件1', 8],
  ['/video-watermark', '.watermark', '.sj-row', '文件1', 8],
  ['/ad-studio', '.ads', '.ads__tile', '模板1', SHOWN_LIST_CAP],
  ['/download', '.dl-page', '.dl-page__tool', '平台1', SHOWN_LIST_CAP],
  ['/home', '.home', '.home__tool', '平台1', SHOWN_LIST_CAP],
]

describe('a list answer of 50,000 entries', () => {
  it.each(PAGES)('%s shows its first entries and no more than a page', async (path, page, entry, first, most) => {
    const pinia = createPinia()
    setActivePinia(pinia)
    await mountAppAt(path, pinia, page)
    await vi.waitFor(() => expect(document.querySelector(entry)?.textContent).toContain(first), { timeout: 10000 })
    const shown = document.querySelectorAll(entry).length
    expect(shown).toBeGreaterThan(1)
    expect(shown).toBeLessThanOrEqual(most)
    // The entries shown are the list's head, in its order: entry n names the list's n-th (a reader
    // that kept a slice from elsewhere, or skipped some, shows others).
    const prefix = first.replace(/1$/, '')
    const misplaced = [...document.querySelectorAll(entry)]
      .map((e, i) => [i + 1, e.textContent ?? ''] as const)
      .filter(([n, text]) => !text.includes(`${prefix}${n}`))
    expect(misplaced).toEqual([])
  })
})
