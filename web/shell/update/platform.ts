// The platform value sent with the update check.

import { appPlatform } from '@/shell/api'

/** The platform read from a user-agent text: "mac-M" on a Mac, "linux-x86_64" on Linux, else "windows". */
export function userAgentPlatform(ua: string = typeof navigator !== 'undefined' ? navigator.userAgent : ''): string {
  const text = String(ua ?? '').toLowerCase()
  if (text.includes('mac')) return 'mac-M'
  if (text.includes('linux')) return 'linux-x86_64'
  return 'windows'
}

let cached: Promise<string> | undefined

/**
 * The platform of this build as the shell names it (`app_platform`), or the user-agent value when
 * the command fails; the first value obtained is kept for the rest of the page's life.
 */
export function buildPlatform(): Promise<string> {
  cached ??= appPlatform().then(
    (value) => (typeof value === 'string' && value ? value : userAgentPlatform()),
    () => userAgentPlatform(),
  )
  return cached
}

/** Forgets the kept value (tests only). */
export function forgetBuildPlatform(): void {
  cached = undefined
}
