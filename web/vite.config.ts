/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'
import { fileURLToPath, URL } from 'node:url'
import { elementPlusScriptStyles } from './elementPlusStyles'

// Unit tests run without stylesheets (the library's style modules load CSS files Node cannot import).
const styled = !process.env.VITEST

export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  base: '/',
  plugins: [
    vue(),
    // Element Plus components are imported where a template uses them, never the whole library,
    // each with its own stylesheet (the library's base styles and variables come with every one).
    Components({ resolvers: [ElementPlusResolver({ importStyle: styled ? 'css' : false })], dts: false, dirs: [] }),
    ...(styled ? [elementPlusScriptStyles()] : []),
  ],
  resolve: {
    alias: { '@': fileURLToPath(new URL('.', import.meta.url)) },
  },
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    outDir: fileURLToPath(new URL('../dist', import.meta.url)),
    emptyOutDir: true,
    target: 'es2021',
  },
  test: {
    environment: 'happy-dom',
    include: ['**/*.test.ts'],
    exclude: ['node_modules/**'],
    // The first import of a page pulls in the whole component library; allow for it under load.
    // These bounds only end a test that hangs; its waits have bounds of their own (test/wait-bounds.ts).
    testTimeout: 60000,
    hookTimeout: 60000,
    setupFiles: ['./test/wait-bounds.ts', './test/toasts.ts'],
  },
})
