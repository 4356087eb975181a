import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'

// The version the pages show is the project's, written once in CMakeLists.txt. The CMake build
// passes it in VITE_KESTRO_VERSION; runs without it (the tests, a development server) read it
// from CMakeLists.txt itself, so that they show the same.
function projectVersion() {
  const cmake = readFileSync(resolve(__dirname, '../CMakeLists.txt'), 'utf8')
  const found = /^project\([^)]*\bVERSION\s+([0-9]+(?:\.[0-9]+)*)/m.exec(cmake)
  if (!found) throw new Error('CMakeLists.txt names no project version')
  return found[1]
}
process.env.VITE_KESTRO_VERSION ||= projectVersion()

// Built chunks are named after their role: "window" holds what both windows share (component
// runtime, bridge, UI texts), "manager" the subtitle window manager; the rest follow their entry
// or page component. Packages are placed before our own modules are matched by name, so that a
// package's own "manager" module (the real-time client has one) stays with the page that uses it
// rather than landing in the small chunk the subtitle window preloads.
function chunkRole(id) {
  if (id.includes('plugin-vue:export-helper')) return 'window'
  if (id.includes('/node_modules/')) {
    if (/\/node_modules\/(@vue|vue|vue-i18n|@intlify)\//.test(id)) return 'window'
    return undefined
  }
  if (id.includes('/src/shared/subtitleWindowManager.')) return 'manager'
  if (id.includes('/src/shared/')) return 'window'
  return undefined
}

export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The web view supports module preloads natively.
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(__dirname, 'index.html'),
        subtitle: resolve(__dirname, 'subtitle.html'),
      },
      output: {
        manualChunks: chunkRole,
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.js'],
    setupFiles: ['src/testSetup.js'],
  },
})
