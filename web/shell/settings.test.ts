import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import * as s from '@/shell/settings'

const PROD = s.productionApiBase()

beforeEach(() => localStorage.clear())
afterEach(() => vi.unstubAllEnvs())

describe('backend base', () => {
  it.each([
    ['http://a b .example/ api///', 'http://ab.example/api'],
    ['\thttp://127.0.0.1:8000/\n', 'http://127.0.0.1:8000'],
    ['  / //  ', PROD],
    ['', PROD],
  ])('stored %j reads as %j', (stored, expected) => {
    localStorage.setItem('vt_api_base', stored)
    expect(s.getApiBase()).toBe(expected)
  })

  it('absent key reads as the production base, which is an https address', () => {
    expect(s.getApiBase()).toBe(PROD)
    expect(PROD).toMatch(/^https:\/\/[^/\s]+$/)
  })

  it('setApiBase stores the normalised text and never removes the key', () => {
    s.setApiBase(' http://localhost:8000// ')
    expect(localStorage.getItem('vt_api_base')).toBe('http://localhost:8000')
    s.setApiBase('')
    expect(localStorage.getItem('vt_api_base')).toBe(PROD)
  })

  it('environments are dev then prod, prod being the default base', () => {
    expect(s.backendEnvironments.map((e) => [e.id, e.label])).toEqual([
      ['dev', '开发环境'],
      ['prod', '正式环境'],
    ])
    expect(s.backendEnvironments[0].base).toBe('http://localhost:8000')
    expect(s.backendEnvironments[1].base).toBe(PROD)
    expect(s.versionCode).toBe(138)
  })

  it('a build may override the production base', () => {
    vi.stubEnv('VITE_API_BASE_PROD', 'https://backend.test.example/ ')
    expect(s.productionApiBase()).toBe('https://backend.test.example')
    expect(s.getApiBase()).toBe('https://backend.test.example')
  })
})

describe('plain text settings', () => {
  it.each([
    ['token', s.getToken, s.setToken, 'vt_token'],
    ['download folder', s.getDownloadDir, s.setDownloadDir, 'vt_download_dir'],
    ['companion download folder', s.getCompanionDownloadDir, s.setCompanionDownloadDir, 'vt_dl_download_dir'],
    ['ffmpeg path', s.getFfmpegPath, s.setFfmpegPath, 'vt_ffmpeg_path'],
  ] as const)('%s: stored unchanged, empty removes the key', (_n, get, set, key) => {
    expect(get()).toBe('')
    set('  /x y/ ')
    expect(localStorage.getItem(key)).toBe('  /x y/ ')
    expect(get()).toBe('  /x y/ ')
    set('')
    expect(localStorage.getItem(key)).toBeNull()
    expect(get()).toBe('')
  })

  it('read-only settings read their keys', () => {
    expect(s.getMediaRootOverride()).toBe('')
    expect(s.getCompanionProgramPath()).toBe('')
    localStorage.setItem('vt_media_root', '/m')
    localStorage.setItem('vt_dl_sidecar', '/bin/kst')
    expect(s.getMediaRootOverride()).toBe('/m')
    expect(s.getCompanionProgramPath()).toBe('/bin/kst')
  })

  it('companion address: default, normalised, and blank falls back to the companion default', () => {
    expect(s.getCompanionUrl()).toBe('http://127.0.0.1:5200')
    localStorage.setItem('vt_dl_backend_url', ' http://127.0.0.1:6000// ')
    expect(s.getCompanionUrl()).toBe('http://127.0.0.1:6000')
    localStorage.setItem('vt_dl_backend_url', '   ')
    expect(s.getCompanionUrl()).toBe('http://127.0.0.1:5200')
  })
})

describe('per-provider model maps', () => {
  it.each([
    [s.getLlmModels, s.setLlmModel, 'vt_llm_model'],
    [s.getAsrCloudModels, s.setAsrCloudModel, 'vt_asr_cloud_model'],
    [s.getVideoCustomModels, s.setVideoCustomModel, 'vt_video_custom_model'],
  ] as const)('%#: unreadable text reads as {}, a write keeps other providers', (get, set, key) => {
    expect(get()).toEqual({})
    localStorage.setItem(key, '{not json')
    expect(get()).toEqual({})
    set('qwen', 'm1')
    expect(JSON.parse(localStorage.getItem(key)!)).toEqual({ qwen: 'm1' })
    set('other', 'm2')
    set('qwen', 'm3')
    expect(get()).toEqual({ qwen: 'm3', other: 'm2' })
    localStorage.setItem(key, '[1,2]')
    expect(get()).toEqual({})
  })
})

describe('backend-address section switch', () => {
  it.each([
    [undefined, false],
    ['0', false],
    ['1', true],
    ['true', true],
  ])('VITE_SHOW_BACKEND_SECTION=%j -> %j', (value, expected) => {
    if (value !== undefined) vi.stubEnv('VITE_SHOW_BACKEND_SECTION', value)
    expect(s.backendSectionEnabled()).toBe(expected)
  })
})
