// Accounts: /api/login, /api/register, /api/auth/handoff/redeem, /api/me, /api/config.
import { detail, json } from '../respond.mjs'
import { addUser, issueToken } from '../state.mjs'

function missing(body, fields) {
  const absent = fields.filter((f) => typeof body?.[f] !== 'string')
  if (!absent.length) return null
  return detail(
    422,
    absent.map((f) => ({ loc: ['body', f], msg: 'Field required', type: 'missing' })),
  )
}

export const authRoutes = [
  {
    method: 'POST',
    path: '/api/login',
    handle: ({ state, body }) => {
      const bad = missing(body, ['username', 'password'])
      if (bad) return bad
      const user = state.users.get(body.username)
      if (!user || user.password !== body.password) return detail(400, '用户名或密码错误')
      return json(200, { token: issueToken(state, user.username), token_type: 'bearer' })
    },
  },
  {
    method: 'POST',
    path: '/api/register',
    handle: ({ state, body }) => {
      const bad = missing(body, ['username', 'password'])
      if (bad) return bad
      if (!body.username.trim()) return detail(400, '用户名不能为空')
      if (state.users.has(body.username)) return detail(400, '用户名已存在')
      const extra = typeof body.referral_code === 'string' ? { referral_code: body.referral_code } : {}
      const user = addUser(state, { username: body.username, password: body.password, ...extra })
      return json(200, { token: issueToken(state, user.username), token_type: 'bearer' })
    },
  },
  {
    method: 'POST',
    path: '/api/auth/handoff/redeem',
    handle: ({ state, body }) => {
      const bad = missing(body, ['code'])
      if (bad) return bad
      const username = state.loginCodes.get(body.code)
      if (!username || !state.users.has(username)) return detail(400, '登录码无效或已过期')
      state.loginCodes.delete(body.code)
      return json(200, { token: issueToken(state, username), token_type: 'bearer' })
    },
  },
  {
    method: 'GET',
    path: '/api/me',
    auth: true,
    handle: ({ user }) => {
      const { password: _pw, ...record } = user
      return json(200, record)
    },
  },
  { method: 'GET', path: '/api/config', handle: ({ state }) => json(200, state.config) },
]

