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

/**
 * The page's chunk list after a change: a new array of
 * { id, line, html, htmlLine } where `html` carries the line numbers of line
 * `htmlLine` (chunks that only moved keep their HTML). `old` is not changed.
 */
export function applyChunkDelta(old, { start, end, middle, lineDelta }) {
  const tail = old.slice(old.length - end)
  const moved = lineDelta === 0 ? tail : tail.map((b) => ({ ...b, line: b.line + lineDelta }))
  return [...old.slice(0, start), ...middle.map((b) => ({ ...b, htmlLine: b.line })), ...moved]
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
