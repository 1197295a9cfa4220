// The Markdown editor's preview area (md-editor-v3's `previewComponent`).
//
// It shows the rendered HTML like the editor's own preview, with two changes
// that matter for large documents:
// - After a rebuild only the top-level blocks that differ from the previous
//   rendering are replaced (blocks equal at the start and at the end are
//   kept); the editor's own preview replaces everything from the first
//   difference on.
// - When many blocks arrive at once (opening a large file), the first screen
//   is shown at once and the rest is revealed a batch per frame. Every block
//   is in the document from the start (so diagrams, charts, copy buttons and
//   image zoom are set up for all of them); blocks still waiting are not
//   displayed, which spares the web view from laying out the whole document
//   in one go (seconds for a 1 MB file).
import { defineComponent, h, onBeforeUnmount, onMounted, ref, watch } from 'vue'
import './progressive-preview.css'

/** Class of blocks that are in the preview but not displayed yet. */
export const PENDING_CLASS = 'kivo-preview-pending'

// Blocks shown at once when a large number arrive; the rest a batch per
// frame, the batch sized so that a frame takes about FRAME_TARGET ms.
const FIRST_BLOCKS = 60
const FRAME_TARGET = 50
// Fewer new blocks than this are shown at once.
const PROGRESSIVE_FROM = 200

function parseBlocks(html) {
  const template = document.createElement('template')
  template.innerHTML = html
  return Array.from(template.content.childNodes)
}

/**
 * Replaces the children of `root` rendered from `previous` (parsed nodes, one
 * per child of `root`) by those of `next`, touching only the range between the
 * equal start and end. Returns the nodes inserted into `root`.
 */
export function patchBlocks(root, previous, next) {
  const max = Math.min(previous.length, next.length)
  let start = 0
  while (start < max && next[start].isEqualNode(previous[start])) start++
  let end = 0
  while (end < max - start && next[next.length - 1 - end].isEqualNode(previous[previous.length - 1 - end])) end++
  const live = root.childNodes
  const after = end > 0 ? live[live.length - end] : null
  for (let i = live.length - end - 1; i >= start; i--) live[i].remove()
  const inserted = []
  const fragment = document.createDocumentFragment()
  for (let i = start; i < next.length - end; i++) {
    const node = next[i].cloneNode(true)
    inserted.push(node)
    fragment.appendChild(node)
  }
  root.insertBefore(fragment, after)
  return inserted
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
    let pending = []
    let frame = 0
    let batch = 40
    let lastFrame = 0

    function revealBatch(now) {
      frame = 0
      // The last frame's length (mostly laying out the last batch) sizes this one.
      if (lastFrame) batch = Math.min(400, Math.max(10, Math.round((batch * FRAME_TARGET) / Math.max(1, now - lastFrame))))
      lastFrame = now
      let n = 0
      while (pending.length > 0 && n < batch) {
        const el = pending.shift()
        // Blocks replaced meanwhile are gone from the root. (The root itself
        // may be out of the document while its tab is not shown.)
        if (!root.value?.contains(el)) continue
        el.classList.remove(PENDING_CLASS)
        n++
      }
      if (pending.length > 0) frame = requestAnimationFrame(revealBatch)
      else lastFrame = 0
    }

    function show(html) {
      const next = parseBlocks(html)
      const inserted = patchBlocks(root.value, shown, next)
      shown = next
      const elements = inserted.filter((n) => n.nodeType === Node.ELEMENT_NODE)
      if (elements.length >= PROGRESSIVE_FROM) {
        for (const el of elements.slice(FIRST_BLOCKS)) {
          el.classList.add(PENDING_CLASS)
          pending.push(el)
        }
      }
      pending = pending.filter((el) => root.value.contains(el))
      if (pending.length > 0 && !frame) frame = requestAnimationFrame(revealBatch)
    }

    onMounted(() => show(props.html))
    // Before the editor's own reaction to the new HTML (it looks for diagrams
    // and charts after the next render), the blocks must be in place.
    watch(() => props.html, show, { flush: 'pre' })
    onBeforeUnmount(() => cancelAnimationFrame(frame))

    return () => h('div', { id: props.id, class: props.class, ref: root })
  },
})
