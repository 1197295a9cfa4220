// The Markdown editor's preview area (md-editor-v3's `previewComponent`).
//
// It shows the rendered HTML like the editor's own preview, with two changes
// that matter for large documents:
// - After a rebuild only the top-level blocks that differ from the previous
//   rendering are replaced (blocks equal at the start and at the end are
//   kept); the editor's own preview replaces everything from the first
//   difference on.
// - When many blocks arrive at the end at once (opening a large file), the
//   first screen is shown at once and the rest waits in a hidden holder, the
//   last child of the preview, from which a batch per frame moves out. Every
//   block is in the document from the start (so diagrams, charts, copy
//   buttons and image zoom are set up for all of them), but the web view
//   never lays out the whole document in one go (seconds for a 1 MB file).
// A large document rendered by the Markdown worker (worker-preview.js) is
// shown from the worker's results instead, chunk by chunk (chunk-view.js):
// only the chunks in or near the view hold their blocks, every other one is
// an empty element of its height. Diagrams are drawn when they come into
// view (lazy-diagrams.js) and formulas' spans are positioned only near the
// view (near-view.js); a click in the editor's catalog attaches its heading's
// chunk first (chunk-catalog.js). The preview exposes its ChunkView as
// `element.kivoChunks` (find in the preview reaches chunks not shown). This
// is where the preview's final DOM is made in both cases: `show` for the
// editor's HTML, `showResult` for the worker's.
import { defineComponent, h, onBeforeUnmount, onMounted, ref, watch } from 'vue'
import './progressive-preview.css'
import { ChunkView } from './chunk-view.js'
import { CHUNKS_CHANGED } from './chunk-find.js'
import { createLazyDiagrams } from './lazy-diagrams.js'
import { setUpCopyButtons } from './copy-buttons.js'
import { activeState, watchResults } from './worker-preview.js'
import { diagramLibraries } from './lazy-instances.js'
import { createNearView } from './near-view.js'
import { followCatalog } from './chunk-catalog.js'
import { traced } from './md-trace.js'

/** Class of the hidden holder of blocks not shown yet. */
export const HOLDER_CLASS = 'kivo-preview-pending'
/** Class of a preview shown from the worker's chunks. */
export const CHUNKED_CLASS = 'kivo-preview-chunked'

// Blocks shown at once when many arrive; then a batch per frame, sized so that
// a frame takes about FRAME_TARGET ms.
const FIRST_BLOCKS = 60
const FRAME_TARGET = 100
// Fewer new blocks than this are shown at once.
const PROGRESSIVE_FROM = 200
// Chunk elements per group element in a worker's preview (see chunk-view.js).
const CHUNK_GROUP = 128

// With `window.__kivoPreviewTiming = true` the preview's work after each
// result and scroll is recorded as performance measures (for probes).
function mark(name, start) {
  if (globalThis.__kivoPreviewTiming) performance.measure(name, { start, end: performance.now() })
}

function parseBlocks(html) {
  const template = document.createElement('template')
  template.innerHTML = html
  return Array.from(template.content.childNodes)
}

function holderOf(root) {
  const last = root.lastChild
  return last?.nodeType === Node.ELEMENT_NODE && last.classList.contains(HOLDER_CLASS) ? last : null
}

/** The blocks of `root` in order: those shown, then those waiting. */
export function blocksOf(root) {
  const holder = holderOf(root)
  const blocks = Array.from(root.childNodes)
  if (holder) blocks.splice(blocks.length - 1, 1, ...holder.childNodes)
  return blocks
}

/**
 * Replaces the blocks of `root` rendered from `previous` (parsed nodes, one
 * per block) by those of `next`, touching only the range between the equal
 * start and end. When `progressive` and many blocks are inserted at the end,
 * all but the first few go into the hidden holder. Returns the number of
 * blocks waiting in the holder.
 */
export function patchBlocks(root, previous, next, progressive = false) {
  const max = Math.min(previous.length, next.length)
  let start = 0
  while (start < max && next[start].isEqualNode(previous[start])) start++
  let end = 0
  while (end < max - start && next[next.length - 1 - end].isEqualNode(previous[previous.length - 1 - end])) end++
  const live = blocksOf(root)
  const after = end > 0 ? live[live.length - end] : null
  for (let i = live.length - end - 1; i >= start; i--) live[i].remove()

  let holder = holderOf(root)
  const inserted = next.slice(start, next.length - end).map((n) => n.cloneNode(true))
  const place = (nodes, parent, before) => {
    const fragment = document.createDocumentFragment()
    for (const n of nodes) fragment.appendChild(n)
    parent.insertBefore(fragment, before)
  }
  if (after) {
    // Before a kept block: in the holder when that block still waits.
    place(inserted, after.parentNode, after)
  } else {
    const elements = inserted.filter((n) => n.nodeType === Node.ELEMENT_NODE).length
    if (progressive && elements >= PROGRESSIVE_FROM && !holder?.firstChild) {
      let shown = 0
      let cut = inserted.length
      for (let i = 0; i < inserted.length; i++) {
        if (inserted[i].nodeType === Node.ELEMENT_NODE && ++shown > FIRST_BLOCKS) {
          cut = i
          break
        }
      }
      if (!holder) {
        holder = document.createElement('div')
        holder.className = HOLDER_CLASS
        root.appendChild(holder)
      }
      place(inserted.slice(0, cut), root, holder)
      place(inserted.slice(cut), holder, null)
    } else if (holder?.firstChild) {
      place(inserted, holder, null)
    } else {
      place(inserted, root, holder)
    }
  }
  if (holder && !holder.firstChild) holder.remove()
  return holder && holder.parentNode === root ? holder.childNodes.length : 0
}

export default defineComponent({
  name: 'ProgressivePreview',
  props: {
    id: { type: String, required: true },
    class: { type: [String, Array, Object], required: true },
    html: { type: String, required: true },
  },
  setup(props) {
    const root = ref(null)
    let shown = [] // parsed nodes of the HTML now shown (kept as rendered)
    let frame = 0
    let batch = 40
    let lastFrame = 0
    const editorId = props.id.replace(/-preview$/, '')
    let chunks = null // ChunkView while a worker's result is shown
    let diagrams = null
    let near = null
    const chunked = ref(false)
    let chunksScroller = null
    let stopCatalog = null

    // Sizes the next batch so that a frame takes about FRAME_TARGET ms.
    function sizeBatch(now) {
      if (lastFrame) {
        const took = Math.max(1, now - lastFrame)
        batch = Math.min(1000, Math.max(50, Math.round((batch * FRAME_TARGET) / took)))
      }
      lastFrame = now
    }

    // The chunks near the view follow the scroll position and the view's size.
    let viewFrame = 0
    let resize = null
    const onScroll = () => {
      if (!viewFrame) viewFrame = requestAnimationFrame(refreshChunks)
    }
    function refreshChunks() {
      viewFrame = 0
      const t0 = performance.now()
      if (chunks?.refresh()) root.value?.dispatchEvent(new Event(CHUNKS_CHANGED))
      mark('kivo-preview-refresh', t0)
    }

    function showResult(result) {
      const el = root.value
      if (!el) return
      if (!chunks) {
        cancelAnimationFrame(frame)
        frame = 0
        shown = []
        diagrams = createLazyDiagrams({
          libraries: () => diagramLibraries,
          replace: (prev, next) => chunks.replaceNode(prev, next),
        })
        chunked.value = true
        const scroller = el.parentElement ?? el
        // The chunks' elements (in groups, see chunk-view.js) are the blocks.
        near = createNearView(el, scroller, { elements: () => chunks?.elements ?? el.children })
        chunks = new ChunkView(
          el,
          {
            added(nodes) {
              diagrams.added(nodes)
              setUpCopyButtons(nodes)
            },
            // A chunk is attached where the reader is (or is going).
            attached: (nodes, chunk) => near.mark([chunk]),
            removed: (nodes) => diagrams.removed(nodes),
          },
          { scroller, group: CHUNK_GROUP },
        )
        scroller.addEventListener('scroll', onScroll, { passive: true })
        if (typeof ResizeObserver === 'function') {
          resize = new ResizeObserver(onScroll)
          resize.observe(scroller)
        }
        chunksScroller = scroller
        el.kivoChunks = chunks
        // The catalog's headings are mostly in chunks not attached.
        const editorEl = el.closest('.md-editor')
        if (editorEl) {
          stopCatalog = followCatalog(editorEl, {
            getChunks: () => chunks,
            getHeads: () => activeState(editorId)?.result?.heads ?? [],
            previewShown: () => el.isConnected && el.getBoundingClientRect().width > 0,
          })
        }
      }
      const t0 = performance.now()
      traced('md.show.update', () => chunks.update(result.blocks))
      traced('md.show.changed', () => el.dispatchEvent(new Event(CHUNKS_CHANGED)))
      mark('kivo-preview-update', t0)
    }

    function leaveChunks() {
      if (!chunks) return
      cancelAnimationFrame(frame)
      cancelAnimationFrame(viewFrame)
      frame = 0
      viewFrame = 0
      chunksScroller?.removeEventListener('scroll', onScroll)
      resize?.disconnect()
      resize = null
      stopCatalog?.()
      stopCatalog = null
      chunks.clear()
      delete root.value?.kivoChunks
      diagrams.dispose()
      near.dispose()
      chunks = null
      diagrams = null
      near = null
      chunked.value = false
    }

    function revealBatch(now) {
      frame = 0
      const el = root.value
      const holder = el && holderOf(el)
      if (!holder) {
        lastFrame = 0
        return
      }
      // The last frame's length (mostly laying out the last batch) sizes this one.
      sizeBatch(now)
      const fragment = document.createDocumentFragment()
      for (let n = 0; n < batch && holder.firstChild; n++) fragment.appendChild(holder.firstChild)
      el.insertBefore(fragment, holder)
      if (holder.firstChild) frame = requestAnimationFrame(revealBatch)
      else {
        holder.remove()
        lastFrame = 0
      }
    }

    function show(html) {
      const worker = activeState(editorId)
      if (worker) {
        // The worker's results are followed as they come (see below).
        if (worker.result) showResult(worker.result)
        return
      }
      leaveChunks()
      const next = parseBlocks(html)
      const waiting = patchBlocks(root.value, shown, next, true)
      shown = next
      if (waiting > 0 && !frame) frame = requestAnimationFrame(revealBatch)
    }

    onMounted(() => show(props.html))
    // Before the editor's own reaction to the new HTML (it looks for diagrams
    // and charts after the next render), the blocks must be in place.
    watch(() => props.html, show, { flush: 'pre' })
    const unwatch = watchResults(editorId, (result) => {
      if (activeState(editorId)) showResult(result)
    })
    onBeforeUnmount(() => {
      unwatch()
      cancelAnimationFrame(frame)
      cancelAnimationFrame(viewFrame)
      chunksScroller?.removeEventListener('scroll', onScroll)
      resize?.disconnect()
      stopCatalog?.()
      diagrams?.dispose()
      near?.dispose()
    })

    return () => h('div', { id: props.id, class: [props.class, chunked.value && CHUNKED_CLASS], ref: root })
  },
})
