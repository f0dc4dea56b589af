// /api/v1/hotspot/*: the hotspot workbench (topics, contents, metrics, extraction, analysis,
// rewrite tasks and their versions, spoken-news records). Every answer comes in the {code, data}
// envelope. A small fixed data set: two topics and three contents; tests add more through
// state.families.hotspot (familyState) or scripted answers.
import { detail, json } from '../respond.mjs'
import { familyState } from '../state.mjs'
import { pageOf } from '../../fake-http.mjs'

const ROOT = '/api/v1/hotspot'
const ok = (data) => json(200, { code: 0, data })

function seed() {
  const topics = [
    {
      id: 1, topic_name: '城市露营新玩法', topic_summary: '周末城市近郊露营热度上涨。', trend_stage: 'RISING',
      hot_score: 88.4, growth_1h: 1200, growth_6h: 15000, growth_24h: 42000, content_count: 2, platform_count: 2,
      last_active_at: '2026-12-17T08:00:00', platforms: [{ platform: 'DOUYIN', label: '抖音', count: 1 }, { platform: 'XHS', label: '小红书', count: 1 }],
    },
    {
      id: 2, topic_name: '冬季养生汤', topic_summary: '', trend_stage: 'SEED', hot_score: 40, growth_1h: 0, growth_6h: 20,
      growth_24h: 300, content_count: 1, platform_count: 1, last_active_at: '2026-12-17T07:00:00', platforms: [],
    },
  ]
  const contents = [
    {
      id: 11, title: '露营装备清单', platform: 'DOUYIN', platform_label: '抖音', author_name: '露营阿乐', published_at: '2026-12-16T20:00:00',
      trend_stage: 'EXPLODING', hot_score: 93.2, growth_1h: 5000, growth_6h: 20000, growth_24h: 60000, like_count: 123456,
      view_count: null, comment_count: 3400, collect_count: 9000, share_count: 1200, author_follower_count: 56000,
      content_type_label: '视频', description: '新手露营一次买齐。', hashtags: ['露营', '装备'], canonical_url: 'https://www.example.com/v/11',
      topic_ids: [1],
    },
    {
      id: 12, title: '城市公园露营攻略', platform: 'XHS', platform_label: '小红书', author_name: '小林', published_at: '2026-12-16T21:00:00',
      trend_stage: 'RISING', hot_score: 70, growth_1h: 800, like_count: 5600, topic_ids: [1],
    },
    { id: 13, title: '', platform: 'KS', platform_label: '快手', author_name: '', published_at: '2026-12-17T01:00:00', trend_stage: 'NORMAL', hot_score: 20, growth_1h: 0, like_count: 12, topic_ids: [2] },
  ]
  return { topics, contents, texts: new Map(), tasks: [], broadcasts: [], nextId: 1000 }
}

const hs = (state) => familyState(state, 'hotspot', seed)

const page = (items, query, defaultSize) => pageOf(items, query, 'pageSize', defaultSize)

function filtered(items, query) {
  const platform = query.get('platform') ?? ''
  const keyword = query.get('keyword') ?? ''
  const stage = query.get('trendStage') ?? ''
  return items.filter(
    (i) =>
      (!platform || platform === 'ALL' || i.platform === platform || (i.platforms ?? []).some((p) => p.platform === platform)) &&
      (!keyword || String(i.title ?? i.topic_name ?? '').includes(keyword)) &&
      (!stage || i.trend_stage === stage),
  )
}

function idAfter(path, prefix) {
  const rest = path.slice(prefix.length).split('/')
  return { id: Number(decodeURIComponent(rest[0] ?? '')), tail: rest.slice(1).join('/') }
}

function contentDetail(s, c) {
  return {
    content: c,
    ai: c.id === 11 ? { summary: '装备清单类内容。', hook_text: '第一次露营别乱买', core_points: ['帐篷', '睡袋'], structure: { pattern: '清单式', beats: ['痛点', '清单', '总结'] }, rewrite_angles: ['预算版'], risk_flags: [] } : null,
    score_breakdown: c.id === 11 ? { bucket: '2026-12-17T08:00:00', growth_velocity_score: 90, engagement_score: 70, acceleration_score: 50, freshness_score: 80, cross_platform_score: 30 } : undefined,
    texts: s.texts.get(c.id) ?? [],
    topics: s.topics.filter((t) => (c.topic_ids ?? []).includes(t.id)).map((t) => ({ id: t.id, topic_name: t.topic_name, hot_score: t.hot_score })),
  }
}

function newResults(s, task, count) {
  const base = task.results.length
  return Array.from({ length: count }, (_, i) => ({
    id: ++s.nextId,
    version_no: base + i + 1,
    selected: false,
    title: `${task.source_title}·版本${base + i + 1}`,
    content: `【${task.source_title}】第 ${base + i + 1} 版口播稿：大家好，今天聊聊${task.source_title}。`,
    model_name: 'qwen-plus',
    created_at: '2026-12-17T08:30:00',
    structured_content: { angle: `角度 ${base + i + 1}`, outline: ['开场', '要点', '结尾'] },
  }))
}

function sourceTitle(s, type, id) {
  if (type === 'CONTENT') return s.contents.find((c) => c.id === id)?.title ?? ''
  return s.topics.find((t) => t.id === id)?.topic_name ?? ''
}

function handle({ state, req, body, path, query: q }) {
  const s = hs(state)
  const method = req.method.toUpperCase()
  const sub = path.slice(ROOT.length)

  if (method === 'GET' && sub === '/meta') {
    return ok({
      enabled: true,
      platforms: [{ value: 'DOUYIN', label: '抖音' }, { value: 'XHS', label: '小红书' }, { value: 'KS', label: '快手' }],
      trend_stages: [{ value: 'RISING', label: '上升' }, { value: 'EXPLODING', label: '爆发' }],
      topic_stages: [{ value: 'SEED', label: '萌芽' }, { value: 'RISING', label: '上升' }],
      rewrite_modes: [],
      target_formats: [],
      chat_model: 'qwen-plus',
    })
  }
  if (method === 'GET' && sub === '/topics') return ok(page(filtered(s.topics, q), q, 12))
  if (method === 'GET' && sub === '/contents') return ok(page(filtered(s.contents, q), q, 20))
  if (method === 'POST' && sub === '/contents/import') {
    const link = String(body?.url ?? '')
    const known = s.contents.find((c) => c.canonical_url === link)
    if (known) return ok({ created: false, content: { id: known.id } })
    const c = { id: ++s.nextId, title: '导入的内容', platform: 'DOUYIN', platform_label: '抖音', canonical_url: link, trend_stage: 'DISCOVERED', topic_ids: [] }
    s.contents.push(c)
    return ok({ created: true, content: { id: c.id } })
  }
  if (sub.startsWith('/topics/')) {
    const { id, tail } = idAfter(sub, '/topics/')
    const topic = s.topics.find((t) => t.id === id)
    if (!topic) return detail(404, '专题不存在')
    const mine = s.contents.filter((c) => (c.topic_ids ?? []).includes(id))
    if (method === 'GET' && tail === '') {
      return ok({
        topic,
        ai: id === 1 ? { background: '天气转暖。', rising_reason: '周末出行。', keywords: ['露营'], target_audience: ['年轻人'], emotion_tags: ['放松'], title_patterns: [], hook_patterns: [], content_structures: [], rewrite_angles: ['省钱'], recommended: { formats: ['口播'], duration_seconds: 45, publish_time: '周五晚' }, risk_flags: [] } : null,
        trend: [
          { bucket: '2026-12-17T06:00:00', hot_score: 60, content_count: 1 },
          { bucket: '2026-12-17T07:00:00', hot_score: 75, content_count: 2 },
          { bucket: '2026-12-17T08:00:00', hot_score: topic.hot_score, content_count: topic.content_count },
        ],
        platform_distribution: topic.platforms,
        top_contents: mine.map((c) => ({ platform: c.platform, hot_score: c.hot_score })),
        rising_contents: mine.filter((c) => c.growth_1h > 0).map((c) => ({ id: c.id, platform_label: c.platform_label, title: c.title, growth_1h: c.growth_1h })),
      })
    }
    if (method === 'GET' && tail === 'contents') return ok(page(filtered(mine, q), q, 20))
    if (method === 'POST' && tail === 'refresh-summary') {
      topic.topic_summary = `${topic.topic_name}：摘要已更新。`
      return ok({ ok: true })
    }
  }
  if (sub.startsWith('/contents/')) {
    const { id, tail } = idAfter(sub, '/contents/')
    const c = s.contents.find((x) => x.id === id)
    if (!c) return detail(404, '内容不存在')
    if (method === 'GET' && tail === '') return ok(contentDetail(s, c))
    if (method === 'GET' && tail === 'metrics') {
      const rows = [0, 1, 2].map((h) => ({ bucket: `2026-12-17T0${6 + h}:00:00`, like_count: 100 * (h + 1), view_count: null, comment_count: 10 * h, collect_count: 5 * h, share_count: h }))
      return ok({ metrics: rows, scores: rows.map((r, i) => ({ bucket: r.bucket, hot_score: 80 + i })) })
    }
    if (method === 'POST' && tail === 'extract') {
      const list = [{ text_type: 'ASR', status: 'SUCCESS', clean_text: `${c.title || '内容'}的口播文本。` }]
      if (body?.extract_ocr) list.push({ text_type: 'OCR', status: 'RUNNING' })
      s.texts.set(c.id, list)
      return ok({ accepted: true })
    }
    if (method === 'POST' && tail === 'analyze') return ok({ ok: true })
  }
  if (sub === '/rewrite/tasks' && method === 'POST') {
    const type = body?.source_type === 'CONTENT' ? 'CONTENT' : 'TOPIC'
    const id = Number(body?.source_id)
    const title = sourceTitle(s, type, id)
    if (!title) return detail(404, '来源不存在')
    const task = { ...body, id: ++s.nextId, source_title: title, status: 'SUCCESS', created_at: '2026-12-17T08:30:00', results: [] }
    const results = newResults(s, task, body?.target_format === 'NEWS_BROADCAST' ? 1 : 3)
    task.results = results
    s.tasks.unshift(task)
    return ok({ task: { ...task, results: undefined }, results })
  }
  if (sub === '/rewrite/tasks' && method === 'GET') return ok(page(s.tasks.map((t) => ({ ...t, results: undefined })), q, 30))
  if (sub.startsWith('/rewrite/tasks/')) {
    const { id, tail } = idAfter(sub, '/rewrite/tasks/')
    const task = s.tasks.find((t) => t.id === id)
    if (!task) return detail(404, '任务不存在')
    if (method === 'GET' && tail === '') return ok(task)
    if (method === 'POST' && tail === 'regenerate') {
      const results = newResults(s, task, 2)
      task.results.push(...results)
      return ok({ results })
    }
  }
  if (sub.startsWith('/rewrite/results/') && method === 'PUT') {
    const { id } = idAfter(sub, '/rewrite/results/')
    for (const t of s.tasks) {
      const r = t.results.find((x) => x.id === id)
      if (!r) continue
      r.user_edited_content = String(body?.content ?? '')
      if (body?.selected) for (const x of t.results) x.selected = x.id === id
      return ok(r)
    }
    return detail(404, '版本不存在')
  }
  if (sub === '/broadcasts' && method === 'GET') return ok(page(s.broadcasts, q, 30))
  if (sub === '/broadcasts' && method === 'POST') {
    const rec = { ...body, id: ++s.nextId, status: 'RUNNING', created_at: '2026-12-17T08:40:00', updated_at: '2026-12-17T08:40:00' }
    s.broadcasts.unshift(rec)
    return ok(rec)
  }
  if (sub.startsWith('/broadcasts/') && method === 'PATCH') {
    const { id } = idAfter(sub, '/broadcasts/')
    const rec = s.broadcasts.find((b) => b.id === id)
    if (!rec) return detail(404, '记录不存在')
    Object.assign(rec, body ?? {}, { updated_at: '2026-12-17T08:45:00' })
    return ok(rec)
  }
  return detail(404, 'Not Found')
}

export const hotspotRoutes = ['GET', 'POST', 'PUT', 'PATCH'].map((method) => ({
  method,
  prefix: `${ROOT}/`,
  auth: true,
  handle,
}))
