import { describe, expect, test } from 'vitest'
import {
  buildSystemPrompt,
  buildUserPrompt,
  isIgnoredInSelection,
  parseCopyReply,
  platformOf,
  splitTags,
  summariseSelection,
  type PickedFile,
} from './publishLogic'
import { lastComponent } from '@/shell/fileName'

const picked = (...names: string[]): PickedFile[] => names.map((name) => ({ path: `/m/${name}`, name }))

describe('selection mode, tag and warnings', () => {
  const xhs = platformOf('xiaohongshu')
  const dy = platformOf('douyin')
  const many = (n: number) => picked(...Array.from({ length: n }, (_, i) => `p${i + 1}.jpg`))

  test.each([
    {
      what: 'two images and a video: image post, the video ignored',
      files: picked('a.jpg', 'clip.mp4', 'b.PNG'),
      platform: xhs,
      tag: '图文 · 2 张',
      warnings: ['本次按图文发布，列表里的 1 个视频会被忽略（一篇笔记不能图片视频混发）'],
    },
    {
      what: 'three videos: video mode naming the first listed file',
      files: picked('first.mov', 'b.mp4', 'c.MKV'),
      platform: xhs,
      tag: '视频',
      warnings: ['一篇只能发 1 个视频，将只上传第 1 个：first.mov'],
    },
    {
      what: 'exactly two videos: video mode naming the first listed file',
      files: picked('one.m4v', 'two.AVI'),
      platform: dy,
      tag: '视频',
      warnings: ['一篇只能发 1 个视频，将只上传第 1 个：one.m4v'],
    },
    { what: 'one video', files: picked('a.webm'), platform: dy, tag: '视频', warnings: [] },
    { what: '20 images on Douyin', files: many(20), platform: dy, tag: '图文 · 20 张', warnings: [] },
    { what: '35 images on Douyin, its maximum', files: many(35), platform: dy, tag: '图文 · 35 张', warnings: [] },
    {
      what: '36 images on Douyin',
      files: many(36),
      platform: dy,
      tag: '图文 · 36 张',
      warnings: ['抖音一篇最多 35 张图，超出的 1 张会被略过'],
    },
    { what: '18 images on Xiaohongshu, its maximum', files: many(18), platform: xhs, tag: '图文 · 18 张', warnings: [] },
    {
      what: '20 images on Xiaohongshu',
      files: many(20),
      platform: xhs,
      tag: '图文 · 20 张',
      warnings: ['小红书一篇最多 18 张图，超出的 2 张会被略过'],
    },
    { what: 'nothing chosen', files: [], platform: xhs, tag: '图文 · 0 张', warnings: [] },
    // A file of neither class keeps the selection an image post with no images.
    { what: 'only a gif', files: picked('x.gif'), platform: xhs, tag: '图文 · 0 张', warnings: [] },
  ])('$what', ({ files, platform, tag, warnings }) => {
    const s = summariseSelection(files, platform)
    expect(s.tag).toBe(tag)
    expect(s.warnings).toEqual(warnings)
  })

  test('in an image post every non-image entry is faded; in video mode none is', () => {
    const files = picked('a.jpg', 'clip.mp4', 'notes.txt')
    const s = summariseSelection(files, xhs)
    expect(files.map((f) => isIgnoredInSelection(f, s.videoMode))).toEqual([false, true, true])
    const videos = picked('a.mp4', 'b.mp4')
    const v = summariseSelection(videos, xhs)
    expect(videos.map((f) => isIgnoredInSelection(f, v.videoMode))).toEqual([false, false])
  })

  test('a file is named by its last path segment, backslashes counting as slashes', () => {
    expect(lastComponent('C:\\clips\\day 1\\a.mp4')).toBe('a.mp4')
    expect(lastComponent('/home/u/b.jpg')).toBe('b.jpg')
  })
})

test.each([
  ['#好物 ,变美  露营', ['好物', '变美', '露营']],
  ['a，b,,c\t#d##e', ['a', 'b', 'c', 'd', 'e']],
  ['  ', []],
  ['好物、分享', ['好物、分享']], // the enumeration comma does not split typed tags
])('tags typed as %j', (typed, tags) => {
  expect(splitTags(typed)).toEqual(tags)
})

describe('reply parser', () => {
  test.each([
    {
      what: 'the three marked sections',
      reply: '【标题】周末露营带了个折叠椅\r\n【正文】\r\n第一段\r\n\r\n第二段\r\n【话题】露营,折叠椅，好物分享、户外',
      title: '周末露营带了个折叠椅',
      body: '第一段\n\n第二段',
      tags: ['露营', '折叠椅', '好物分享', '户外'],
    },
    {
      what: 'markers in another order: the body runs on to the topics marker or the end',
      reply: '【话题】#a #b\n【正文】正文\n【标题】「引号标题」',
      title: '引号标题',
      body: '正文\n【标题】「引号标题」',
      tags: ['a', 'b'],
    },
    {
      what: 'no markers: first line is the title without leading #',
      reply: '## 周末露营\n\n第一行\n第二行\n#露营 #折叠椅',
      title: '周末露营',
      body: '第一行\n第二行',
      tags: ['露营', '折叠椅'],
    },
    {
      what: 'a title of 25 characters is cut to 20',
      reply: '【标题】一二三四五六七八九十一二三四五六七八九十一二三四五\n【正文】x',
      title: '一二三四五六七八九十一二三四五六七八九十',
      body: 'x',
      tags: [],
    },
    {
      what: 'ten topics keep eight',
      reply: '【标题】t\n【正文】b\n【话题】1,2,3,4,5,6,7,8,9,10',
      title: 't',
      body: 'b',
      tags: ['1', '2', '3', '4', '5', '6', '7', '8'],
    },
    {
      what: 'no topics section: hashtags anywhere, each at most 12 characters',
      reply: '【标题】t\n【正文】正文 #一二三四五六七八九十一二三四 中间\n末尾 #x，#  #y',
      title: 't',
      body: '正文 #一二三四五六七八九十一二三四 中间\n末尾',
      tags: ['一二三四五六七八九十一二', 'x', 'y'],
    },
    {
      what: 'a trailing run of hashtags after line breaks leaves the body',
      reply: '【标题】t\n【正文】正文\n\n#a #b\t#c\n【话题】',
      title: 't',
      body: '正文',
      tags: ['a', 'b', 'c'],
    },
    { what: 'an empty reply', reply: ' \r\n ', title: '', body: '', tags: [] },
    {
      what: 'quotes removed once at each end',
      reply: '【标题】"\'标题\'"\n【正文】b',
      title: "'标题'",
      body: 'b',
      tags: [],
    },
  ])('$what', ({ reply, title, body, tags }) => {
    expect(parseCopyReply(reply)).toEqual({ title, body, tags })
  })
})

describe('prompts', () => {
  test('the system prompt follows platform and style', () => {
    const xhs = buildSystemPrompt('xiaohongshu', 'ceping').split('\n')
    expect(xhs).toHaveLength(34)
    expect(xhs[2]).toBe('平台是小红书：第一人称，像跟闺蜜/朋友讲话，可以有点小情绪和碎碎念；正文可分段，允许少量口头语。')
    expect(xhs[3]).toBe('这条的风格：测评对比——摆事实讲优缺点，缺点也要说。')
    expect(xhs[24]).toBe('正文 120-300 字，分 2-4 段，段与段之间空一行。')
    expect(xhs[33]).toBe('【话题】词1,词2,词3')
    expect([xhs[1], xhs[4], xhs[9], xhs[16], xhs[21], xhs[26], xhs[31]]).toEqual(['', '', '', '', '', '', ''])

    const dy = buildSystemPrompt('douyin', 'unknown').split('\n')
    expect(dy).toHaveLength(34)
    expect(dy[2]).toMatch(/^平台是抖音/)
    expect(dy[3]).toBe('')
    expect(dy[24]).toBe('正文 80-200 字，分 2-4 段，段与段之间空一行。')
  })

  test.each([
    {
      what: 'nothing given',
      input: { brief: ' ', title: '', body: '', tags: [], fileNames: [] },
      prompt: '帮我写一条笔记。',
    },
    {
      what: 'every line',
      input: { brief: ' 露营 ', title: ' 标题 ', body: ' 正文 ', tags: ['a', 'b'], fileNames: ['1.jpg', '2.jpg'] },
      prompt: [
        '我想说的：露营',
        '我已经写的标题（可改）：标题',
        '我已经写的正文（可改）：正文',
        '我想带的话题：a、b',
        '这次要发的素材共 2 个，文件名：1.jpg、2.jpg（文件名只是参考，看不出内容就忽略，别把文件名写进文案）',
      ].join('\n'),
    },
    {
      what: 'eight files, all named',
      input: { brief: '', title: 't', body: '', tags: [], fileNames: Array.from({ length: 8 }, (_, i) => `${i + 1}.jpg`) },
      prompt:
        '我已经写的标题（可改）：t\n这次要发的素材共 8 个，文件名：1.jpg、2.jpg、3.jpg、4.jpg、5.jpg、6.jpg、7.jpg、8.jpg（文件名只是参考，看不出内容就忽略，别把文件名写进文案）',
    },
    {
      what: 'more than eight files',
      input: { brief: '', title: 't', body: '', tags: [], fileNames: Array.from({ length: 9 }, (_, i) => `${i + 1}.jpg`) },
      prompt:
        '我已经写的标题（可改）：t\n这次要发的素材共 9 个，文件名：1.jpg、2.jpg、3.jpg、4.jpg、5.jpg、6.jpg、7.jpg、8.jpg 等（文件名只是参考，看不出内容就忽略，别把文件名写进文案）',
    },
  ])('user prompt: $what', ({ input, prompt }) => {
    expect(buildUserPrompt(input)).toBe(prompt)
  })
})
