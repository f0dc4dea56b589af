// State of the fake backend: accounts, issued tokens, one-time login codes, scripted answers
// and the request log. One instance per server.

import { randomBytes } from 'node:crypto'
import { bearerOf, refillState, scriptedState } from '../fake-http.mjs'

export const DEFAULT_TOOLS = [
  { id: 'douyin', name: '抖音一键下载' },
  { id: 'kuaishou', name: '快手下载' },
  { id: 'video-rewrite', name: '视频改写' },
  { id: 'xiaohongshu', name: '小红书导出' },
]

export const DEFAULT_CONFIG = { brand: 'qovra工具平台' }

export function createState() {
  const state = {
    users: new Map(), // username -> { id, username, password, referral_code? }
    tokens: new Map(), // token -> username
    loginCodes: new Map(), // code -> username (one use)
    ...scriptedState(),
    config: structuredClone(DEFAULT_CONFIG),
    tools: structuredClone(DEFAULT_TOOLS),
    uploads: new Map(), // id -> { filename, contentType, data }
    nextUserId: 1,
    // Per-family state of the feature route files: each keeps its own object under its name
    // (`familyState(state, 'hotspot', () => ({...}))`); a reset drops them all.
    families: {},
  }
  return state
}

export function addUser(state, { username, password, ...extra }) {
  const user = { id: state.nextUserId++, username, password, ...extra }
  state.users.set(username, user)
  return user
}

export function issueToken(state, username) {
  const token = 'tok_' + randomBytes(12).toString('hex')
  state.tokens.set(token, username)
  return token
}

/** The user a request's bearer token belongs to, or null. */
export function userOfRequest(state, req) {
  const token = bearerOf(req)
  if (!token) return null
  const username = state.tokens.get(token)
  return username ? state.users.get(username) ?? null : null
}

export function resetState(state) {
  refillState(state, createState())
}

/** The state object of one endpoint family, made by `init` on first use and after a reset. */
export function familyState(state, name, init) {
  if (!(name in state.families)) state.families[name] = init()
  return state.families[name]
}
