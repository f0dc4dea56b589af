import { describe, expect, test } from 'vitest'
import { buildShots, buildSrt, parseScriptReply, scriptUserMessage, shotPrompt, srtTime } from './script'

// A reply in the fixed format, with the small liberties models take (CRLF, blanks, full-width
// separators, a script running over two lines).
const FULL_REPLY = [
  '总时长：28秒',
  '',
  '全文脚本：  还在为早餐发愁？',
  '这款榨汁杯一键搞定。',
  '分句列表：',
  '1. 还在为早餐发愁？ | 预估时长：3秒',
  '2、这款榨汁杯无线充电 ｜ 预估时长 4.5秒',
  '3) 一键清洗不留味 | 预估时长：4秒',
  '4. 颜值高还便携',
  '5. 上班族闭眼入 | 预估时长：约3秒',
  '分片建议（单片段最大15秒）：',
  '片段1：合并第1-2句 | 总时长：7.5秒',
  '片段2：合并第 3 至 5 句 ｜ 总时长：12秒',
  '片段3：第9句',
  '片段4：合并第4句 | 总时长：2秒',
  '这一行不在格式里',
].join('\r\n')

describe('parseScriptReply', () => {
  test('a full reply: total, script lines, timed and untimed sentences, segments', () => {
    const p = parseScriptReply(FULL_REPLY)
    expect(p.totalSeconds).toBe(28)
    expect(p.fullScript).toBe('还在为早餐发愁？\n这款榨汁杯一键搞定。')
    expect(p.sentences).toEqual([
      { index: 1, text: '还在为早餐发愁？', seconds: 3 },
      { index: 2, text: '这款榨汁杯无线充电', seconds: 4.5 },
      { index: 3, text: '一键清洗不留味', seconds: 4 },
      { index: 4, text: '颜值高还便携', seconds: 0 },
      { index: 5, text: '上班族闭眼入', seconds: 3 },
    ])
    expect(p.segments).toEqual([
      { index: 1, range: '合并第1-2句', seconds: 7.5, label: '合并第1-2句 | 总时长：7.5秒' },
      { index: 2, range: '合并第 3 至 5 句', seconds: 12, label: '合并第 3 至 5 句 ｜ 总时长：12秒' },
      { index: 3, range: '第9句', seconds: 0, label: '第9句' },
      { index: 4, range: '合并第4句', seconds: 2, label: '合并第4句 | 总时长：2秒' },
    ])
    expect(p.raw).toBe(FULL_REPLY)
  })

  test.each([
    {
      name: 'no script section: the sentences joined, total their sum',
      reply: '分句列表\n1. 第一句。| 预估时长：2秒\n2. 第二句。| 预估时长：3秒',
      full: '第一句。第二句。',
      total: 5,
      shots: [
        ['第一句。', 2],
        ['第二句。', 3],
      ],
    },
    {
      name: 'no section at all: the whole reply, one shot of 5 seconds',
      reply: '  随便写的一段话\n没有格式  ',
      full: '  随便写的一段话\n没有格式  ',
      total: 0,
      shots: [['  随便写的一段话\n没有格式  ', 5]],
    },
    {
      name: 'a total without "秒" counts as 0 and falls back to the sentences',
      reply: '总时长：三十\n分句列表：\n1. 甲 | 预估时长：4秒',
      full: '甲',
      total: 4,
      shots: [['甲', 4]],
    },
    {
      name: 'only a script: one shot with the stated total',
      reply: '总时长：20秒\n全文脚本：只有全文',
      full: '只有全文',
      total: 20,
      shots: [['只有全文', 20]],
    },
  ])('$name', ({ reply, full, total, shots }) => {
    const p = parseScriptReply(reply)
    expect(p.fullScript).toBe(full)
    expect(p.totalSeconds).toBe(total)
    expect(buildShots(p).map((s) => [s.text, s.seconds])).toEqual(shots)
  })
})

describe('buildShots', () => {
  test('segments take the sentences of their range, a single sentence, or their label', () => {
    const shots = buildShots(parseScriptReply(FULL_REPLY))
    expect(shots.map((s) => [s.index, s.text, s.seconds])).toEqual([
      [1, '还在为早餐发愁？这款榨汁杯无线充电', 7.5],
      [2, '一键清洗不留味颜值高还便携上班族闭眼入', 12],
      // sentence 9 does not exist
      [3, '第9句', 0],
      [4, '颜值高还便携', 2],
    ])
    for (const s of shots) {
      expect(s).toMatchObject({ clipUrl: '', clipLocal: '', status: 'idle', error: '', prompt: shotPrompt(s.text) })
    }
  })

  test('a range of sentences that do not exist gives the label', () => {
    const p = parseScriptReply('分句列表：\n1. 甲 | 预估时长：2秒\n分片建议：\n片段1：合并第7~8句 | 总时长：6秒')
    expect(buildShots(p).map((s) => s.text)).toEqual(['合并第7~8句 | 总时长：6秒'])
  })
})

test('shotPrompt cuts the trimmed text at 40 characters, whole characters only', () => {
  expect(shotPrompt('   ')).toBe('高质量竖屏短视频画面，明亮，商业质感，镜头缓慢推进，无文字')
  const text = '𠀀'.repeat(39) + '好多余'
  expect(shotPrompt(`  ${text}  `)).toBe(`围绕「${'𠀀'.repeat(39)}好」的高质量竖屏短视频画面，真实场景，明亮，商业质感，镜头缓慢推进，无文字`)
})

test('the user message carries the trimmed topic and the duration hint', () => {
  expect(scriptUserMessage('  榨汁杯 \n', '30-60秒')).toBe('榨汁杯\n\n目标时长：30-60秒，据此生成口播文案。')
})

describe('buildSrt', () => {
  test('sentences of 0 seconds last 2 seconds each', () => {
    const srt = buildSrt([
      { index: 1, text: '一', seconds: 0 },
      { index: 2, text: '二', seconds: 0 },
      { index: 3, text: '三', seconds: 0 },
    ])
    expect(srt).toBe(
      '1\n00:00:00,000 --> 00:00:02,000\n一\n\n' +
        '2\n00:00:02,000 --> 00:00:04,000\n二\n\n' +
        '3\n00:00:04,000 --> 00:00:06,000\n三\n',
    )
  })

  test('empty texts are skipped, odd lengths fall back to 2, times round to the millisecond', () => {
    const srt = buildSrt([
      { index: 1, text: '  ', seconds: 5 },
      { index: 2, text: '甲', seconds: 1.0004 },
      { index: 3, text: '乙', seconds: Number.NaN },
      { index: 4, text: '丙', seconds: 0.0006 },
      { index: 5, text: '丁\n戊', seconds: 3600 },
    ])
    expect(srt.split('\n').filter((l) => l.includes('-->'))).toEqual([
      '00:00:00,000 --> 00:00:01,000',
      '00:00:01,000 --> 00:00:03,000',
      '00:00:03,000 --> 00:00:03,001',
      '00:00:03,001 --> 01:00:03,001',
    ])
    expect(srt.split('\n').map((l, i) => [i, l]).filter(([i]) => (i as number) % 4 === 0).map(([, l]) => l)).toEqual(['1', '2', '3', '4'])
    // A line break inside a sentence stays inside its cue.
    expect(srt).toContain('\n丁 戊\n')
  })

  test('no kept sentence gives no subtitle', () => {
    expect(buildSrt([])).toBe('')
    expect(buildSrt([{ index: 1, text: '', seconds: 3 }])).toBe('')
  })

  test.each([
    [0, '00:00:00,000'],
    [-3, '00:00:00,000'],
    [1.2345, '00:00:01,235'],
    [59.9996, '00:01:00,000'],
    [3723.5, '01:02:03,500'],
  ])('srtTime(%s) = %s', (secs, text) => {
    expect(srtTime(secs)).toBe(text)
  })
})
