// The PDF view's find provider (see composables/use-find.js): matches in the
// text of every page, highlighted in the text layers of the drawn pages.
//
// Each page's text comes from pdf.js once and stays cached in the viewer, so
// later searches read no page again. Pages drawn later (scrolled to, or after
// a zoom) get their highlights as soon as their text layer exists.
import { clearHighlights, forEachPage, makeMatcher, paintHighlights } from './pdf-find.js'

// Pages whose text is asked of pdf.js at the same time: keeps its worker
// busy without waiting for each answer in turn.
const PARALLEL_PAGES = 16

// Returns a provider over the viewer that `getViewer()` returns (a
// PdfViewer, or null before there is one), plus:
//   onTextLayer(n, layer)  for the viewer: a text layer was made or released
//   reset()                forget every match (the viewer was built anew)
// Main thread only.
export function createPdfFindProvider(getViewer) {
  let matches = [] // [{ page, start, end }] in reading order
  let byPage = new Map() // page -> [{ start, end, index }]
  let selected = -1
  let generation = 0
  const painted = new Map() // page -> Map(match index -> first element)

  function paint(n) {
    const viewer = getViewer()
    const layer = viewer?.textLayer(n)
    const text = viewer?.texts.get(n)
    if (!layer || !text) return
    painted.set(n, paintHighlights(text, layer.spans, layer.strings, byPage.get(n) ?? [], selected))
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
    selected = -1
  }

  return {
    async find(query, { matchCase = false } = {}) {
      const run = ++generation
      forget()
      const viewer = getViewer()
      if (!query || !viewer?.pdf) return 0
      const matcher = makeMatcher(query, { matchCase })
      const perPage = new Array(viewer.numPages)
      const stale = () => run !== generation || viewer.destroyed || getViewer() !== viewer
      await forEachPage(
        viewer.numPages,
        PARALLEL_PAGES,
        async (n) => {
          const text = await viewer.text(n)
          perPage[n - 1] = matcher(text.text)
        },
        stale,
      )
      if (stale()) return 0
      perPage.forEach((ranges, i) => {
        if (!ranges?.length) return
        const list = []
        for (const [start, end] of ranges) {
          list.push({ start, end, index: matches.length })
          matches.push({ page: i + 1, start, end })
        }
        byPage.set(i + 1, list)
      })
      for (const n of byPage.keys()) paint(n)
      return matches.length
    },

    async show(index) {
      const viewer = getViewer()
      const match = matches[index]
      if (!viewer || !match) return
      selected = index
      for (const el of viewer.band.querySelectorAll('.textLayer .highlight.selected')) {
        el.classList.remove('selected')
      }
      const run = generation
      await viewer.ensureTextLayer(match.page)
      if (run !== generation || selected !== index) return
      paint(match.page)
      const element = painted.get(match.page)?.get(index)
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
      selected = -1
    },
  }
}
