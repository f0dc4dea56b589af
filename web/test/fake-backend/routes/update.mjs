// GET /api/app/version/check?platform=&version_code=&channel=: whether a newer build exists.
//
// The fake keeps published releases per platform (`publishRelease`); the answer offers the newest
// release of the asked platform and channel whose version code is above the asked one:
//   { has_update: true, force_update, latest: { version, download_url, file_name?, sha256?, release_notes? } }
// or { has_update: false, force_update: false, latest: null }. A token is accepted but not required.
import { detail, json } from '../respond.mjs'
import { familyState } from '../state.mjs'

function releases(state) {
  return familyState(state, 'update', () => ({ releases: [] })).releases
}

/**
 * Publishes a release: { platform, versionCode, channel = 'production', force = false, latest }.
 * `latest` is sent as given, so a test can leave fields out.
 */
export function publishRelease(state, release) {
  releases(state).push({ channel: 'production', force: false, ...release })
}

function check({ state, query }) {
  const platform = query.get('platform') ?? ''
  const code = Number(query.get('version_code'))
  const channel = query.get('channel') ?? ''
  if (!platform || !Number.isInteger(code) || !channel) {
    return detail(422, 'platform、version_code 和 channel 为必填参数')
  }
  const newer = releases(state)
    .filter((r) => r.platform === platform && r.channel === channel && r.versionCode > code)
    .sort((a, b) => b.versionCode - a.versionCode)[0]
  if (!newer) return json(200, { has_update: false, force_update: false, latest: null })
  return json(200, { has_update: true, force_update: !!newer.force, latest: newer.latest })
}

export const updateRoutes = [{ method: 'GET', path: '/api/app/version/check', handle: check }]
