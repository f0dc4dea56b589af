// Outside addresses the frame shows or opens (settings of this build).

/** The maker's website. */
export const websiteUrl = 'https://www.qovra.com'
/** The cloud vendor's account registration page. */
export const cloudRegisterUrl = 'https://account.aliyun.com/register/qr_register.htm'
/** The key page of the model console, where an API key is created. */
export const consoleKeyPageUrl = 'https://bailian.console.aliyun.com/?tab=model#/api-key'
/** The key page's name in the console. */
export const consoleKeyPageName = 'API Key'

/** Opens an address with the system opener, or in a new window when that fails. */
export async function openAddress(url: string, openExternal: (url: string) => Promise<void>): Promise<void> {
  try {
    await openExternal(url)
  } catch {
    window.open(url, '_blank', 'noopener')
  }
}
