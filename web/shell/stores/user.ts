// The logged-in user: token, the account record and the backend's interface configuration.

import { defineStore } from 'pinia'
import { backend } from '@/shell/api'
import { getToken, setToken } from '@/shell/settings'
import { UnreadableAnswer, isRecord } from '@/create/common/outside'

/** What a login answer is called in the failure of one that carries no token (see UnreadableAnswer). */
export const LOGIN_ANSWER_NAME = '登录结果'

export interface MeRecord {
  username?: string
  [key: string]: unknown
}

export interface ConfigRecord {
  brand?: string
  [key: string]: unknown
}

interface TokenAnswer {
  token?: string
  [key: string]: unknown
}

export const useUserStore = defineStore('user', {
  state: () => ({
    token: getToken(),
    me: null as MeRecord | null,
    config: null as ConfigRecord | null,
  }),
  actions: {
    /**
     * Takes the token of a login answer and loads the user. An answer without a token (a
     * maintenance page sent with status 200, null, another object) is a login that could not be
     * read: nothing is stored and nothing more is asked.
     */
    async acceptToken(answer: TokenAnswer): Promise<TokenAnswer> {
      const token = isRecord(answer) ? answer.token : undefined
      if (typeof token !== 'string' || token === '') throw new UnreadableAnswer(LOGIN_ANSWER_NAME)
      this.token = token
      setToken(token)
      await this.loadMe()
      return answer
    },
    async login(username: string, password: string): Promise<TokenAnswer> {
      const answer = await backend.post<TokenAnswer>('/api/login', { username, password, channel: 'desktop' })
      return this.acceptToken(answer)
    },
    async register(username: string, password: string, referralCode?: string): Promise<TokenAnswer> {
      const body: Record<string, string> = { username, password }
      if (referralCode) body.referral_code = referralCode
      body.channel = 'desktop'
      const answer = await backend.post<TokenAnswer>('/api/register', body)
      return this.acceptToken(answer)
    },
    async loginWithCode(code: string): Promise<TokenAnswer> {
      const answer = await backend.post<TokenAnswer>('/api/auth/handoff/redeem', { code: code.trim() })
      return this.acceptToken(answer)
    },
    async loadMe(): Promise<MeRecord | null> {
      this.me = await backend.get<MeRecord>('/api/me')
      return this.me
    },
    async loadConfig(): Promise<void> {
      try {
        this.config = await backend.get<ConfigRecord>('/api/config')
      } catch {
        this.config = null
      }
    },
    logout(): void {
      this.token = ''
      this.me = null
      setToken('')
    },
  },
})
