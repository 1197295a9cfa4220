// Find in the Markdown editor: one bar for both panes. While the source pane
// is shown, its text is searched (the count and the current match are the
// source's) and the preview highlights the same query's matches in its own
// text; when only the preview is shown, the preview's text is searched.
// Both panes are reached through the two functions given, so the editor's
// internals stay in one place. The preview of a large document, which holds
// only the blocks near its view, is searched chunk by chunk (chunk-find.js).
import { createCodeMirrorFinder } from './cm-find.js'
import { createDomFinder } from '@/composables/dom-find.js'
import { createChunkFinder } from './chunk-find.js'

// Laid out with a width: the editor's preview-only mode hides the source
// pane by giving it no width, not by taking it out of the layout.
function shown(el) {
  return !!el && el.isConnected && el.getClientRects().length > 0 && el.getBoundingClientRect().width > 0
}

/**
 * A find provider for a Markdown editor. `editorView()` returns the source
 * pane's CodeMirror view (or undefined), `previewRoot()` the preview's
 * element (or null).
 */
export function createMarkdownFinder({ editorView, previewRoot }) {
  const source = createCodeMirrorFinder(editorView)
  const domPreview = createDomFinder(previewRoot)
  // A large document's preview holds only the blocks near its view.
  const chunkPreview = createChunkFinder(() => previewRoot()?.kivoChunks ?? null)
  let preview = domPreview
  let searched = null
  return {
    async find(query, options) {
      source.clear()
      preview.clear()
      preview = previewRoot()?.kivoChunks ? chunkPreview : domPreview
      const view = editorView()
      const previewShown = shown(previewRoot())
      if (view && shown(view.dom)) {
        searched = source
        const count = await source.find(query, options)
        // Only the highlights are wanted of the preview here.
        if (previewShown) await preview.find(query, { ...options, shownOnly: true })
        return count
      }
      searched = previewShown ? preview : null
      return searched ? searched.find(query, options) : 0
    },
    async show(index) {
      await searched?.show(index)
    },
    clear() {
      searched = null
      source.clear()
      preview.clear()
    },
    /** Which pane the last search counted: "source", "preview" or "". */
    pane: () => (searched === source ? 'source' : searched === preview ? 'preview' : ''),
  }
}
