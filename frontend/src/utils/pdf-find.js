// Finding text in a PDF: the text of each page as pdf.js reports it, the
// matches of a query in it, and their highlights in a page's text layer.
//
// A page's text is the strings of its text items (pdf.js `getTextContent`)
// one after another, with a line feed after an item that ends a line. The
// text layer has one span per item, in the same order, so a match given as
// offsets into the page's text maps onto the spans it covers.

// Returns the searchable text of one page from its text content
// ({ items: [{ str, hasEOL }] }): { text, starts, lengths }, where starts[i]
// and lengths[i] are the offset and length of item i's string in text. Items without a string (marked-content
// markers) are skipped, as the text layer skips them.
export function pageText(content) {
  const starts = []
  const lengths = []
  let text = ''
  for (const item of content.items) {
    if (item.str === undefined) continue
    starts.push(text.length)
    lengths.push(item.str.length)
    text += item.str
    if (item.hasEOL) text += '\n'
  }
  return { text, starts, lengths }
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
}

// Returns a matcher for `query`: a function from a text to the list of
// [start, end) offsets of its matches, non-overlapping, in order. Case is
// ignored unless matchCase (Unicode case folding, which keeps offsets into
// the original text). An empty query matches nothing.
export function makeMatcher(query, { matchCase = false } = {}) {
  if (!query) return () => []
  const pattern = new RegExp(escapeRegExp(query), matchCase ? 'gu' : 'giu')
  return (text) => {
    const out = []
    pattern.lastIndex = 0
    for (const m of text.matchAll(pattern)) out.push([m.index, m.index + m[0].length])
    return out
  }
}

// Splits the match [start, end) of a page into pieces per text item:
// [{ item, from, to }] with offsets inside the item's string. `page` is a
// pageText() result.
export function matchPieces(page, start, end) {
  const pieces = []
  const { starts, lengths } = page
  // The last item starting at or before `start`.
  let lo = 0
  let hi = starts.length - 1
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1
    if (starts[mid] <= start) lo = mid
    else hi = mid - 1
  }
  for (let i = lo; i < starts.length && starts[i] < end; i++) {
    const from = Math.max(start - starts[i], 0)
    const to = Math.min(end - starts[i], lengths[i])
    if (to > from) pieces.push({ item: i, from, to })
  }
  return pieces
}

// Draws the highlights of `matches` ([{ start, end, index }] of one page,
// in order) into the text layer whose item spans are `spans` (pdf.js
// TextLayer's textDivs, with their strings `strings`). The match whose index
// is `selected` gets the class "selected" as well. Earlier highlights in
// these spans are replaced. Returns the first highlight element of each
// match, by match index.
export function paintHighlights(page, spans, strings, matches, selected) {
  clearHighlights(spans, strings)
  const perItem = new Map()
  for (const m of matches) {
    for (const piece of matchPieces(page, m.start, m.end)) {
      if (!perItem.has(piece.item)) perItem.set(piece.item, [])
      perItem.get(piece.item).push({ ...piece, index: m.index })
    }
  }
  const firstElement = new Map()
  for (const [item, pieces] of perItem) {
    const span = spans[item]
    const str = strings[item]
    if (!span || str === undefined) continue
    span.textContent = ''
    let at = 0
    for (const p of pieces) {
      if (p.from > at) span.append(str.slice(at, p.from))
      const mark = document.createElement('span')
      mark.className = p.index === selected ? 'highlight selected' : 'highlight'
      mark.textContent = str.slice(p.from, p.to)
      mark.dataset.match = String(p.index)
      span.append(mark)
      if (!firstElement.has(p.index)) firstElement.set(p.index, mark)
      at = p.to
    }
    if (at < str.length) span.append(str.slice(at))
    span.dataset.highlighted = ''
  }
  return firstElement
}

// Puts the plain strings back into every highlighted span.
export function clearHighlights(spans, strings) {
  spans.forEach((span, i) => {
    if (span.dataset.highlighted === undefined) return
    span.textContent = strings[i]
    delete span.dataset.highlighted
  })
}

// Runs `task(n)` for n = 1..count with at most `limit` tasks at a time, in
// order of n as far as the limit allows. Stops starting new tasks once
// `stopped()` is true. Resolves when every started task has settled;
// rejects with the first failure.
export async function forEachPage(count, limit, task, stopped = () => false) {
  let next = 1
  const lane = async () => {
    while (next <= count && !stopped()) {
      const n = next++
      await task(n)
    }
  }
  const lanes = []
  for (let i = 0; i < Math.min(limit, count); i++) lanes.push(lane())
  await Promise.all(lanes)
}

// The pages 1..count in the order a search reads them: from `start` (clamped
// to the document) to the last page, then from the first page up to the one
// before `start`.
export function searchOrder(start, count) {
  const first = Math.min(Math.max(Math.floor(start) || 1, 1), Math.max(count, 1))
  const order = []
  for (let n = first; n <= count; n++) order.push(n)
  for (let n = 1; n < first; n++) order.push(n)
  return order
}
