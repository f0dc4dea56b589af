// GET /api/tools: the download tools offered by the backend ({ tools: [{ id, name, ... }] }).
import { json } from '../respond.mjs'

export const toolRoutes = [
  { method: 'GET', path: '/api/tools', auth: true, handle: ({ state }) => json(200, { tools: state.tools }) },
]
