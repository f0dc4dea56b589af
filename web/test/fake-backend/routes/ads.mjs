// Ad studio: industries, style templates (with their style details) and the projects prepared
// in the web version, each project with its storyboard.
//   GET /api/ads/industries                 -> { industries: [{ id, name }] }
//   GET /api/ads/templates?industry_id=N    -> { templates } (0 or absent: all)
//   GET /api/ads/templates/<id>             -> { template: { ..., style_dna } }
//   GET /api/ads/projects                   -> { projects: [{ id, project_name, duration_seconds, updated_at }] }
//   GET /api/ads/projects/<id>              -> { project: { id, project_name, storyboard_json, audio_url } }
import { detail, json } from '../respond.mjs'
import { familyState } from '../state.mjs'
import { pathAfter } from '../../fake-http.mjs'

function seed() {
  const industries = [
    { id: 1, name: '家居家纺' },
    { id: 2, name: '美食饮品' },
  ]
  const dna = {
    11: { narrative_model: 'pain_point_solve', rhythm: 'fast', hook_pattern: '冬夜冻醒的真实一幕', tone: '贴心闺蜜' },
    12: { narrative_model: 'unknown_model', rhythm: 'slow', tone: '温柔治愈' },
    21: { narrative_model: 'story', rhythm: 'medium', hook_pattern: '深夜食堂开场', tone: '烟火气' },
  }
  const templates = [
    { id: 11, style_name: '冬季保暖痛点', industry_id: 1, industry_name: '家居家纺', preview_cover: '', dna_brief: dna[11] },
    { id: 12, style_name: '', industry_id: 1, industry_name: '', preview_cover: '', dna_brief: dna[12] },
    { id: 21, style_name: '小店故事', industry_id: 2, industry_name: '美食饮品', preview_cover: '', dna_brief: dna[21] },
  ]
  const projects = [
    {
      id: 501,
      project_name: '长绒棉被冬季款',
      duration_seconds: 26,
      updated_at: '2025-11-02 10:20',
      storyboard_json: [
        { subtitle: ' 冬天被窝总是冷？ ', seconds: 8, visual: ' 冬夜卧室，女生裹紧薄被 ' },
        { subtitle: '新疆长绒棉加厚', seconds: '9.5', visual: '棉花田特写' },
        { subtitle: '工厂直发89元起', seconds: 8.5, visual: '' },
      ],
      audio_url: '',
    },
    { id: 502, project_name: '空白工程', duration_seconds: null, updated_at: '2025-11-03 08:00', storyboard_json: null, audio_url: '' },
  ]
  return { industries, templates, dna, projects }
}

const ads = (state) => familyState(state, 'ads', seed)

export const adRoutes = [
  {
    method: 'GET',
    path: '/api/ads/industries',
    auth: true,
    handle: ({ state }) => json(200, { industries: ads(state).industries }),
  },
  {
    method: 'GET',
    path: '/api/ads/templates',
    auth: true,
    handle: ({ state, query }) => {
      const industry = Number(query.get('industry_id') ?? 0)
      const all = ads(state).templates
      return json(200, { templates: industry ? all.filter((t) => t.industry_id === industry) : all })
    },
  },
  {
    method: 'GET',
    prefix: '/api/ads/templates/',
    auth: true,
    handle: ({ state, path }) => {
      const id = pathAfter(path, '/api/ads/templates/')
      const t = ads(state).templates.find((x) => String(x.id) === id)
      if (!t) return detail(404, '样板不存在')
      return json(200, { template: { ...t, style_dna: ads(state).dna[t.id] ?? null } })
    },
  },
  {
    method: 'GET',
    path: '/api/ads/projects',
    auth: true,
    handle: ({ state }) =>
      json(200, {
        projects: ads(state).projects.map(({ id, project_name, duration_seconds, updated_at }) => ({
          id,
          project_name,
          duration_seconds,
          updated_at,
        })),
      }),
  },
  {
    method: 'GET',
    prefix: '/api/ads/projects/',
    auth: true,
    handle: ({ state, path }) => {
      const id = pathAfter(path, '/api/ads/projects/')
      const p = ads(state).projects.find((x) => String(x.id) === id)
      if (!p) return detail(404, '工程不存在')
      const { duration_seconds: _d, updated_at: _u, ...project } = p
      return json(200, { project })
    },
  },
]
