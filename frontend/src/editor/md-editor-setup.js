// One-time set-up of the Markdown editor library for this page: every
// run-time extension comes from the page's own assets (no CDN), and the
// document's raw HTML and chart blocks are made safe before rendering, and
// its local images load from the host's file endpoint.
// `prepareMdEditor()` must have resolved before the first editor is created,
// because the editor takes the extension instances when it is set up.
import { config } from 'md-editor-v3'
import 'md-editor-v3/lib/style.css'
import 'highlight.js/styles/atom-one-dark.css'
import 'katex/dist/katex.min.css'
import 'cropperjs/dist/cropper.css'
import { htmlFilterPlugin } from './html-filter.js'
import { chartOptionsPlugin } from './chart-options.js'
import { diagramLibraries, lazyEcharts, lazyMermaid, lazyPrettier } from './lazy-instances.js'
import { prefixFirstPlugin } from './prefix-first.js'
import { localImagesPlugin } from './local-images.js'
import { quickLinkTests } from './link-tests.js'
import { pathUriComponent } from '@/host/kivo-host.js'
import { noteHeadsRef, workerPreviewPlugin } from './worker-preview.js'
import { EditorView } from '@codemirror/view'
import { Prec } from '@codemirror/state'
import { longLinks } from './long-links.js'
import { installDocText } from './doc-text.js'
import { sinceKey, traceMark, tracing } from './md-trace.js'

const moduleDefault = (m) => m.default ?? m

// The small libraries the first render needs are loaded before the editor is
// created; Mermaid, ECharts and Prettier only when a document uses them.
const eager = {
  highlight: () => import('highlight.js/lib/common').then(moduleDefault),
  katex: () => import('katex').then(moduleDefault),
  cropper: () => import('cropperjs').then(moduleDefault),
  screenfull: () => import('screenfull').then(moduleDefault),
}

let prepared = null

// Per editor id: the functions told of each change of the source text.
const changeListeners = new Map()

/**
 * Calls `listener(update)` (a CodeMirror ViewUpdate) after every transaction
 * that changed the source text of the editor `editorId`, after the editor
 * library has handed its text on. Returns the function that stops it. Page
 * thread only.
 */
export function watchSourceChanges(editorId, listener) {
  changeListeners.set(editorId, listener)
  return () => {
    if (changeListeners.get(editorId) === listener) changeListeners.delete(editorId)
  }
}

// Installed in every editor: tells its listener of each change. While timing
// marks are collected, the time from a key press to the first update listener
// is noted as md.keyToUpdate (the editor's input handling and update), and
// from there to the last listener as md.libraryListener (mostly the library's
// own listener).
let listenersAt = 0
function sourceChanges(editorId) {
  return [
    Prec.highest(
      EditorView.updateListener.of((update) => {
        if (!update.docChanged || !tracing()) return
        listenersAt = performance.now()
        const sinceKeyMs = sinceKey()
        if (sinceKeyMs) traceMark('md.keyToUpdate', sinceKeyMs)
      }),
    ),
    EditorView.updateListener.of((update) => {
      if (!update.docChanged) return
      if (listenersAt) traceMark('md.libraryListener', performance.now() - listenersAt)
      listenersAt = 0
      changeListeners.get(editorId)?.(update)
    }),
  ]
}

/**
 * Configures the editor library once per page. Resolves with the set of
 * extension names that failed to load (their features are then switched off
 * rather than fetched from elsewhere); never rejects.
 */
export function prepareMdEditor() {
  prepared ??= (async () => {
    installDocText()
    const names = Object.keys(eager)
    const results = await Promise.allSettled(names.map((n) => eager[n]()))
    const loaded = {}
    const missing = new Set()
    results.forEach((r, i) => {
      if (r.status === 'fulfilled') loaded[names[i]] = r.value
      else {
        missing.add(names[i])
        console.error('加载编辑器扩展失败:', names[i], r.reason)
      }
    })
    diagramLibraries.mermaid = lazyMermaid(() => import('mermaid').then(moduleDefault))
    diagramLibraries.echarts = lazyEcharts(() => import('echarts'))
    config({
      editorExtensions: {
        highlight: { instance: loaded.highlight ?? null },
        katex: { instance: loaded.katex ?? null },
        cropper: { instance: loaded.cropper ?? null },
        // Without screenfull the full-screen button reports "not supported".
        screenfull: { instance: loaded.screenfull ?? { isEnabled: false } },
        mermaid: { instance: diagramLibraries.mermaid },
        echarts: { instance: diagramLibraries.echarts },
        prettier: lazyPrettier(() =>
          Promise.all([import('prettier/standalone'), import('prettier/plugins/markdown')]).then(
            ([p, md]) => [moduleDefault(p), moduleDefault(md)],
          ),
        ),
      },
      markdownItConfig(md, { editorId }) {
        quickLinkTests(md.linkify)
        md.use(htmlFilterPlugin)
        md.use(chartOptionsPlugin)
        md.use(prefixFirstPlugin, { editorId })
        md.use(localImagesPlugin, { editorId, encode: pathUriComponent })
        // Last: it answers large documents before the others are asked.
        md.use(workerPreviewPlugin, { editorId })
      },
      codeMirrorExtensions(extensions, { editorId }) {
        // The library's long-link shortening, looking again only at the lines
        // a change touched (see long-links.js); its options are kept.
        const kept = extensions.map((e) => (e.type === 'linkShortener' ? { ...e, extension: longLinks } : e))
        return [...kept, { type: 'kivoSourceChanges', extension: sourceChanges(editorId) }]
      },
      markdownItPlugins(plugins, { editorId }) {
        // Where the editor lists the headings (its catalog) as it renders.
        const heading = plugins.find((p) => p.type === 'heading')
        if (heading) noteHeadsRef(editorId, heading.options.headsRef)
        return plugins
      },
    })
    return missing
  })()
  return prepared
}
