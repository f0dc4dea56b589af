// Small rules of the application frame and its dialogs, kept apart from the components.

export type SettingsSectionName = 'general' | 'model' | 'about'

const SECTIONS: readonly SettingsSectionName[] = ['general', 'model', 'about']

/** The section a `vt-open-settings` event asks for: its detail's `section`, else "general". */
export function requestedSection(event: Event): SettingsSectionName {
  const detail = (event as CustomEvent<unknown>).detail
  const section = detail && typeof detail === 'object' ? (detail as { section?: unknown }).section : undefined
  return SECTIONS.includes(section as SettingsSectionName) ? (section as SettingsSectionName) : 'general'
}

/** The platform word of a user-agent text: windows, mac, linux or "" (case-insensitive, in that order). */
export function feedbackPlatform(userAgent: string): string {
  const ua = userAgent.toLowerCase()
  if (ua.includes('windows')) return 'windows'
  if (ua.includes('mac')) return 'mac'
  if (ua.includes('linux')) return 'linux'
  return ''
}

export const FEEDBACK_MIN = 5
export const FEEDBACK_MAX = 2000
export const CONTACT_MAX = 128

/** True when feedback may be sent: at least 5 characters after trimming. */
export function feedbackSendable(content: string): boolean {
  return Array.from(content.trim()).length >= FEEDBACK_MIN
}

export interface PasswordForm {
  old: string
  new1: string
  new2: string
}

/** The first problem of a password form, in the order the dialog checks, or "" when it may be sent. */
export function passwordProblem(form: PasswordForm): string {
  if (!form.old) return '请输入原密码'
  if (Array.from(form.new1).length < 6) return '新密码至少 6 位'
  if (form.new1 !== form.new2) return '两次输入的新密码不一致'
  return ''
}

/** The first character of the user name in upper case, "?" without one. */
export function avatarLetter(name: string | undefined | null): string {
  const first = Array.from(name ?? '')[0]
  return first ? first.toUpperCase() : '?'
}

