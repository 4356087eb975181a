import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { resolve } from 'node:path'

// Two windows, two entry pages; every other file is shared or loaded on demand.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    rollupOptions: {
      input: {
        main: resolve(__dirname, 'index.html'),
        subtitle: resolve(__dirname, 'subtitle.html'),
      },
    },
  },
  test: {
    environment: 'node',
  },
})
