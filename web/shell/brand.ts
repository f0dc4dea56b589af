// Brand name and the application version as the shell reports it.

import { app } from '@/shell/native'

export const brandName = 'qovra工具平台'

/** The application version (the shell's version query); failures reach the caller. */
export function getAppVersion(): Promise<string> {
  return app.getVersion()
}
