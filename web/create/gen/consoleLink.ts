// The provider's console page (where the user opens the service, creates a key and enables
// models); a setting of this build, opened in the system browser.
export const PROVIDER_CONSOLE_URL: string =
  String(import.meta.env.VITE_PROVIDER_CONSOLE_URL ?? '').trim() || 'https://bailian.console.aliyun.com/'
