// How the Markdown worker tells the page what changed in a document's chunks
// (runs of top-level blocks, see markdown-render.js): only the chunks that
// differ from its previous result travel; the page keeps the list.
import { shiftLines } from './markdown-render.js'

/**
 * The change from the chunks `sent` ([{ id, line, html }]) to `blocks`: the
 * first `start` and last `end` are the same chunks (the last ones `lineDelta`
 * lines further down), `middle` replaces the ones between.
 */
export function diffChunks(sent, blocks) {
  const max = Math.min(sent.length, blocks.length)
  let start = 0
  while (start < max && sent[start].id === blocks[start].id) start++
  let end = 0
  while (end < max - start && sent[sent.length - 1 - end].id === blocks[blocks.length - 1 - end].id) end++
  const lineDelta = end > 0 ? blocks[blocks.length - end].line - sent[sent.length - end].line : 0
  return { start, end, middle: blocks.slice(start, blocks.length - end), lineDelta }
}

/** True when the headings lists `a` (or null) and `b` ([{ text, level, line }]) are the same. */
export function sameHeads(a, b) {
  if (a === null || a.length !== b.length) return false
  for (let i = 0; i < a.length; i++) {
    if (a[i].text !== b[i].text || a[i].level !== b[i].level || a[i].line !== b[i].line) return false
  }
  return true
}

/**
 * Applies a change to the page's chunk list `list` ([{ id, line, html,
 * htmlLine }], where `html` carries the line numbers of line `htmlLine`) in
 * place and returns it: the chunks between the first `start` and the last
 * `end` are replaced by `middle` (their `htmlLine` set to their line), and
 * the last `end` chunks are moved `lineDelta` lines (their `line` only: their
 * HTML is given its new numbers when it is shown or joined). The work is
 * that of the chunks replaced and, when lines moved, one addition per chunk
 * after them; no chunk object is copied. Whoever holds the list or its
 * chunks sees the change.
 */
export function applyChunkDelta(list, { start, end, middle, lineDelta }) {
  const removed = list.length - end - start
  if (removed < 0 || start < 0 || end < 0) throw new RangeError(`a change of ${start} + ${end} chunks does not fit ${list.length}`)
  if (lineDelta !== 0) for (let i = list.length - end; i < list.length; i++) list[i].line += lineDelta
  for (const b of middle) b.htmlLine = b.line
  if (removed === 0 && middle.length === 0) return list
  if (removed === middle.length) {
    for (let i = 0; i < removed; i++) list[start + i] = middle[i]
  } else if (middle.length <= 50000) {
    list.splice(start, removed, ...middle)
  } else {
    // Too many to pass as arguments at once.
    const tail = list.splice(start + removed)
    list.length = start
    for (const b of middle) list.push(b)
    for (const b of tail) list.push(b)
  }
  return list
}

// Concatenates the HTML of blocks [from, to) in halves: the engine keeps the
// result as a rope over the chunks' strings (no copy until it is read), at
// most log2(n) deep.
function concatHtml(blocks, from, to) {
  if (to - from === 1) return blocks[from].html
  if (to <= from) return ''
  const mid = (from + to) >> 1
  return concatHtml(blocks, from, mid) + concatHtml(blocks, mid, to)
}

/**
 * The whole document's HTML from its chunk list, every line number in place.
 * A chunk whose HTML carries the numbers of another line is given its HTML
 * for its line now (`html`, `htmlLine` updated in place), so a moved chunk
 * is rewritten once, not on every join. The string is made of the chunks'
 * strings without copying them (the editor library mostly only passes it
 * on); it costs a copy of the whole only where its characters are read.
 */
export function joinChunks(blocks) {
  for (const b of blocks) {
    if (b.htmlLine !== undefined && b.htmlLine !== b.line) {
      b.html = shiftLines(b.html, b.line - b.htmlLine)
      b.htmlLine = b.line
    }
  }
  return concatHtml(blocks, 0, blocks.length)
}
