import { describe, expect, it, vi } from 'vitest'
import { native } from '@/test/native-fake'
import { fake, useFakeBackend } from '@/test/fake-backend-hooks'
import { downloadsState } from '@/test/fake-backend/routes/downloads.mjs'
import { createAppRouter } from '@/shell/router'
import { onUnauthorized } from '@/shell/frame'
import { UiEvents } from '@/shell/uiBus'
import { createMemoryHistory } from 'vue-router'
import { backend } from '@/shell/api'
import { backendPathWithToken, exportFileName, formatSize, saveExport, type ExportResult } from './files'
import { createPinia, setActivePinia } from 'pinia'
import { mountAppAt, usePageCases } from '@/test/mount-app'

vi.mock('@/shell/native', () => import('@/test/native-fake'))

useFakeBackend({ users: [{ username: 'u', password: 'p' }] })

// download_file as the shell does it: GET with the bearer token, the bytes written to dest.
function realisticDownload(written: Map<string, string>): void {
  native.commands.stat_file = async () => {
    throw 'not found'
  }
  native.commands.download_file = async (args) => {
    const headers: Record<string, string> = args.token ? { Authorization: `Bearer ${args.token}` } : {}
    const res = await (await import('@/test/native-fake')).fetch(String(args.url), { headers })
    if (!res.ok) throw `下载失败：HTTP ${res.status}`
    written.set(String(args.dest), await res.text())
    return 1
  }
}

describe('download page files', () => {
  it.each([
    [{ filename: 'a.mp4', title: 't' }, 'a.mp4'],
    [{ title: '春游/vlog: 第1集' }, '春游_vlog_ 第1集.mp4'],
    [{}, 'video.mp4'],
    [{ filename: 'x*y?"<>|.mp4' }, 'x_y_____.mp4'],
  ])('name of %j', (result, name) => {
    expect(exportFileName(result)).toBe(name)
  })

  it.each([
    ['/api/export/files/1', 'tok en', '/api/export/files/1?token=tok+en'],
    ['/api/export/files/1?fmt=mp4', 't&x=1', '/api/export/files/1?fmt=mp4&token=t%26x%3D1'],
  ])('%s with token %j', (path, token, want) => {
    expect(backendPathWithToken(path, token)).toBe(want)
  })

  it.each(['//evil.example/x', 'https://evil.example/x', 'files/1', '/\\evil.example/x', ''])('%j cannot name another host', (path) => {
    expect(() => backendPathWithToken(path, 't')).toThrow('文件地址无效')
  })

  it('saves with the token into the video subfolder; on failure from the archive without any token, under the same name', async () => {
    const token = fake.issueToken('u')
    localStorage.setItem('vt_token', token)
    const written = new Map<string, string>()
    realisticDownload(written)
    const result = await backend.post<ExportResult>('/api/export/douyin', { url: 'https://v.douyin.com/abc/' })

    await expect(saveExport(result)).resolves.toBe('/home/u/Downloads/video/douyin-1.mp4')
    const first = fake.requests.filter((r) => r.path === '/api/export/files/1')
    expect(first[0].query).toEqual({ fmt: 'mp4', token })
    expect(first[0].headers.authorization).toBe(`Bearer ${token}`)

    downloadsState(fake.state).fileFails = true
    written.clear()
    await expect(saveExport(result)).resolves.toBe('/home/u/Downloads/video/douyin-1.mp4')
    const archive = fake.requests.filter((r) => r.path === '/archive/1.mp4')
    expect(archive).toHaveLength(1)
    expect(archive[0].headers.authorization).toBeUndefined()
    expect(archive[0].search).toBe('')
    expect([...written.values()]).toEqual(['FAKE-MP4-BYTES'])

    await expect(saveExport({ ...result, archived_url: undefined })).rejects.toBe('下载失败：HTTP 502')
  })

  it('an export whose title is cut inside an emoji is saved under the title without the half', async () => {
    localStorage.setItem('vt_token', fake.issueToken('u'))
    const written = new Map<string, string>()
    realisticDownload(written)
    downloadsState(fake.state).result = { title: '春日露营\ud83d', filename: undefined }
    const result = await backend.post<ExportResult>('/api/export/douyin', { url: 'https://v.douyin.com/abc/' })
    expect(result.title).toBe('春日露营\ud83d')
    await expect(saveExport(result)).resolves.toBe('/home/u/Downloads/video/春日露营.mp4')
    expect([...written.keys()]).toEqual(['/home/u/Downloads/video/春日露营.mp4'])
  })

  it('a 401 answer logs out and the frame goes to /login', async () => {
    localStorage.setItem('vt_token', 'stale')
    const router = createAppRouter(createMemoryHistory())
    localStorage.setItem('vt_token', fake.issueToken('u'))
    await router.push('/download')
    localStorage.setItem('vt_token', 'stale')
    const leave = () => onUnauthorized(router)
    window.addEventListener(UiEvents.unauthorized, leave)
    await expect(backend.post('/api/export/douyin', { url: 'https://v.douyin.com/abc/' })).rejects.toMatchObject({ status: 401 })
    window.removeEventListener(UiEvents.unauthorized, leave)
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/login'))
    expect(localStorage.getItem('vt_token')).toBeNull()
  })
})

describe('download page', () => {
  usePageCases()

  it('a platform list that cannot be loaded says so with a retry, instead of no buttons and a dead "解析"', async () => {
    localStorage.setItem('vt_token', fake.issueToken('u'))
    fake.queue('GET', '/api/tools', { drop: true })
    const pinia = createPinia()
    setActivePinia(pinia)
    const { wrapper } = await mountAppAt('/download', pinia, '.dl-page')
    const failure = await vi.waitFor(() => {
      const found = wrapper.find('.dl-page [data-role="load-failure"]')
      expect(found.exists()).toBe(true)
      return found
    })
    expect(failure.text()).toContain('平台列表加载失败')
    expect(failure.find('.el-result__subtitle').text()).toMatch(/^无法连接后端（.+）：.+/)
    expect(wrapper.findAll('[data-tool]')).toHaveLength(0)

    await failure.find('[data-action="retry"]').trigger('click')
    await vi.waitFor(() => expect(wrapper.findAll('.dl-page [data-tool]').length).toBeGreaterThan(0))
    expect(wrapper.find('.dl-page [data-role="load-failure"]').exists()).toBe(false)
    expect(wrapper.find('.dl-page [data-tool].is-active').exists()).toBe(true)
  })
})

describe('file sizes', () => {
  it.each([
    [500, '0 KB'],
    [1536, '2 KB'],
    [1024 * 1023, '1023 KB'],
    [1024 * 1024, '1.0 MB'],
    [1024 * 1024 * 2.56, '2.6 MB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text)
  })
})
