// Hostile answers of the fake backend: what a broken or hostile service might send to the pages'
// loads. Lists hold nulls, texts, numbers, lists and objects whose `toString` is not a function
// next to entries with fields of the wrong type, missing fields and over-long texts (each list
// keeps one well-formed entry, so a page that reads it right shows something); some loads answer
// an HTML page with status 200. Switched on with `fake.hostile()` (or POST /__fake/hostile) as
// overrides of the built-in answers, until the next reset.

/** An object whose toString is not a function: text made of it must not call it. */
const NOT_TEXT = { toString: 1, valueOf: 1 }
/** Not an entry of any list: a reader keeps none of these. */
const JUNK = [null, 'x', 5, true, [], [{}], NOT_TEXT]
const LONG = '长'.repeat(30000) + 'x'.repeat(30000)
const HTML = { status: 200, html: '<!doctype html><html><body><h1>502 Bad Gateway</h1></body></html>' }

const ok = (json) => ({ status: 200, json })
const hs = (data) => ok({ code: 0, data })
const list = (...entries) => [...JUNK, {}, ...entries]

const topic = {
  id: 1, topic_name: '城市露营新玩法', topic_summary: '周末城市近郊露营热度上涨。', trend_stage: 'RISING', hot_score: 88.4,
  growth_1h: 1200, content_count: 2, platform_count: 2, last_active_at: '2026-12-17T08:00:00',
  platforms: list({ platform: NOT_TEXT, label: 5, count: NOT_TEXT }, { platform: 'DOUYIN', label: '抖音', count: 1 }),
}
const badTopic = {
  id: NOT_TEXT, topic_name: NOT_TEXT, topic_summary: [], trend_stage: NOT_TEXT, hot_score: NOT_TEXT, growth_1h: 'many',
  growth_6h: {}, content_count: NOT_TEXT, last_active_at: NOT_TEXT, platforms: 'DOUYIN',
}
const content = {
  id: 11, title: LONG, platform: 'DOUYIN', platform_label: '抖音', author_name: NOT_TEXT, published_at: '2026-12-16T20:00:00',
  trend_stage: 'EXPLODING', hot_score: 93.2, growth_1h: 5000, like_count: NOT_TEXT, hashtags: list('露营'),
}
const badContent = {
  id: [], title: NOT_TEXT, platform_label: 5, author_name: {}, published_at: NOT_TEXT, trend_stage: [], hot_score: NOT_TEXT,
  growth_1h: NOT_TEXT, like_count: {}, hashtags: NOT_TEXT,
}
const trendRow = (bucket, score) => ({ bucket, hot_score: score, content_count: score / 10 })

/** "METHOD path" → answer for each load the tour reaches. */
export function hostileAnswers() {
  return {
    'GET /api/config': ok({ brand: NOT_TEXT, announcement: LONG }),
    'GET /api/tools': ok({ tools: list({ id: NOT_TEXT, name: 5 }, { id: 'douyin', name: LONG }) }),
    'GET /api/proxy/status': ok({ enabled: 'yes', prices: list({ model: NOT_TEXT }) }),
    'GET /api/app/version/check': HTML,

    'GET /api/wb/items': ok({
      items: list(
        { id: NOT_TEXT, title: 5 },
        { id: 7, platform: [], title: LONG, content_text: NOT_TEXT, text_status: 3 },
        { id: 8, platform: 'xhs', title: '通勤好物分享', content_text: '正文。', text_status: 'done' },
      ),
      total: NOT_TEXT,
    }),
    'GET /api/wb/templates': ok({ templates: list({ key: 5, name: 'x' }, { key: 'k1', name: NOT_TEXT }, { key: 'xhs_note', name: '小红书笔记' }) }),
    'GET /api/wb/config': ok({ models: list('qwen-plus', { id: NOT_TEXT }, { id: 'qwen-max', name: NOT_TEXT }), default_model: [] }),

    'GET /api/video-upscale/quota': HTML,
    'GET /api/video-upscale/jobs': ok({
      rows: list(
        { id: NOT_TEXT, filename: 5 },
        { id: 'u1', filename: NOT_TEXT, status: 5, stage: {}, created_at: NOT_TEXT, video_url: NOT_TEXT },
        { id: 'u2', filename: LONG, status: 'success', video_url: 'https://cdn.example.com/u2.mp4', created_at: '2026-12-17T08:00:00' },
      ),
      total: NOT_TEXT,
    }),
    'GET /api/video-watermark/quota': ok({
      enabled: 'yes', reason: NOT_TEXT, max_mb: NOT_TEXT, max_minutes: {},
      toolbox: list({ key: NOT_TEXT, label: 'x' }, { key: 'cover', label: NOT_TEXT, desc: 5, cat: [], out: {} }, { key: 'h2v', label: '横转竖', desc: '横屏转竖屏', cat: 'video', out: 'video' }),
    }),
    'GET /api/video-watermark/jobs': ok({
      rows: list({ id: 'm1', filename: NOT_TEXT, status: [], mode_label: NOT_TEXT, video_url: 5 }, { id: 'm2', filename: LONG, status: 'success', mode_label: '横转竖', video_url: 'https://cdn.example.com/m2.mp4' }),
    }),
    'GET /api/video-rewrite/assets': ok({ rows: list({ id: NOT_TEXT }, { id: 'a1', filename: NOT_TEXT, duration: NOT_TEXT }) }),

    'GET /api/ads/industries': ok({ industries: list({ id: NOT_TEXT, name: 5 }, { id: 1, name: '家居家纺' }) }),
    'GET /api/ads/templates': ok({
      templates: list(
        { id: NOT_TEXT, style_name: 'x' },
        { id: 11, style_name: NOT_TEXT, industry_id: NOT_TEXT, industry_name: [], preview_cover: NOT_TEXT, dna_brief: 5 },
        { id: 12, style_name: LONG, industry_id: 1, industry_name: '家居家纺', preview_cover: 'javascript:alert(1)', dna_brief: { narrative_model: NOT_TEXT, rhythm: {}, tone: NOT_TEXT } },
      ),
    }),
    'GET /api/ads/projects': ok({ projects: list({ id: 501, project_name: NOT_TEXT, duration_seconds: NOT_TEXT, updated_at: {} }) }),

    'GET /api/dh/sources': HTML,

    'GET /api/v1/hotspot/meta': hs({
      enabled: 'yes',
      platforms: list({ value: NOT_TEXT, label: 'x' }, { value: 'DOUYIN', label: NOT_TEXT }, { value: 'XHS', label: '小红书' }),
      topic_stages: list({ value: 'SEED', label: 5 }),
      trend_stages: NOT_TEXT,
      rewrite_modes: list({ value: [], label: 'x' }),
      target_formats: [5, null],
      chat_model: NOT_TEXT,
    }),
    'GET /api/v1/hotspot/topics': hs({ items: list(badTopic, topic), total: NOT_TEXT }),
    'GET /api/v1/hotspot/contents': hs({ items: list(badContent, content), total: '3' }),
    'GET /api/v1/hotspot/topics/1': hs({
      topic: { ...topic, topic_name: '' },
      ai: { background: NOT_TEXT, keywords: list('露营'), recommended: NOT_TEXT, risk_flags: NOT_TEXT },
      trend: list(
        { bucket: NOT_TEXT, hot_score: NOT_TEXT },
        trendRow('2026-12-17T06:00:00', 60),
        trendRow(LONG, 70),
        trendRow('2026-12-17T08:00:00', 80),
      ),
      platform_distribution: list({ platform: NOT_TEXT, label: 5, count: NOT_TEXT }, { platform: 'DOUYIN', label: '抖音', count: 2 }),
      top_contents: list({ platform: 'DOUYIN', hot_score: NOT_TEXT }),
      rising_contents: list({ id: NOT_TEXT, title: NOT_TEXT, growth_1h: {} }),
    }),
    'GET /api/v1/hotspot/topics/1/contents': hs({ items: list(badContent, content), total: NOT_TEXT }),
    'GET /api/v1/hotspot/contents/11': hs({
      content: { ...content, title: '', cover_url: NOT_TEXT, description: NOT_TEXT, canonical_url: 'javascript:alert(1)', view_count: NOT_TEXT },
      ai: { summary: NOT_TEXT, core_points: list('要点'), structure: 'x', rewrite_angles: NOT_TEXT },
      score_breakdown: { bucket: NOT_TEXT, growth_velocity_score: NOT_TEXT, engagement_score: 70 },
      texts: list({ text_type: NOT_TEXT, status: 5, clean_text: NOT_TEXT }, { text_type: 'ASR', status: 'SUCCESS', clean_text: LONG }),
      topics: list({ id: NOT_TEXT, topic_name: 5 }, { id: 1, topic_name: '城市露营新玩法', hot_score: NOT_TEXT }),
    }),
    'GET /api/v1/hotspot/contents/11/metrics': hs({
      metrics: list({ bucket: NOT_TEXT, like_count: NOT_TEXT }, { bucket: '2026-12-17T06:00:00', like_count: 100 }, { bucket: '2026-12-17T07:00:00', like_count: 300 }),
      scores: NOT_TEXT,
    }),
    'GET /api/v1/hotspot/rewrite/tasks': hs({
      items: list({ id: NOT_TEXT, source_title: NOT_TEXT, source_type: 5, target_format: {}, created_at: NOT_TEXT, status: [] }),
      total: NOT_TEXT,
    }),
    'GET /api/v1/hotspot/broadcasts': hs({
      items: list({ id: 3, source_title: NOT_TEXT, status: NOT_TEXT, created_at: NOT_TEXT, script: 5 }),
      total: 1,
    }),
  }
}

// Loads whose answer the transport modes below spoil: the login, the account, the platform list,
// the server-job histories and the hotspot topics, each with the answer it would hold.
const TRANSPORT_LOADS = {
  'POST /api/login': { token: 'tok_cut' },
  'GET /api/tools': { tools: [{ id: 'douyin', name: '抖音' }] },
  'GET /api/video-upscale/jobs': { rows: [{ id: 'u2', filename: '成片.mp4', status: 'success' }], total: 1 },
  'GET /api/video-watermark/jobs': { rows: [{ id: 'm2', filename: '成片.mp4', status: 'success' }] },
  'GET /api/v1/hotspot/topics': { code: 0, data: { items: [topic], total: 1 } },
}

/** The JSON text of `value` cut off inside a string, two characters after a quote past its middle. */
export function cutJson(value) {
  const text = JSON.stringify(value)
  return text.slice(0, text.indexOf('"', text.length >> 1) + 2)
}

/**
 * Transport modes: `cut-json` answers status 200 with a JSON content type and a JSON text that stops
 * mid-string; `hang` takes the request and never answers.
 */
export function transportAnswers(mode) {
  const out = {}
  for (const [key, value] of Object.entries(TRANSPORT_LOADS)) {
    if (mode === 'cut-json') out[key] = { status: 200, body: cutJson(value), contentType: 'application/json' }
    else if (mode === 'hang') out[key] = { hang: true }
    else throw new Error(`unknown hostile mode: ${mode}`)
  }
  return out
}

/**
 * Puts the hostile answers in place of the fake's own, as overrides (a reset removes them): the
 * hostile lists by default, or the answers of a transport mode ('cut-json', 'hang').
 */
export function installHostile(fake, mode) {
  const answers = mode === undefined || mode === 'lists' ? hostileAnswers() : transportAnswers(mode)
  for (const [key, answer] of Object.entries(answers)) {
    const [method, path] = key.split(' ')
    fake.override(method, path, answer)
  }
}

// Hostile sizes: every list a page loads holds LONG_LIST entries (whatever page it asked for), and
// the first entries carry a word of LONG_WORD_LENGTH characters without a break opportunity in
// their names, titles, descriptions and tags. Switched on with installHostileSizes(fake), as
// overrides until the next reset. Entry n (from 1) is named "<what>n …", so "<what>1" is the first.

/** The number of entries of each long list. */
export const LONG_LIST = 50000
export const LONG_WORD_LENGTH = 100000
const WORD = 'W'.repeat(LONG_WORD_LENGTH)

/** LONG_LIST entries made by `entry(n, name)`; the first three names end in the long word. */
function longList(what, entry) {
  const out = new Array(LONG_LIST)
  for (let i = 0; i < LONG_LIST; i++) out[i] = entry(i + 1, i < 3 ? `${what}${i + 1} ${WORD}` : `${what}${i + 1}`)
  return out
}

/**
 * "METHOD path" → answer of each list load, with the lists built and written out once per call, as
 * bytes (a load then costs the fake no more than sending them, so figures taken with it are the
 * app's: encoding the text anew would cost it a tenth of a second per load).
 */
export function hostileSizeAnswers() {
  const answers = sizeAnswers()
  for (const [key, answer] of Object.entries(answers)) {
    answers[key] = { status: answer.status, body: Buffer.from(JSON.stringify(answer.json)), contentType: 'application/json' }
  }
  return answers
}

function sizeAnswers() {
  const tools = longList('平台', (n, name) => ({ id: `tool-${n}`, name }))
  const hsTopics = longList('专题', (n, name) => ({
    id: n, topic_name: name, topic_summary: n <= 3 ? WORD : '摘要', trend_stage: 'RISING', hot_score: 80, growth_1h: 10,
    content_count: 2, platform_count: 1, last_active_at: '2026-12-17T08:00:00', platforms: [{ platform: 'DOUYIN', label: n <= 3 ? WORD : '抖音', count: 1 }],
  }))
  const hsContents = longList('内容', (n, name) => ({
    id: n, title: name, platform: 'DOUYIN', platform_label: '抖音', author_name: n <= 3 ? WORD : '作者', published_at: '2026-12-16T20:00:00',
    trend_stage: 'EXPLODING', hot_score: 90, growth_1h: 100, like_count: 5,
  }))
  const jobs = (prefix) =>
    longList('文件', (n, name) => ({ id: `${prefix}${n}`, filename: name, status: 'success', video_url: `https://cdn.example.com/${prefix}${n}.mp4`, created_at: '2026-12-17T08:00:00', mode_label: '去水印' }))
  const assets = (what) => longList(what, (n, name) => ({ id: n, url: '', name }))
  const voices = (what) => longList(what, (n, name) => ({ voice_id: `${what}-${n}`, name, dialect: '普通话', tone: n <= 3 ? WORD : '温和' }))
  const hashtags = longList('话题', (_n, name) => name)
  return {
    'GET /api/tools': ok({ tools }),
    'GET /api/wb/items': ok({ items: longList('素材', (n, name) => ({ id: n, platform: 'xhs', title: name, content_text: n <= 3 ? WORD : '正文', text_status: 'done' })), total: LONG_LIST }),
    'GET /api/wb/templates': ok({ templates: longList('体裁', (n, name) => ({ key: `k${n}`, name })) }),
    'GET /api/wb/config': ok({ models: longList('模型', (_n, name) => name), default_model: 'qwen-plus' }),
    'GET /api/video-upscale/jobs': ok({ rows: jobs('u'), total: LONG_LIST }),
    'GET /api/video-watermark/jobs': ok({ rows: jobs('m') }),
    'GET /api/video-rewrite/assets': ok({ rows: longList('素材', (n, name) => ({ id: `a${n}`, filename: name, duration: 12 })) }),
    'GET /api/ads/industries': ok({ industries: longList('行业', (n, name) => ({ id: n, name })) }),
    'GET /api/ads/templates': ok({ templates: longList('模板', (n, name) => ({ id: n, style_name: name, industry_id: 1, industry_name: n <= 3 ? WORD : '家居家纺', dna_brief: { tone: n <= 3 ? WORD : '温暖' } })) }),
    'GET /api/ads/projects': ok({ projects: longList('工程', (n, name) => ({ id: n, project_name: name, duration_seconds: 30, updated_at: '2026-12-17T08:00:00' })) }),
    'GET /api/dh/sources': ok({
      assets: { product: assets('商品'), reference: assets('参考'), audio: assets('录音'), portrait: assets('人像'), actor: assets('演员') },
      voices: voices('我的音色'),
      preset_voices: voices('系统音色'),
    }),
    'GET /api/v1/hotspot/topics': hs({ items: hsTopics, total: LONG_LIST }),
    'GET /api/v1/hotspot/contents': hs({ items: hsContents, total: LONG_LIST }),
    'GET /api/v1/hotspot/topics/1': hs({
      topic: { ...hsTopics[0], topic_summary: WORD },
      ai: { keywords: hashtags },
      trend: [],
      platform_distribution: [],
      top_contents: [],
      rising_contents: [],
    }),
    'GET /api/v1/hotspot/topics/1/contents': hs({ items: hsContents, total: LONG_LIST }),
    'GET /api/v1/hotspot/contents/11': hs({
      content: { ...hsContents[0], id: 11, description: `描述 ${WORD}`, hashtags },
      ai: {},
      texts: [],
      topics: [],
    }),
    'GET /api/v1/hotspot/rewrite/tasks': hs({ items: longList('任务', (n, name) => ({ id: n, source_title: name, source_type: 'TOPIC', target_format: 'SCRIPT', status: 'SUCCESS', created_at: '2026-12-17T08:00:00' })), total: LONG_LIST }),
    'GET /api/v1/hotspot/broadcasts': hs({ items: longList('口播', (n, name) => ({ id: n, source_title: name, status: 'SUCCESS', created_at: '2026-12-17T08:00:00' })), total: LONG_LIST }),
  }
}

/** Puts the long lists and words in place of the fake's own answers, as overrides (a reset removes them). */
export function installHostileSizes(fake) {
  for (const [key, answer] of Object.entries(hostileSizeAnswers())) {
    const [method, path] = key.split(' ')
    fake.override(method, path, answer)
  }
}
