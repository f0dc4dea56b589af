/// <reference types="vite/client" />
declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

interface ImportMetaEnv {
  /** Production backend base (https address) baked into this build; overrides the built-in one. */
  readonly VITE_API_BASE_PROD?: string
  /** "1" or "true" shows the backend-address section on the login page (test builds only). */
  readonly VITE_SHOW_BACKEND_SECTION?: string
  /** AI provider bases and chat bases: https only; a test build may name a loopback fake. */
  readonly VITE_AI_NATIVE_BASE?: string
  readonly VITE_AI_COMPAT_BASE?: string
  readonly VITE_CHAT_BASE_DEEPSEEK?: string
  readonly VITE_CHAT_BASE_VOLCENGINE?: string
}
interface ImportMeta {
  readonly env: ImportMetaEnv
}
