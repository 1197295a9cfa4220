// The editor's catalog (md-editor-v3's list of headings) over the preview of
// a large document (chunk-view.js). A click on a catalog entry makes the
// catalog scroll the preview to the element whose id the heading's text
// gives; in a preview that holds only the chunks near its view that element
// is usually not in the page, and the click did nothing. Here the click is
// seen first (capturing, on the editor's element): the chunk holding the
// heading is attached, the preview scrolled to put the heading at its top,
// and the event marked handled, which the catalog takes as "done" (its own
// documented use of preventDefault in its onClick).

/** Class of a catalog entry (its first child is a span titled with the heading's text). */
export const CATALOG_LINK_CLASS = 'md-editor-catalog-link'
// The catalog scrolls its headings this far below the view's top.
const CATALOG_OFFSET = 2

// The text of a catalog entry.
function linkText(link) {
  const span = link.firstElementChild
  return span?.getAttribute('title') ?? span?.textContent ?? ''
}

/**
 * The heading of `heads` ([{ text, level, line }], document order) that the
 * catalog entry `link` stands for: the nth heading with the entry's text,
 * where the entry is the nth of the catalog's entries with that text (the
 * catalog lists the headings in document order; it may leave deeper levels
 * out). Null when no heading has that text.
 */
export function headOfLink(link, heads) {
  const text = linkText(link)
  const catalog = link.parentElement?.closest('.md-editor-catalog') ?? link.parentElement
  let nth = 0
  for (const other of catalog?.querySelectorAll(`.${CATALOG_LINK_CLASS}`) ?? []) {
    if (other === link) break
    if (linkText(other) === text) nth++
  }
  const same = heads.filter((h) => h.text === text)
  return same[nth] ?? same[0] ?? null
}

// The heading element of `head` in the attached chunk element `chunkEl`.
function headingIn(chunkEl, head) {
  const headings = [...chunkEl.querySelectorAll('h1, h2, h3, h4, h5, h6')]
  return (
    headings.find((h) => h.getAttribute('data-line') === String(head.line)) ??
    headings.find((h) => h.id === head.text) ??
    chunkEl
  )
}

/**
 * Makes clicks on the catalog entries inside `editorEl` scroll the chunked
 * preview to their headings. `getChunks()` returns the preview's ChunkView
 * (null while the preview is not chunked: the catalog then works alone),
 * `getHeads()` the document's headings, `previewShown()` whether the preview
 * is on screen (when it is not, the catalog scrolls the source itself).
 * Returns a function that stops it. Page thread only.
 */
export function followCatalog(editorEl, { getChunks, getHeads, previewShown }) {
  const onClick = (event) => {
    const link = event.target?.closest?.(`.${CATALOG_LINK_CLASS}`)
    const chunks = getChunks()
    if (!link || !chunks || !editorEl.contains(link) || !previewShown()) return
    const head = headOfLink(link, getHeads() ?? [])
    if (!head) return
    const chunkEl = chunks.reveal(chunks.indexOfLine(head.line))
    if (!chunkEl) return
    event.preventDefault()
    chunks.scrollToTop(headingIn(chunkEl, head), CATALOG_OFFSET)
  }
  editorEl.addEventListener('click', onClick, true)
  return () => editorEl.removeEventListener('click', onClick, true)
}
