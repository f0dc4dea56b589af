/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath, URL } from 'node:url'
import { existsSync } from 'node:fs'

// Unit tests replace the shell module with a recording fake (vi.mock). Until the shell module
// exists in a checkout, its import resolves to that fake so the tests can load at all.
const nativeModuleMissing = !existsSync(fileURLToPath(new URL('./shell/native.ts', import.meta.url)))

export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  base: '/',
  plugins: [vue()],
  resolve: {
    alias: [
      ...(nativeModuleMissing && process.env.VITEST
        ? [{ find: /^@\/shell\/native$/, replacement: fileURLToPath(new URL('./test/native-fake.ts', import.meta.url)) }]
        : []),
      { find: '@', replacement: fileURLToPath(new URL('.', import.meta.url)) },
    ],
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
    testTimeout: 20000,
    hookTimeout: 30000,
  },
})
