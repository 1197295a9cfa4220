// A CodeMirror document over one string. CodeMirror's own documents hold a
// string per line: a 100 MB JSON text of 2.4 million lines becomes 2.4
// million strings (about 140 MiB beside the text, and close to a second of
// splitting before the editor can show anything). Here the text stays one
// string and a typed array records where each line starts; the document is
// CodeMirror's balanced tree of nodes and leaves, but its nodes are made from
// that index only when something walks into them, and a line is cut from the
// string only when it is asked for. Edits go through CodeMirror's own tree
// code: the nodes an edit does not touch stay over the string.
//
// The line index is built in slices of the page's time (lineStartsInSlices),
// so it can be made between frames before the editor gets the text.
import { Text } from '@codemirror/state'

// CodeMirror's leaf, node and line classes (the package exports only Text).
const TextLeaf = Text.empty.constructor
const TextNode = Text.of(new Array(33).fill('')).constructor
const Line = Text.empty.lineAt(0).constructor

// Most lines in one of CodeMirror's leaves (its own branch factor).
const BRANCH = 32
// Leaf-level nodes whose leaves (line strings) are kept for the next walk.
const LEAF_CACHE = 64
// Time (ms) one slice of the line index may take before the page gets its turn.
const SLICE_MS = 8
// Lines found between two looks at the clock.
const LINES_BATCH = 2048

/**
 * Where each line of `text` starts (lines end at "\n"): a Uint32Array whose
 * first `count` entries are the starts, the first one 0. Returns
 * `{ starts, count, crlf }`, `crlf` true when some "\n" follows a "\r".
 * Any thread.
 */
export function lineStarts(text) {
  const builder = lineStartsBuilder(text)
  builder.step(Infinity)
  return builder.result
}

/**
 * `lineStarts` in steps: `step(deadline)` finds line starts until
 * `performance.now()` passes `deadline` and returns false, or returns true
 * once the whole text is done (`result` is then set).
 */
export function lineStartsBuilder(text) {
  let starts = new Uint32Array(Math.max(1024, Math.ceil(text.length / 32)))
  let count = 1
  let at = 0
  let crlf = false
  const self = {
    result: null,
    step(deadline) {
      if (self.result) return true
      let batch = 0
      for (;;) {
        const i = text.indexOf('\n', at)
        if (i < 0) break
        if (count === starts.length) {
          const next = new Uint32Array(starts.length * 2)
          next.set(starts)
          starts = next
        }
        starts[count++] = i + 1
        if (i > 0 && text.charCodeAt(i - 1) === 13) crlf = true
        at = i + 1
        if (++batch === LINES_BATCH) {
          batch = 0
          if (performance.now() > deadline) return false
        }
      }
      self.result = { starts: starts.subarray(0, count), count, crlf }
      return true
    },
  }
  return self
}

/**
 * Builds the line index of `text` in slices of `slice` ms, one per task
 * (`later(fn)` runs `fn` in a later task). Resolves with what `lineStarts`
 * gives, or with null when `signal.aborted` became true meanwhile. Page
 * thread.
 */
export function lineStartsInSlices(text, { slice = SLICE_MS, later = (fn) => setTimeout(fn, 0), signal } = {}) {
  const builder = lineStartsBuilder(text)
  return new Promise((resolve) => {
    const run = () => {
      if (signal?.aborted) return resolve(null)
      if (builder.step(performance.now() + slice)) resolve(builder.result)
      else later(run)
    }
    run()
  })
}

// The string, its line starts and line count, shared by every node over it.
class Store {
  constructor(text, starts, count) {
    this.text = text
    this.starts = starts
    this.count = count
  }

  // End of line `j` (before its "\n").
  lineEnd(j) {
    return j + 1 < this.count ? this.starts[j + 1] - 1 : this.text.length
  }

  leaf(a, b) {
    const lines = new Array(b - a)
    for (let j = a; j < b; j++) lines[j - a] = this.text.slice(this.starts[j], this.lineEnd(j))
    return new TextLeaf(lines, this.lineEnd(b - 1) - this.starts[a])
  }
}

// Leaf-level nodes' leaves, most recently used last.
const leafCache = new Map()

/**
 * Lines [a, b) of a store, more than BRANCH of them, as a CodeMirror node.
 * Its children (nodes, or leaves at the bottom) are made when first asked
 * for; line look-ups and string cuts go to the store directly.
 */
class StringNode extends TextNode {
  constructor(store, a, b) {
    super([], 0)
    this.store = store
    this.a = a
    this.b = b
    this.lines = b - a
    this.length = store.lineEnd(b - 1) - store.starts[a]
    this.made = null
  }

  // CodeMirror's node constructor assigns its children; these are made on demand.
  set children(_) {}

  get children() {
    if (this.made) return this.made
    const { a, b, store } = this
    const n = b - a
    // CodeMirror's own chunk size for a node of n lines, spread evenly.
    const parts = Math.ceil(n / Math.max(BRANCH, n >> 5))
    const out = new Array(parts)
    let bottom = true
    for (let k = 0; k < parts; k++) {
      const from = a + Math.floor((n * k) / parts)
      const to = a + Math.floor((n * (k + 1)) / parts)
      if (to - from > BRANCH) {
        out[k] = new StringNode(store, from, to)
        bottom = false
      } else {
        out[k] = store.leaf(from, to)
      }
    }
    if (!bottom) {
      // Nodes cost little and must stay the same objects (CodeMirror tells
      // unchanged parts of two documents apart by identity).
      this.made = out
      return out
    }
    // Leaves hold line strings: only the last few walked-into are kept, so
    // a walk through the whole text leaves nothing behind.
    const hit = leafCache.get(this)
    if (hit) {
      leafCache.delete(this)
      leafCache.set(this, hit)
      return hit
    }
    leafCache.set(this, out)
    if (leafCache.size > LEAF_CACHE) leafCache.delete(leafCache.keys().next().value)
    return out
  }

  lineInner(target, isLine, line, offset) {
    const { store, a, b } = this
    const base = store.starts[a]
    let j
    if (isLine) {
      j = a + (target - line)
    } else {
      // Last line of this node starting at or before the position.
      const pos = base + (target - offset)
      let lo = a
      let hi = b - 1
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1
        if (store.starts[mid] <= pos) lo = mid
        else hi = mid - 1
      }
      j = lo
    }
    const from = store.starts[j]
    const to = store.lineEnd(j)
    return new Line(offset + (from - base), offset + (to - base), line + (j - a), store.text.slice(from, to))
  }

  sliceString(from, to = this.length, lineSep = '\n') {
    from = Math.max(0, Math.min(this.length, from))
    to = Math.max(from, Math.min(this.length, to))
    const { store } = this
    const base = store.starts[this.a]
    const text = from === 0 && to === store.text.length && base === 0 ? store.text : store.text.slice(base + from, base + to)
    return lineSep === '\n' ? text : text.split('\n').join(lineSep)
  }

  flatten(target) {
    for (let j = this.a; j < this.b; j++) target.push(this.store.text.slice(this.store.starts[j], this.store.lineEnd(j)))
  }
}

/**
 * A CodeMirror document (`Text`) holding `text` with "\n" as the line end,
 * as `Text.of(text.split('\n'))` would, over the one string. `index`: the
 * text's `lineStarts` (made here when not given). Any thread; the result is
 * immutable like every CodeMirror document.
 */
export function stringText(text, index = lineStarts(text)) {
  const { starts, count } = index
  const store = new Store(text, starts, count)
  if (count <= BRANCH) return count === 1 && text === '' ? Text.empty : store.leaf(0, count)
  return new StringNode(store, 0, count)
}

/** Whether `doc` is (still wholly) a document made by `stringText`. */
export function isStringText(doc) {
  return doc instanceof StringNode
}
