// GET /health: reachable check, no token.
import { json } from '../respond.mjs'

export const healthRoutes = [{ method: 'GET', path: '/health', handle: () => json(200, { status: 'ok' }) }]
