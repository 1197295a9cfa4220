// The PDF view's find provider (see composables/use-find.js): matches in the
// text of every page, highlighted in the text layers of the drawn pages.
//
// Each page's text comes from pdf.js once and stays cached in the viewer, so
// later searches read no page again. Pages drawn later (scrolled to, or after
// a zoom) get their highlights as soon as their text layer exists.
import { clearHighlights, forEachPage, makeMatcher, paintHighlights, searchOrder } from './pdf-find.js'

// Pages whose text is asked of pdf.js at the same time: keeps its workers
// busy without waiting for each answer in turn.
const PARALLEL_PAGES = 24
// From this many pages on, a search reads page texts through the viewer's
// second reader as well (a copy of the document on a worker of its own), so
// two threads read them; it is ended once every page's text is known.
const SECOND_READER_PAGES = 64

// Returns a provider over the viewer that `getViewer()` returns (a
// PdfViewer, or null before there is one), plus:
//   onTextLayer(n, layer)  for the viewer: a text layer was made or released
//   reset()                forget every match (the viewer was built anew)
// The provider answers progressively (see composables/use-find.js): pages are
// read from the one in view onwards, wrapping at the end, and the matches of
// each page are reported as soon as every page before it in that order has
// been read. Main thread only.
export function createPdfFindProvider(getViewer) {
  let matches = [] // [{ page, start, end, index }]: found order while searching, then reading order
  let byPage = new Map() // page -> the same match objects, in page order
  let selected = null // the current match
  let generation = 0
  const painted = new Map() // page -> Map(match index -> first element)

  function paint(n) {
    const viewer = getViewer()
    const layer = viewer?.textLayer(n)
    const text = viewer?.texts.get(n)
    if (!layer || !text) return
    painted.set(n, paintHighlights(text, layer.spans, layer.strings, byPage.get(n) ?? [], selected?.index ?? -1))
  }

  function unpaintAll() {
    const viewer = getViewer()
    for (const n of painted.keys()) {
      const layer = viewer?.textLayer(n)
      if (layer) clearHighlights(layer.spans, layer.strings)
    }
    painted.clear()
  }

  function forget() {
    unpaintAll()
    matches = []
    byPage = new Map()
    selected = null
  }

  return {
    async find(query, { matchCase = false, onProgress, signal } = {}) {
      const run = ++generation
      forget()
      const viewer = getViewer()
      if (!query || !viewer?.pdf) return 0
      const matcher = makeMatcher(query, { matchCase })
      const order = searchOrder(viewer.page || 1, viewer.numPages)
      const stale = () => run !== generation || !!signal?.aborted || viewer.destroyed || getViewer() !== viewer
      // Two readers once the second one is there: each page goes to the one
      // with fewer pages in flight.
      const readers = [{ read: (n) => viewer.text(n), busy: 0 }]
      if (viewer.numPages >= SECOND_READER_PAGES && viewer.texts.size < viewer.numPages && viewer.textReader) {
        viewer.textReader().then((read) => {
          if (read && !stale()) readers.push({ read, busy: 0 })
        })
      }
      const readText = async (n) => {
        const reader = readers.reduce((a, b) => (b.busy < a.busy ? b : a))
        reader.busy++
        try {
          return await reader.read(n)
        } finally {
          reader.busy--
        }
      }
      const ranges = new Array(order.length) // by place in `order`
      let done = 0 // places in `order` whose matches are taken in
      const takeIn = () => {
        const before = matches.length
        for (; done < order.length && ranges[done]; done++) {
          if (!ranges[done].length) continue
          const n = order[done]
          const list = ranges[done].map(([start, end]) => ({ page: n, start, end, index: 0 }))
          for (const m of list) {
            m.index = matches.length
            matches.push(m)
          }
          byPage.set(n, list)
          paint(n)
        }
        if (matches.length > before) onProgress?.(matches.length)
      }
      try {
        await forEachPage(
          order.length,
          PARALLEL_PAGES,
          async (i) => {
            const text = await readText(order[i - 1])
            if (stale()) return
            ranges[i - 1] = matcher(text.text)
            takeIn()
          },
          stale,
        )
      } catch (error) {
        if (stale()) return 0
        throw error
      }
      if (stale()) return 0
      if (viewer.texts.size >= viewer.numPages) viewer.releaseTextReader?.()
      // Reading order: the matches found after wrapping (pages before the
      // first one read) come first.
      const count = matches.length
      const wrapped = matches.filter((m) => m.page < order[0]).length
      matches.sort((a, b) => a.page - b.page || a.start - b.start)
      matches.forEach((m, i) => (m.index = i))
      for (const n of painted.keys()) paint(n)
      return { count, shift: wrapped }
    },

    async show(index) {
      const viewer = getViewer()
      const match = matches[index]
      if (!viewer || !match) return
      selected = match
      for (const el of viewer.band.querySelectorAll('.textLayer .highlight.selected')) {
        el.classList.remove('selected')
      }
      const run = generation
      await viewer.ensureTextLayer(match.page)
      if (run !== generation || selected !== match) return
      paint(match.page)
      const element = painted.get(match.page)?.get(match.index)
      if (element) element.scrollIntoView({ block: 'center', inline: 'nearest' })
    },

    clear() {
      generation++
      forget()
    },

    onTextLayer(n, layer) {
      if (!layer) painted.delete(n)
      else if (byPage.has(n)) paint(n)
    },

    reset() {
      generation++
      painted.clear()
      matches = []
      byPage = new Map()
      selected = null
    },
  }
}
