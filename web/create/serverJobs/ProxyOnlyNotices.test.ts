import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import ProxyOnlyNotices from './ProxyOnlyNotices.vue'
import type { MediaLimits } from './jobFlow'

const limits = (over: Partial<MediaLimits>): MediaLimits => ({
  loaded: true,
  enabled: true,
  reason: '',
  admin_detail: '',
  max_mb: 500,
  max_minutes: 10,
  toolbox: [],
  ...over,
})

describe('proxy-only notices', () => {
  it.each([
    ['limits not loaded yet', { loaded: false, enabled: false }, null],
    ['service on', {}, null],
    ['off without a reason', { enabled: false }, ['视频工具箱暂不可用', '服务暂时不可用，请稍后再试或联系客服']],
    [
      'off with reason and detail',
      { enabled: false, reason: '维护中', admin_detail: 'quota exhausted' },
      ['视频工具箱暂不可用', '维护中', 'quota exhausted'],
    ],
  ] as const)('%s', (_, over, unavailable) => {
    const w = mount(ProxyOnlyNotices, { props: { name: '视频工具箱', limits: limits(over) } })
    const off = w.find('.sj-unavailable')
    if (unavailable === null) expect(off.exists()).toBe(false)
    else for (const text of unavailable) expect(off.text()).toContain(text)
    expect(w.text()).toContain('本功能仅平台代理模式')
    expect(w.text()).toContain('你自己的 Key 不参与这里的处理')
  })
})
