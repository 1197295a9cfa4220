// The preview of a large document as the Markdown worker renders it: a list
// of chunks (runs of top-level blocks), each with a number that stays the same
// while its text does, its first line and its HTML.
//
// Every chunk has one element of its own in the preview (CHUNK_CLASS, with
// the data-line of its first line, so lines map to places even where
// nothing else is shown; see chunk-sync.js). Only the chunks in or near the
// view hold their blocks (are *attached*); every other chunk's element is
// empty and given the height its blocks had when last shown, or an estimate
// from its HTML before that. So the web view never lays out more than a few
// screens of the document, however long it is. The element has no box of its
// own (no padding, border or formatting context): with its blocks inside, the
// page lays out exactly as without it. With `group`, the chunk elements are
// held in runs of about that many by group elements (no box of their own
// either): the web view lays out a block's children one by one whenever one
// of them changes, and a preview of tens of thousands of chunk elements side
// by side took over 100 ms per change, where a group and the groups take a
// few.
//
// The blocks of a chunk are made from its HTML the first time it is attached
// and kept, detached, while it is away (a diagram drawn in it stays the same
// element). After a rebuild only the chunks whose number changed are
// replaced; chunks that only moved get their data-line attributes moved:
// at once for the chunks whose blocks are in the document, and for the
// others a slice at a time in the tasks after (a line added near the top of
// a large document moves tens of thousands of chunks; their kept blocks are
// moved when they are attached again).
// When heights change above the view (an estimate corrected, a chunk
// attached), the scroll position is moved by the same amount, so what is on
// screen stays still. Page thread only.

import { traced } from './md-trace.js'

/** Class of a chunk's element. */
export const CHUNK_CLASS = 'kivo-chunk'
/** Class of an element holding a run of chunk elements (see `group`). */
export const GROUP_CLASS = 'kivo-chunk-group'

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

// The nodes of a chunk, with the line numbers of its place now.
function materialize(entry) {
  const nodes = parse(entry.html)
  if (entry.line !== entry.htmlLine) moveLines(nodes, entry.line - entry.htmlLine)
  entry.nodesLine = entry.line
  return nodes
}

// Chunk elements whose data-line is brought up to date per task, and the
// longest such task (ms).
const LINE_SLICE = 500
const LINE_SLICE_MS = 8

// Height guess for a chunk never shown: a line of text per line of its HTML
// (markdown-it ends every block and every code line with one) and per
// CHARS_PER_LINE characters of text.
const LINE_HEIGHT = 24
const CHARS_PER_LINE = 90

/** The estimated height in pixels of a chunk of `html` never laid out. */
export function estimateHeight(html) {
  const text = html.replace(/<[^>]*>/g, '')
  let lines = 0
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) lines++
  return LINE_HEIGHT * Math.max(1, lines + Math.ceil(text.length / CHARS_PER_LINE))
}

// The layout as the web view gives it: tops in the scroller's content.
function domLayout(scroller) {
  return {
    view: () => ({ top: scroller.scrollTop, height: scroller.clientHeight }),
    top(el) {
      return el.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop
    },
    height: (el) => el.getBoundingClientRect().height,
    scrollBy(dy) {
      scroller.scrollTop += dy
    },
    scrollIntoView: (el) => el.scrollIntoView({ block: 'center', inline: 'nearest' }),
  }
}

export class ChunkView {
  /**
   * `root`: the element the chunks go in (emptied first); `scroller`: the
   * scrolling element it is shown in (by default `root`).
   * `hooks.added(nodes)` is called with the top-level nodes of a chunk when
   * they are made (first attached), `hooks.attached(nodes, el)` each time they
   * enter the document (`el`: the chunk's element), `hooks.removed(nodes)` when they are dropped (the
   * chunk replaced or the view cleared). `margin`: chunks within this many
   * view heights above or below the view are attached; they are detached
   * when more than twice as far. `group`: chunk elements per group element
   * (0: the chunk elements are `root`'s children). `layout` replaces the web view's layout
   * (tests): { view() → { top, height }, top(el), height(el), scrollBy(dy),
   * scrollIntoView(el) }.
   */
  constructor(root, hooks = {}, { scroller = root, margin = 2, layout = null, group = 0 } = {}) {
    this.root = root
    this.group = group
    this.els = null // the chunk elements in order, while no change was made
    this.hooks = hooks
    this.margin = margin
    this.layout = layout ?? domLayout(scroller)
    // { id, line, html, htmlLine, el, elLine: the data-line on el, nodes: Node[] | null,
    //   nodesLine: the line their data-line values are for, attached, height: measured px | null, estimate,
    //   counted: the first measured height, added to measuredSum (undefined before) }
    this.entries = []
    this.linesFrom = Infinity // entries from this index on may carry an old data-line
    this.linesTimer = 0
    this.scale = 1 // measured / estimated heights of the chunks measured, as last applied
    this.measuredSum = 0
    this.estimatedSum = 0
    root.replaceChildren()
  }

  /** The number of chunks whose blocks are in the document now. */
  get attachedCount() {
    let n = 0
    for (const e of this.entries) if (e.attached) n++
    return n
  }

  /**
   * Replaces the chunks by `blocks` ([{ id, line, html, htmlLine }]; html
   * carries the line numbers of line `htmlLine`, by default `line`), then
   * attaches what is near the view (`refresh`); returns the number of
   * chunks replaced. Chunks replaced one for one while attached are
   * attached at once, the first chunk on screen kept where it was. Reads the
   * layout.
   */
  update(blocks) {
    const old = this.entries
    const max = Math.min(old.length, blocks.length)
    let start = 0
    while (start < max && old[start].id === blocks[start].id) start++
    let end = 0
    while (end < max - start && old[old.length - 1 - end].id === blocks[blocks.length - 1 - end].id) end++

    // A replaced chunk's measured height is the best guess for what replaces it.
    const replaced = old.slice(start, old.length - end)
    const inPlace = replaced.length === blocks.length - end - start
    // Chunks typed into where the reader is are shown at once, in the same
    // frame (one layout, not one for a stand-in of the old height and one
    // for the blocks); what is on screen is kept still from the layout as it
    // was before (its chunks have the same places in the list).
    const shown = inPlace ? replaced.map((entry) => entry.attached) : []
    const anchor = shown.includes(true) && this.layout.view().height > 0 ? this.#anchorIndex() : null
    for (const entry of replaced) this.#drop(entry)
    const middle = blocks.slice(start, blocks.length - end).map((b, i) => {
      const entry = { id: b.id, line: b.line, html: b.html, htmlLine: b.htmlLine ?? b.line, el: null, elLine: b.line, nodes: null, nodesLine: b.line, attached: false, height: null }
      entry.estimate = estimateHeight(entry.html)
      entry.el = document.createElement('div')
      entry.el.className = CHUNK_CLASS
      entry.el.setAttribute('data-line', String(entry.line))
      const guess = inPlace ? replaced[i].height : null
      entry.el.style.height = `${Math.round(guess ?? entry.estimate * this.scale)}px`
      return entry
    })
    const tail = old.slice(old.length - end)
    let moved = -1
    tail.forEach((entry, i) => {
      const block = blocks[blocks.length - end + i]
      if (entry.line === block.line) return
      entry.line = block.line
      // What is in the document moves now; the rest follows (see #moveLines).
      if (entry.attached) this.#lineUp(entry)
      else if (moved < 0) moved = start + middle.length + i
    })
    this.entries = [...old.slice(0, start), ...middle, ...tail]
    if (this.linesFrom !== Infinity) this.linesFrom = Math.min(this.linesFrom, start)
    if (moved >= 0) this.linesFrom = Math.min(this.linesFrom, moved)
    if (this.linesFrom !== Infinity && !this.linesTimer) this.linesTimer = setTimeout(() => this.#moveLines(), 0)
    if (middle.length || replaced.length) this.els = null
    if (middle.length) this.#insert(middle.map((entry) => entry.el), tail[0]?.el ?? null)
    if (anchor) {
      middle.forEach((entry, i) => {
        if (shown[i]) this.#attach(entry)
      })
      this.#keep({ el: this.entries[anchor.index].el, offset: anchor.offset })
    }
    traced('md.show.refresh', () => this.refresh())
    return middle.length
  }

  /** The chunk elements in document order (an array kept until the next change). */
  get elements() {
    this.els ??= this.entries.map((entry) => entry.el)
    return this.els
  }

  // Puts the chunk elements `els` before the chunk element `before` (null:
  // at the end), in groups when grouping.
  #insert(els, before) {
    const fragmentOf = (list) => {
      const fragment = document.createDocumentFragment()
      for (const el of list) fragment.appendChild(el)
      return fragment
    }
    const size = this.group
    if (!size) {
      this.root.insertBefore(fragmentOf(els), before)
      return
    }
    const newGroup = (list) => {
      const g = document.createElement('div')
      g.className = GROUP_CLASS
      g.appendChild(fragmentOf(list))
      return g
    }
    let at = 0
    let next = null // the group the new groups go before
    if (before) {
      const group = before.parentNode
      if (group.childElementCount + els.length <= 2 * size) {
        group.insertBefore(fragmentOf(els), before)
        return
      }
      // Many chunks: the group is cut at `before` and the new ones get their own groups.
      const rest = []
      for (let el = before; el; el = el.nextElementSibling) rest.push(el)
      next = newGroup(rest)
      group.after(next)
      if (!group.firstChild) group.remove()
    } else {
      const last = this.root.lastElementChild
      if (last) {
        at = Math.min(els.length, Math.max(0, size - last.childElementCount))
        last.appendChild(fragmentOf(els.slice(0, at)))
      }
    }
    const groups = document.createDocumentFragment()
    for (; at < els.length; at += size) groups.appendChild(newGroup(els.slice(at, at + size)))
    this.root.insertBefore(groups, next)
  }

  /**
   * Gives every chunk element the data-line of its line now (they are
   * brought up to date in the tasks after a change; see the top).
   */
  flushLines() {
    clearTimeout(this.linesTimer)
    this.linesTimer = 0
    for (let i = this.linesFrom; i < this.entries.length; i++) this.#lineUp(this.entries[i])
    this.linesFrom = Infinity
  }

  // A slice of the chunk elements given their lines, and the next one later.
  #moveLines() {
    this.linesTimer = 0
    const until = performance.now() + LINE_SLICE_MS
    const { entries } = this
    let i = this.linesFrom
    while (i < entries.length) {
      const stop = Math.min(entries.length, i + LINE_SLICE)
      for (; i < stop; i++) this.#lineUp(entries[i])
      if (performance.now() > until) break
    }
    this.linesFrom = i < entries.length ? i : Infinity
    if (this.linesFrom !== Infinity) this.linesTimer = setTimeout(() => this.#moveLines(), 0)
  }

  // The chunk's element (and its blocks, when in the document) numbered for its line.
  #lineUp(entry) {
    if (entry.elLine !== entry.line) {
      entry.el.setAttribute('data-line', String(entry.line))
      entry.elLine = entry.line
    }
    if (entry.attached && entry.nodesLine !== entry.line) {
      moveLines(entry.nodes, entry.line - entry.nodesLine)
      entry.nodesLine = entry.line
    }
  }

  /**
   * Attaches the chunks within `margin` view heights of the view, detaches
   * those further than twice that, records the heights of the attached ones
   * and keeps the first chunk on screen where it was. Reads the layout.
   * Returns true when something changed.
   */
  refresh() {
    let changed = false
    // A few rounds: chunks attached may be shorter than guessed, which
    // brings more of them near.
    for (let round = 0; round < 4; round++) {
      if (!this.#step()) break
      changed = true
    }
    return changed
  }

  /** The index of the chunk holding line `line` (the last one starting at or before it). */
  indexOfLine(line) {
    let lo = 0
    let hi = this.entries.length - 1
    if (hi < 0) return -1
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1
      if (this.entries[mid].line <= line) lo = mid
      else hi = mid - 1
    }
    return lo
  }

  /**
   * The index of the chunk at height `y` of the scroller's content (the
   * first one whose bottom is below it; the last one below the end), or -1
   * when there are none. Reads the layout.
   */
  indexAtHeight(y) {
    return Math.min(this.#firstEndingBelow(y), this.entries.length - 1)
  }

  /**
   * Attaches chunk `index` (whatever its distance from the view) and returns
   * its element, or null when there is none; the next `refresh` detaches it
   * again if it stays far.
   */
  reveal(index) {
    const entry = this.entries[index]
    if (!entry) return null
    if (!entry.attached) {
      const anchor = this.#anchor()
      this.#attach(entry)
      this.#keep(anchor)
    }
    return entry.el
  }

  /**
   * Scrolls element `el` (in an attached chunk) to the middle of the view
   * and attaches the chunks near it (`refresh`), which may move it: then
   * again, a few times at most.
   */
  scrollIntoView(el) {
    this.#follow(() => this.layout.scrollIntoView(el))
  }

  /**
   * Scrolls so that the top of element `el` (in an attached chunk) is
   * `offset` px below the view's top and attaches the chunks near it, as
   * `scrollIntoView` does.
   */
  scrollToTop(el, offset = 0) {
    this.#follow(() => {
      const dy = this.layout.top(el) - this.layout.view().top - offset
      if (Math.abs(dy) >= 1) this.layout.scrollBy(dy)
    })
  }

  // Scrolls with `scroll`, attaches what is near, and again while that
  // attached something: chunks shown for the first time may be taller or
  // shorter than estimated and move the target.
  #follow(scroll) {
    for (let round = 0; round < 4; round++) {
      scroll()
      if (!this.refresh()) break
    }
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
    clearTimeout(this.linesTimer)
    this.linesTimer = 0
    this.linesFrom = Infinity
    for (const entry of this.entries) this.#drop(entry)
    this.entries = []
    this.els = null
    this.measuredSum = 0
    this.estimatedSum = 0
    this.root.replaceChildren()
  }

  // One round of `refresh`; true when a chunk was attached or detached.
  #step() {
    const { entries, layout } = this
    if (!entries.length) return false
    const view = layout.view()
    if (view.height <= 0) return false // not shown: nothing to lay out
    this.#measure()
    const anchor = this.#anchor(view)
    const near = [view.top - view.height * this.margin, view.top + view.height * (1 + this.margin)]
    const far = [view.top - view.height * this.margin * 2, view.top + view.height * (1 + this.margin * 2)]
    const first = this.#firstEndingBelow(near[0])
    let changed = false
    for (let i = first; i < entries.length; i++) {
      const entry = entries[i]
      if (layout.top(entry.el) >= near[1]) break
      if (!entry.attached) {
        this.#attach(entry)
        changed = true
      }
    }
    for (const entry of entries) {
      if (!entry.attached) continue
      const top = layout.top(entry.el)
      if (top + (entry.height ?? 0) < far[0] || top > far[1]) {
        this.#detach(entry)
        changed = true
      }
    }
    // Estimates rescaled above the view move what is on screen as much as a
    // chunk attached there does.
    const rescaled = this.#rescale()
    if (changed || rescaled) this.#keep(anchor)
    return changed
  }

  // Records the heights of the attached chunks and what they say of the
  // estimates: a chunk's first measured height and its estimate count towards
  // the scale while the chunk is in the list (see #drop).
  #measure() {
    for (const entry of this.entries) {
      if (!entry.attached) continue
      const h = this.layout.height(entry.el)
      if (entry.height === null) {
        entry.counted = h
        this.measuredSum += h
        this.estimatedSum += entry.estimate
      }
      entry.height = h
    }
  }

  // Sizes the chunks never measured again when the estimates have proved far
  // off; true when it did.
  #rescale() {
    if (this.estimatedSum <= 0) return false
    const scale = this.measuredSum / this.estimatedSum
    if (Math.abs(scale / this.scale - 1) < 0.1) return false
    this.scale = scale
    for (const entry of this.entries) {
      if (!entry.attached && entry.height === null) entry.el.style.height = `${Math.round(entry.estimate * scale)}px`
    }
    return true
  }

  // The first chunk whose bottom is below `y` (tops only grow down the list).
  #firstEndingBelow(y) {
    const { entries, layout } = this
    let lo = 0
    let hi = entries.length
    while (lo < hi) {
      const mid = (lo + hi) >> 1
      const el = entries[mid].el
      if (layout.top(el) + layout.height(el) <= y) lo = mid + 1
      else hi = mid
    }
    return lo
  }

  // The first chunk on screen and its distance from the view's top.
  #anchor(view = this.layout.view()) {
    const at = this.#anchorIndex(view)
    return at && { el: this.entries[at.index].el, offset: at.offset }
  }

  // The index of the first chunk on screen and its distance from the view's top.
  #anchorIndex(view = this.layout.view()) {
    const index = Math.min(this.#firstEndingBelow(view.top), this.entries.length - 1)
    if (index < 0) return null
    return { index, offset: this.layout.top(this.entries[index].el) - view.top }
  }

  // Scrolls so that the anchor's chunk is as far from the view's top as before.
  #keep(anchor) {
    if (!anchor || anchor.offset > 0 || !this.root.contains(anchor.el)) return
    const view = this.layout.view()
    const dy = this.layout.top(anchor.el) - view.top - anchor.offset
    if (Math.abs(dy) >= 1) this.layout.scrollBy(dy)
  }

  #attach(entry) {
    const made = !entry.nodes
    if (made) entry.nodes = materialize(entry)
    entry.el.style.height = ''
    entry.el.replaceChildren(...entry.nodes)
    entry.attached = true
    this.#lineUp(entry)
    if (made) this.hooks.added?.(entry.nodes)
    this.hooks.attached?.(entry.nodes, entry.el)
  }

  #detach(entry) {
    if (entry.height !== null) entry.el.style.height = `${Math.round(entry.height)}px`
    else entry.el.style.height = `${Math.round(entry.estimate * this.scale)}px`
    entry.el.replaceChildren()
    entry.attached = false
  }

  #drop(entry) {
    // A chunk replaced no longer says anything of the estimates: typing into
    // one chunk replaces it on every key, and counting each version would
    // move the scale on and on until every chunk never shown is resized (a
    // style change and a layout of every chunk element in one frame).
    if (entry.counted !== undefined) {
      this.measuredSum -= entry.counted
      this.estimatedSum -= entry.estimate
      entry.counted = undefined
    }
    const parent = entry.el?.parentNode
    entry.el?.remove()
    if (parent && parent !== this.root && !parent.firstChild) parent.remove()
    if (entry.nodes) {
      for (const n of entry.nodes) n.remove()
      this.hooks.removed?.(entry.nodes)
    }
    entry.nodes = null
    entry.attached = false
  }
}
