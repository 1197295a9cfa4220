// Find in the preview of a large document (chunk-view.js), where only the
// chunks near the view hold their blocks. Every chunk is searched: one
// holding its blocks in its elements' text, any other in the text of its HTML
// (parsed once per chunk, never laid out, kept while the chunk is unchanged).
// Matches never span two chunks (a chunk ends with a block). The matches in
// the chunks shown are painted like those of dom-find.js, again whenever
// chunks come near; showing a match attaches its chunk and scrolls to it.
import { findAll } from '@/composables/use-find.js'
import {
  CURRENT_HIGHLIGHT,
  MATCH_HIGHLIGHT,
  collectText,
  paint,
  rangeOver,
  searchable,
} from '@/composables/dom-find.js'

/** Event the preview's element gets when chunks entered or left it. */
export const CHUNKS_CHANGED = 'kivo-chunks-changed'

// Chunk entry → the text of its HTML. An edited chunk is a new entry.
const htmlTexts = new WeakMap()

/** The searchable text of a chunk's HTML (as collectText gives it for its blocks). */
export function htmlText(entry) {
  let text = htmlTexts.get(entry)
  if (text === undefined) {
    const template = document.createElement('template')
    template.innerHTML = entry.html
    text = collectText(template.content).text
    htmlTexts.set(entry, text)
  }
  return text
}

// The matches of `query` in an attached chunk: { ranges }.
function domMatches(entry, query, matchCase) {
  const { text, pieces } = collectText(entry.el)
  const doc = entry.el.ownerDocument
  return findAll(text, query, { matchCase }).map((start) => rangeOver(pieces, start, start + query.length, doc))
}

/**
 * A find provider over the ChunkView `getChunks()` returns (or null). Its
 * `find`, `show` and `clear` are those of createDomFinder; `find` also takes
 * `shownOnly`. Page thread only.
 */
export function createChunkFinder(getChunks) {
  let matches = [] // { entry, nth }: the nth match in the chunk
  let search = null // { query, matchCase, chunks }
  let current = null
  let shownRange = null // the range of the match shown last

  function attachedRanges() {
    const ranges = []
    if (!search) return ranges
    for (const entry of search.chunks.entries) {
      if (entry.attached) ranges.push(...domMatches(entry, search.query, search.matchCase))
    }
    return ranges
  }

  // The range of `match` in its chunk's elements (the chunk attached).
  function rangeOf(match) {
    const ranges = domMatches(match.entry, search.query, search.matchCase)
    return ranges[Math.min(match.nth, ranges.length - 1)] ?? null
  }

  function repaint() {
    paint(MATCH_HIGHLIGHT, attachedRanges())
    const range = current && current.entry.attached ? rangeOf(current) : null
    paint(CURRENT_HIGHLIGHT, range ? [range] : [])
  }

  function listen(on) {
    const root = search?.chunks.root
    if (!root) return
    if (on) root.addEventListener(CHUNKS_CHANGED, repaint)
    else root.removeEventListener(CHUNKS_CHANGED, repaint)
  }

  return {
    // `shownOnly`: only the chunks shown are searched (for their highlights).
    async find(query, { matchCase = false, shownOnly = false } = {}) {
      listen(false)
      matches = []
      current = null
      search = null
      const chunks = getChunks()
      if (!chunks || !searchable(query)) {
        paint(MATCH_HIGHLIGHT, [])
        paint(CURRENT_HIGHLIGHT, [])
        return 0
      }
      search = { query, matchCase, chunks }
      for (const entry of chunks.entries) {
        if (shownOnly && !entry.attached) continue
        const count = entry.attached
          ? domMatches(entry, query, matchCase).length
          : findAll(htmlText(entry), query, { matchCase }).length
        for (let nth = 0; nth < count; nth++) matches.push({ entry, nth })
      }
      listen(true)
      repaint()
      return matches.length
    },
    async show(index) {
      const match = matches[index]
      if (!match || !search) return
      const at = search.chunks.entries.indexOf(match.entry)
      if (at < 0) return // the chunk changed since the search
      current = match
      search.chunks.reveal(at)
      const range = rangeOf(match)
      const node = range?.startContainer
      const el = node?.nodeType === Node.ELEMENT_NODE ? node : node?.parentElement
      // Attaches the chunks near the match now rather than a frame later.
      if (el) search.chunks.scrollIntoView(el)
      shownRange = range
      repaint()
    },
    clear() {
      listen(false)
      matches = []
      current = null
      search = null
      paint(MATCH_HIGHLIGHT, [])
      paint(CURRENT_HIGHLIGHT, [])
    },
    /** The matches of the last search: [{ entry, nth }] (for tests). */
    matches: () => matches,
    /** The range of the match shown last (for tests). */
    shownRange: () => shownRange,
  }
}
