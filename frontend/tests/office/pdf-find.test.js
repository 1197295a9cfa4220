import { describe, expect, it } from 'vitest'
import {
  clearHighlights,
  forEachPage,
  makeMatcher,
  matchPieces,
  pageText,
  paintHighlights,
  searchOrder,
} from '@/utils/pdf-find.js'
import { createPdfFindProvider } from '@/utils/pdf-find-provider.js'

const content = (...items) => ({ items: items.map((i) => (typeof i === 'string' ? { str: i, hasEOL: false } : i)) })

describe('pageText', () => {
  it('joins item strings, a line feed after line ends, skipping markers', () => {
    const t = pageText(content('Hello ', { str: 'world', hasEOL: true }, { type: 'beginMarkedContent' }, '斑马'))
    expect(t.text).toBe('Hello world\n斑马')
    expect(t.starts).toEqual([0, 6, 12])
    expect(t.lengths).toEqual([6, 5, 2])
  })
})

describe('makeMatcher', () => {
  it.each([
    ['ignores case by default', 'zebra', {}, 'A Zebra, a zebra, ZEBRA', [[2, 7], [11, 16], [18, 23]]],
    ['keeps case when asked', 'Zebra', { matchCase: true }, 'A Zebra, a zebra', [[2, 7]]],
    ['takes the query literally', 'a.b(', {}, 'aXb( a.b(', [[5, 9]]],
    ['finds CJK text', '斑马', {}, '一匹斑马和斑马', [[2, 4], [5, 7]]],
    ['case-folds beyond ASCII', 'straße', {}, 'STRASSE Straße', [[8, 14]]],
    ['does not overlap matches', 'aa', {}, 'aaaa', [[0, 2], [2, 4]]],
    ['finds nothing for an empty query', '', {}, 'anything', []],
  ])('%s', (_, query, options, text, ranges) => {
    expect(makeMatcher(query, options)(text)).toEqual(ranges)
  })
})

describe('matchPieces', () => {
  const page = pageText(content('Hello ', { str: 'wor', hasEOL: false }, { str: 'ld', hasEOL: true }, 'next'))
  it.each([
    ['inside one item', 1, 4, [{ item: 0, from: 1, to: 4 }]],
    ['across items', 4, 11, [{ item: 0, from: 4, to: 6 }, { item: 1, from: 0, to: 3 }, { item: 2, from: 0, to: 2 }]],
    ['over a line end', 9, 14, [{ item: 2, from: 0, to: 2 }, { item: 3, from: 0, to: 2 }]],
  ])('%s', (_, start, end, pieces) => {
    expect(matchPieces(page, start, end)).toEqual(pieces)
  })
})

// A text layer as pdf.js builds it: one span per item.
function layer(strings) {
  const div = document.createElement('div')
  const spans = strings.map((s) => {
    const span = document.createElement('span')
    span.textContent = s
    div.append(span)
    return span
  })
  document.body.append(div)
  return { div, spans, strings }
}

describe('paintHighlights', () => {
  it('wraps each match, marks the selected one, keeps the text, and clears', () => {
    const strings = ['a Zebra and ', 'a zeb', 'ra']
    const { div, spans } = layer(strings)
    const page = pageText(content(...strings))
    const matches = makeMatcher('zebra')(page.text).map(([start, end], index) => ({ start, end, index: index + 7 }))
    const first = paintHighlights(page, spans, strings, matches, 8)
    expect(div.textContent).toBe(strings.join(''))
    const marks = [...div.querySelectorAll('.highlight')]
    expect(marks.map((m) => m.textContent)).toEqual(['Zebra', 'zeb', 'ra'])
    expect(marks.map((m) => m.dataset.match)).toEqual(['7', '8', '8'])
    expect(div.querySelectorAll('.highlight.selected')).toHaveLength(2)
    expect(first.get(7)).toBe(marks[0])
    expect(first.get(8)).toBe(marks[1])
    // Painting again replaces, never nests.
    paintHighlights(page, spans, strings, matches.slice(0, 1), -1)
    expect(div.querySelectorAll('.highlight')).toHaveLength(1)
    clearHighlights(spans, strings)
    expect(div.querySelectorAll('.highlight')).toHaveLength(0)
    expect(spans.map((s) => s.textContent)).toEqual(strings)
  })
})

describe('forEachPage', () => {
  it('visits every page once with at most `limit` at a time', async () => {
    let running = 0
    let most = 0
    const seen = []
    await forEachPage(50, 4, async (n) => {
      running++
      most = Math.max(most, running)
      await new Promise((r) => setTimeout(r, n % 3))
      seen.push(n)
      running--
    })
    expect(seen.sort((a, b) => a - b)).toEqual(Array.from({ length: 50 }, (_, i) => i + 1))
    expect(most).toBe(4)
  })
  it('stops starting pages once stopped', async () => {
    const seen = []
    await forEachPage(100, 2, async (n) => seen.push(n), () => seen.length >= 10)
    expect(seen.length).toBeLessThan(12)
  })
})

// A stand-in for PdfViewer: page texts, the text layers of "drawn" pages and
// the calls the provider makes.
function fakeViewer(pages, drawn) {
  const band = document.createElement('div')
  document.body.append(band)
  const layers = new Map()
  const viewer = {
    pdf: {},
    numPages: pages.length,
    destroyed: false,
    band,
    texts: new Map(),
    reads: 0,
    async text(n) {
      this.reads++
      if (!this.texts.has(n)) this.texts.set(n, pageText(content(...pages[n - 1])))
      return this.texts.get(n)
    },
    textLayer: (n) => layers.get(n) ?? null,
    draw(n) {
      const l = layer(pages[n - 1])
      l.div.className = 'textLayer'
      band.append(l.div)
      layers.set(n, l)
      return l
    },
    shown: [],
    async ensureTextLayer(n) {
      this.shown.push(n)
      if (!layers.has(n)) {
        await viewer.text(n)
        viewer.draw(n)
        provider.onTextLayer(n, layers.get(n))
      }
    },
  }
  let provider = null
  for (const n of drawn) viewer.draw(n)
  return { viewer, layers, setProvider: (p) => (provider = p) }
}

describe('PDF find provider', () => {
  const pages = [['Zebra on one'], ['nothing here'], ['a zebra ', 'and a ZEB', 'RA'], ['斑马']]

  it('counts matches on every page, highlights drawn pages, shows one and clears', async () => {
    const { viewer, layers, setProvider } = fakeViewer(pages, [1, 2])
    const provider = createPdfFindProvider(() => viewer)
    setProvider(provider)
    expect(await provider.find('zebra')).toEqual({ count: 3, shift: 0 })
    expect(layers.get(1).div.querySelectorAll('.highlight')).toHaveLength(1)
    expect(await provider.find('zebra', { matchCase: true })).toEqual({ count: 1, shift: 0 })
    expect(await provider.find('斑马')).toEqual({ count: 1, shift: 0 })
    expect(await provider.find('zebra')).toEqual({ count: 3, shift: 0 })

    // Match 2 is on page 3, not drawn yet: the viewer is asked to draw it.
    await provider.show(2)
    expect(viewer.shown).toEqual([3])
    const page3 = layers.get(3).div
    expect([...page3.querySelectorAll('.highlight')].map((m) => m.textContent)).toEqual(['zebra', 'ZEB', 'RA'])
    expect([...page3.querySelectorAll('.highlight.selected')].map((m) => m.textContent)).toEqual(['ZEB', 'RA'])
    // Moving on leaves one current match.
    await provider.show(0)
    expect(viewer.band.querySelectorAll('.highlight.selected')).toHaveLength(1)
    expect(layers.get(1).div.querySelector('.highlight.selected').textContent).toBe('Zebra')

    provider.clear()
    expect(viewer.band.querySelectorAll('.highlight')).toHaveLength(0)
    expect(layers.get(3).spans.map((s) => s.textContent)).toEqual(pages[2])
  })

  it('gives 0 without a document or query, and for a search overtaken by another', async () => {
    expect(await createPdfFindProvider(() => null).find('x')).toBe(0)
    const { viewer } = fakeViewer(pages, [])
    const provider = createPdfFindProvider(() => viewer)
    expect(await provider.find('')).toBe(0)
    const first = provider.find('zebra')
    const second = provider.find('斑马')
    expect(await first).toBe(0)
    expect(await second).toEqual({ count: 1, shift: 0 })
  })

  it('reads from the page in view onwards, wrapping, and reports matches in that order', async () => {
    const { viewer, layers, setProvider } = fakeViewer(pages, [3])
    viewer.page = 3
    const order = []
    const text = viewer.text.bind(viewer)
    viewer.text = (n) => {
      order.push(n)
      return text(n)
    }
    const provider = createPdfFindProvider(() => viewer)
    setProvider(provider)
    const progress = []
    const answer = await provider.find('zebra', { onProgress: (found) => progress.push(found) })
    expect(new Set(order)).toEqual(new Set([3, 4, 1, 2]))
    expect(order.slice(0, 2)).toEqual([3, 4])
    // Page 3's two matches are reported first, page 1's after wrapping.
    expect(progress).toEqual([2, 3])
    // In reading order page 1's match is number 0: the found ones move up by one.
    expect(answer).toEqual({ count: 3, shift: 1 })
    expect([...layers.get(3).div.querySelectorAll('.highlight')].map((m) => m.dataset.match)).toEqual(['1', '2', '2'])
  })

  it('shows a match by the numbering in force when asked, also across the renumbering', async () => {
    const { viewer, layers, setProvider } = fakeViewer(pages, [])
    viewer.page = 3
    const provider = createPdfFindProvider(() => viewer)
    setProvider(provider)
    let release
    const gate = new Promise((resolve) => (release = resolve))
    const text = viewer.text.bind(viewer)
    // Page 1 (read last) waits, so the search is still running when the first match is shown.
    viewer.text = async (n) => {
      if (n === 1) await gate
      return text(n)
    }
    let showing = null
    const searching = provider.find('zebra', {
      onProgress: (found) => {
        if (!showing) showing = provider.show(0)
      },
    })
    await new Promise((r) => setTimeout(r, 0))
    expect(showing).not.toBe(null)
    release()
    expect(await searching).toEqual({ count: 3, shift: 1 })
    await showing
    // Number 0 while searching was page 3's first match; it is still the current one.
    expect(viewer.shown).toEqual([3])
    expect([...layers.get(3).div.querySelectorAll('.highlight.selected')].map((m) => m.textContent)).toEqual(['zebra'])
    await provider.show(0)
    expect(viewer.shown).toEqual([3, 1])
    expect(viewer.band.querySelectorAll('.highlight.selected')).toHaveLength(1)
  })

  it('stops reading pages once its signal is aborted', async () => {
    const many = Array.from({ length: 200 }, (_, i) => [`page ${i + 1} zebra`])
    const { viewer } = fakeViewer(many, [])
    const provider = createPdfFindProvider(() => viewer)
    const controller = new AbortController()
    const answer = provider.find('zebra', {
      signal: controller.signal,
      onProgress: (found) => found >= 5 && controller.abort(),
    })
    expect(await answer).toBe(0)
    expect(viewer.reads).toBeLessThan(40)
  })
})

describe('PDF find provider with a second reader', () => {
  // A viewer whose page texts come slowly from either of two readers.
  function twoReaders(count) {
    const pages = Array.from({ length: count }, (_, i) => [`page ${i + 1}`, i % 10 === 0 ? ' zebra' : ''])
    const { viewer } = fakeViewer(pages, [])
    const reads = { first: [], second: [], opened: 0, released: 0 }
    const slow = (list) => async (n) => {
      list.push(n)
      await new Promise((r) => setTimeout(r, 1))
      if (!viewer.texts.has(n)) viewer.texts.set(n, pageText(content(...pages[n - 1])))
      return viewer.texts.get(n)
    }
    viewer.text = slow(reads.first)
    viewer.textReader = async () => {
      reads.opened++
      await new Promise((r) => setTimeout(r, 2))
      return slow(reads.second)
    }
    viewer.releaseTextReader = () => reads.released++
    return { viewer, reads }
  }

  it('shares a long document between both readers, each page read once, and ends the second', async () => {
    const { viewer, reads } = twoReaders(200)
    const provider = createPdfFindProvider(() => viewer)
    expect(await provider.find('zebra')).toEqual({ count: 20, shift: 0 })
    expect(reads.second.length).toBeGreaterThan(20)
    expect([...reads.first, ...reads.second].sort((a, b) => a - b)).toEqual(
      Array.from({ length: 200 }, (_, i) => i + 1),
    )
    expect(reads.released).toBe(1)
    // Every text is known now: the next search opens no second reader.
    expect(await provider.find('page 7')).toMatchObject({ count: 11 })
    expect(reads.opened).toBe(1)
  })

  it('reads a short document through the view alone', async () => {
    const { viewer, reads } = twoReaders(20)
    const provider = createPdfFindProvider(() => viewer)
    expect(await provider.find('zebra')).toEqual({ count: 2, shift: 0 })
    expect(reads.opened).toBe(0)
    expect(reads.first).toHaveLength(20)
  })
})

describe('searchOrder', () => {
  it.each([
    [1, 4, [1, 2, 3, 4]],
    [3, 4, [3, 4, 1, 2]],
    [4, 4, [4, 1, 2, 3]],
    [0, 3, [1, 2, 3]],
    [9, 3, [3, 1, 2]],
    [1, 0, []],
  ])('from page %i of %i', (start, count, order) => {
    expect(searchOrder(start, count)).toEqual(order)
  })
})
