// Workbench: the user's materials, writing templates, configuration and creations.
//   GET    /api/wb/items?platform&keyword&page&page_size -> { items, total }
//   DELETE /api/wb/items/<id>
//   POST   /api/wb/import/url  { url, extract_text }      -> { note?, item }
//   POST   /api/wb/import/text { title, content, platform } -> { item }
//   GET    /api/wb/templates                              -> { templates: [{ key, name }] }
//   GET    /api/wb/config                                 -> { models, default_model }
//   POST   /api/wb/creations { item_ids, template_key, mode, topic, extra_instruction, model } -> { creation, version }
//   POST   /api/wb/creations/<id>/refine { parent_version_id, instruction, model } -> { version }
import { detail, json } from '../respond.mjs'
import { familyState } from '../state.mjs'
import { pageOf, pathAfter } from '../../fake-http.mjs'

function seed() {
  const items = []
  for (let i = 1; i <= 14; i++) {
    items.push({
      id: i,
      platform: ['xhs', 'douyin', 'bilibili', 'manual', 'news', 'wxvideo', ''][i % 7],
      title: `素材${i}：通勤好物分享`,
      content_text: i === 3 ? '' : `第${i}条素材的正文，讲通勤路上的收纳与效率。`,
      text_status: i === 3 ? 'extracting' : 'done',
    })
  }
  return {
    items,
    nextItem: 100,
    templates: [
      { key: 'xhs_note', name: '小红书笔记' },
      { key: 'douyin_script', name: '抖音口播' },
    ],
    config: { models: [{ id: 'qwen-plus', name: '通义千问 Plus' }, { id: 'qwen-max', name: '通义千问 Max' }], default_model: 'qwen-plus' },
    creations: new Map(), // id -> { versions: [] }
    nextCreation: 1,
    nextVersion: 1,
  }
}

const wb = (state) => familyState(state, 'workbench', seed)

function newVersion(s, model, parentId, text) {
  return {
    id: s.nextVersion++,
    parent_id: parentId ?? null,
    model,
    content: { title: '通勤包里的 5 件神器', body: text, tags: ['通勤', '好物分享'] },
  }
}

export const workbenchRoutes = [
  {
    method: 'GET',
    path: '/api/wb/items',
    auth: true,
    handle: ({ state, query }) => {
      const keyword = query.get('keyword') ?? ''
      const all = wb(state).items.filter((it) => !keyword || it.title.includes(keyword))
      return json(200, pageOf(all, query, 'page_size', 12))
    },
  },
  {
    method: 'DELETE',
    prefix: '/api/wb/items/',
    auth: true,
    handle: ({ state, path }) => {
      const id = pathAfter(path, '/api/wb/items/')
      const s = wb(state)
      const at = s.items.findIndex((it) => String(it.id) === id)
      if (at < 0) return detail(404, '素材不存在')
      s.items.splice(at, 1)
      return json(200, { ok: true })
    },
  },
  {
    method: 'POST',
    path: '/api/wb/import/url',
    auth: true,
    handle: ({ state, body }) => {
      const url = String(body?.url ?? '').trim()
      if (!url) return detail(422, '请粘贴链接')
      const s = wb(state)
      const item = {
        id: s.nextItem++,
        platform: url.includes('xhs') ? 'xhs' : 'douyin',
        title: '链接导入的素材',
        content_text: '',
        text_status: body?.extract_text ? 'extracting' : 'none',
      }
      s.items.unshift(item)
      return json(200, { item, note: body?.extract_text ? '正文提取中，稍后刷新查看' : undefined })
    },
  },
  {
    method: 'POST',
    path: '/api/wb/import/text',
    auth: true,
    handle: ({ state, body }) => {
      const title = String(body?.title ?? '').trim()
      const content = String(body?.content ?? '').trim()
      if (!title || !content) return detail(422, '标题与正文都要填')
      const s = wb(state)
      const item = { id: s.nextItem++, platform: body?.platform ?? 'manual', title, content_text: content, text_status: 'done' }
      s.items.unshift(item)
      return json(200, { item })
    },
  },
  { method: 'GET', path: '/api/wb/templates', auth: true, handle: ({ state }) => json(200, { templates: wb(state).templates }) },
  { method: 'GET', path: '/api/wb/config', auth: true, handle: ({ state }) => json(200, wb(state).config) },
  {
    method: 'POST',
    path: '/api/wb/creations',
    auth: true,
    handle: ({ state, body }) => {
      const s = wb(state)
      const ids = Array.isArray(body?.item_ids) ? body.item_ids : []
      if (!ids.length) return detail(422, '请选择素材')
      const id = s.nextCreation++
      const version = newVersion(s, body?.model ?? '', null, `根据 ${ids.length} 条素材（${body?.mode}）写成的新文案。`)
      s.creations.set(id, { versions: [version] })
      return json(200, { creation: { id }, version })
    },
  },
  {
    method: 'POST',
    prefix: '/api/wb/creations/',
    auth: true,
    handle: ({ state, path, body }) => {
      const m = /^\/api\/wb\/creations\/([^/]+)\/refine$/.exec(path)
      if (!m) return detail(404, 'Not Found')
      const s = wb(state)
      const creation = s.creations.get(Number(decodeURIComponent(m[1])))
      if (!creation) return detail(404, '创作不存在')
      const version = newVersion(s, body?.model ?? '', body?.parent_version_id, `按「${body?.instruction ?? ''}」微调后的文案。`)
      creation.versions.push(version)
      return json(200, { version })
    },
  },
]
