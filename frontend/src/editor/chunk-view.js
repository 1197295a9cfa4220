// The preview of a large document as the Markdown worker renders it: a list
// of chunks (runs of top-level blocks), each with a number that stays the same
// while its text does, its first line and its HTML. After a rebuild only the
// chunks whose number changed are replaced; chunks that only moved (lines
// added or removed above them) keep their elements and get their data-line
// attributes moved. The elements of a chunk are made from its HTML only when
// it is shown: chunks are shown in order, the first ones at once, the rest a
// batch at a time (`showMore`), so a large document is never laid out in one
// go. Page thread only.

function parse(html) {
  const template = document.createElement('template')
  template.innerHTML = html
  return Array.from(template.content.childNodes)
}

function moveLines(nodes, delta) {
  for (const node of nodes) {
    if (node.nodeType !== Node.ELEMENT_NODE) continue
    const els = node.hasAttribute('data-line') ? [node, ...node.querySelectorAll('[data-line]')] : node.querySelectorAll('[data-line]')
    for (const el of els) el.setAttribute('data-line', String(Number(el.getAttribute('data-line')) + delta))
  }
}

// Chunks added after the end of a fully shown document that are shown at once.
const APPEND_AT_ONCE = 50

// The nodes of a chunk, with the line numbers of its place now.
function materialize(entry) {
  const nodes = parse(entry.html)
  if (entry.line !== entry.htmlLine) moveLines(nodes, entry.line - entry.htmlLine)
  return nodes
}

export class ChunkView {
  /**
   * `root`: the element the blocks go in (emptied first). `hooks.added(nodes)`
   * is called with the top-level nodes of each chunk when they enter the
   * document, `hooks.removed(nodes)` when they leave it.
   */
  constructor(root, hooks = {}) {
    this.root = root
    this.hooks = hooks
    this.entries = [] // { id, line, html, htmlLine, nodes: Node[] | null }
    this.shown = 0 // entries[0, shown) are in the document
    root.replaceChildren()
  }

  /** True while some chunks wait to be shown. */
  get pending() {
    return this.shown < this.entries.length
  }

  /**
   * Replaces the chunks by `blocks` ([{ id, line, html, htmlLine }]; html
   * carries the line numbers of line `htmlLine`, by default `line`); returns
   * the number of chunks replaced.
   */
  update(blocks) {
    const old = this.entries
    const max = Math.min(old.length, blocks.length)
    let start = 0
    while (start < max && old[start].id === blocks[start].id) start++
    let end = 0
    while (end < max - start && old[old.length - 1 - end].id === blocks[blocks.length - 1 - end].id) end++

    for (let i = start; i < old.length - end; i++) this.#remove(old[i])
    const middle = blocks
      .slice(start, blocks.length - end)
      .map((b) => ({ id: b.id, line: b.line, html: b.html, htmlLine: b.htmlLine ?? b.line, nodes: null }))
    const tail = old.slice(old.length - end)
    tail.forEach((entry, i) => {
      const block = blocks[blocks.length - end + i]
      if (entry.line !== block.line && entry.nodes) moveLines(entry.nodes, block.line - entry.line)
      entry.line = block.line
    })
    // Shown at once when in the part shown, or a few added at the end of a
    // fully shown document; otherwise they wait their turn.
    const wasShown = start < this.shown || (this.shown === old.length && old.length > 0 && middle.length <= APPEND_AT_ONCE)
    this.entries = [...old.slice(0, start), ...middle, ...tail]
    if (wasShown && middle.length) {
      const before = tail[0]?.nodes?.[0] ?? null
      const fragment = document.createDocumentFragment()
      const added = []
      for (const entry of middle) {
        entry.nodes = materialize(entry)
        for (const n of entry.nodes) fragment.appendChild(n)
        added.push(entry.nodes)
      }
      this.root.insertBefore(fragment, before)
      for (const nodes of added) this.hooks.added?.(nodes)
    }
    let shown = 0
    while (shown < this.entries.length && this.entries[shown].nodes) shown++
    this.shown = shown
    return middle.length
  }

  /** Shows waiting chunks until `elements` top-level elements have been added; returns how many were. */
  showMore(elements) {
    const fragment = document.createDocumentFragment()
    const added = []
    let count = 0
    while (this.shown < this.entries.length && count < elements) {
      const entry = this.entries[this.shown++]
      entry.nodes = materialize(entry)
      for (const n of entry.nodes) {
        fragment.appendChild(n)
        if (n.nodeType === Node.ELEMENT_NODE) count++
      }
      added.push(entry.nodes)
    }
    this.root.appendChild(fragment)
    for (const nodes of added) this.hooks.added?.(nodes)
    return count
  }

  /** Puts `next` where the top-level node `prev` of a chunk was (a diagram drawn in place). */
  replaceNode(prev, next) {
    for (const entry of this.entries) {
      const i = entry.nodes?.indexOf(prev) ?? -1
      if (i >= 0) {
        entry.nodes[i] = next
        break
      }
    }
    prev.replaceWith(next)
  }

  /** Takes every chunk out of the document. */
  clear() {
    for (const entry of this.entries) this.#remove(entry)
    this.entries = []
    this.shown = 0
  }

  #remove(entry) {
    if (!entry.nodes) return
    for (const n of entry.nodes) n.remove()
    this.hooks.removed?.(entry.nodes)
    entry.nodes = null
  }
}
