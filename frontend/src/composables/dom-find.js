// Find in text drawn as DOM (Word pages, the Markdown preview). The matches
// are ranges over the element's text nodes, painted with the CSS Custom
// Highlight API (`::highlight(kivo-find)` and `::highlight(kivo-find-current)`
// in styles/index.css), so the document's own elements are never changed: a
// renderer that redraws its DOM loses nothing and keeps no stray spans.
//
// Text is matched across the inline elements a renderer splits a line into
// ("Hel<b>lo</b>" holds "Hello"), never across the edge of a block element.
import { findAll } from './use-find.js'

export const MATCH_HIGHLIGHT = 'kivo-find'
export const CURRENT_HIGHLIGHT = 'kivo-find-current'

// Elements that start a new line of text: a match never spans two of them.
const BLOCK_TAGS = new Set([
  'ADDRESS', 'ARTICLE', 'ASIDE', 'BLOCKQUOTE', 'BR', 'CAPTION', 'DD', 'DETAILS', 'DIV', 'DL', 'DT',
  'FIELDSET', 'FIGCAPTION', 'FIGURE', 'FOOTER', 'FORM', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'HEADER',
  'HR', 'LI', 'MAIN', 'NAV', 'OL', 'P', 'PRE', 'SECTION', 'SUMMARY', 'TABLE', 'TBODY', 'TD', 'TFOOT',
  'TH', 'THEAD', 'TR', 'UL',
])
// Elements whose text is never shown as text.
const SKIPPED_TAGS = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'TEXTAREA', 'svg', 'SVG'])
// Joins the text of two blocks; never part of a query.
const BLOCK_BREAK = '\u0000'

function blockOf(node, root) {
  for (let el = node.parentElement; el && el !== root; el = el.parentElement) {
    if (BLOCK_TAGS.has(el.tagName)) return el
  }
  return root
}

/**
 * The text under `root` as one string with the text node holding each part:
 * { text, pieces: [{ node, start }] } where `start` is the node's offset in
 * `text`. Blocks are joined by a character no query holds.
 */
export function collectText(root) {
  const doc = root.ownerDocument
  const walker = doc.createTreeWalker(root, 4 /* NodeFilter.SHOW_TEXT */, {
    acceptNode(node) {
      for (let el = node.parentElement; el && el !== root; el = el.parentElement) {
        if (SKIPPED_TAGS.has(el.tagName)) return 2 // FILTER_REJECT
      }
      return 1 // FILTER_ACCEPT
    },
  })
  const pieces = []
  let text = ''
  let lastBlock = null
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const value = node.nodeValue
    if (!value) continue
    const block = blockOf(node, root)
    if (lastBlock && block !== lastBlock) text += BLOCK_BREAK
    lastBlock = block
    pieces.push({ node, start: text.length })
    text += value
  }
  return { text, pieces }
}

// The piece holding offset `at` (the last piece starting at or before it).
function pieceAt(pieces, at) {
  let lo = 0
  let hi = pieces.length - 1
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1
    if (pieces[mid].start <= at) lo = mid
    else hi = mid - 1
  }
  return pieces[lo]
}

/**
 * The range over `pieces` (see collectText) from text offset `start` to `end`.
 */
export function rangeOver(pieces, start, end, doc) {
  const first = pieceAt(pieces, start)
  const last = pieceAt(pieces, end - 1)
  const range = doc.createRange()
  range.setStart(first.node, start - first.start)
  range.setEnd(last.node, end - last.start)
  return range
}

/** Whether `query` can be matched at all (it never holds the block break). */
export function searchable(query) {
  return !!query && !query.includes(BLOCK_BREAK)
}

/**
 * Ranges of every match of `query` in the text under `root` (see findAll for
 * case and overlap rules), in document order.
 */
export function findRanges(root, query, { matchCase = false } = {}) {
  if (!root || !searchable(query)) return []
  const { text, pieces } = collectText(root)
  const doc = root.ownerDocument
  return findAll(text, query, { matchCase }).map((start) => rangeOver(pieces, start, start + query.length, doc))
}

function highlights() {
  const registry = globalThis.CSS?.highlights
  return registry && typeof globalThis.Highlight === 'function' ? registry : null
}

/** Paints `ranges` as the page's highlight `name` (none: removes it). */
export function paint(name, ranges) {
  const registry = highlights()
  if (!registry) return
  if (ranges.length) registry.set(name, new globalThis.Highlight(...ranges))
  else registry.delete(name)
}

/** Scrolls the nearest scrolling ancestors so that `range` is in the middle. */
export function scrollRangeIntoView(range) {
  const el = range.startContainer.nodeType === 1 ? range.startContainer : range.startContainer.parentElement
  el?.scrollIntoView?.({ block: 'center', inline: 'nearest' })
}

/**
 * A find provider over the text under the element `getRoot()` returns (the
 * element may change between searches, as when a renderer redraws). Only one
 * provider's highlights show at a time: the highlights are the page's.
 */
export function createDomFinder(getRoot) {
  let ranges = []
  return {
    async find(query, { matchCase = false } = {}) {
      ranges = findRanges(getRoot(), query, { matchCase })
      paint(MATCH_HIGHLIGHT, ranges)
      paint(CURRENT_HIGHLIGHT, [])
      return ranges.length
    },
    async show(index) {
      const range = ranges[index]
      if (!range) return
      paint(CURRENT_HIGHLIGHT, [range])
      scrollRangeIntoView(range)
    },
    clear() {
      ranges = []
      paint(MATCH_HIGHLIGHT, [])
      paint(CURRENT_HIGHLIGHT, [])
    },
    /** The ranges of the last search (for tests and views that add to them). */
    ranges: () => ranges,
  }
}
