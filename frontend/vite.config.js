import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import pdfjsAssets from './plugins/pdfjs-assets.js'

export default defineConfig({
  base: '/',
  plugins: [vue(), pdfjsAssets()],
  resolve: {
    alias: {
      '@': fileURLToPath(new URL('./src', import.meta.url)),
      // The table of document types the host is built from as well.
      '@doc-types': fileURLToPath(new URL('../src/core/doc_types.json', import.meta.url)),
    },
  },
  define: {
    __VUE_I18N_FULL_INSTALL__: true,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
  },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    chunkSizeWarningLimit: 4096,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.js'],
    // Several tests render or index megabyte documents; on a two-core machine
    // busy with other builds those take longer than vitest's default 5 s.
    testTimeout: 20000,
    // The editor library names only its CommonJS build as "main": run its ES
    // build, as the page does, so that it shares CodeMirror's modules with the
    // page's own editor extensions.
    alias: [
      {
        find: /^md-editor-v3$/,
        replacement: fileURLToPath(new URL('./node_modules/md-editor-v3/lib/es/index.mjs', import.meta.url)),
      },
    ],
  },
})
