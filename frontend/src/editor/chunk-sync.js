// Scroll sync between the source pane (CodeMirror) and the preview of a large
// document, whose preview is a list of chunks that hold their blocks only
// near the view (chunk-view.js). The editor library's own sync reads every
// `[data-line]` element of the preview; here the chunks' line ranges do that
// work, so a place far from the view is found without laying it out.
//
// Source to preview: the line at the source's top (with the fraction of it
// scrolled past) → the chunk holding it → the block of that chunk starting at
// or before it (the chunk is attached first, so its blocks are there) → a
// place between that block's top and the next one's, in proportion to the
// line → the preview scrolled to put that place at its top (ChunkView keeps
// the place while the chunks around it are attached and measured).
// Preview to source: the chunk at the preview's top → the block there → the
// line, by the same proportion → the source scrolled to put that line (and
// fraction) at its top. Both ways use the same points, so a place maps back
// to itself.
//
// A pane at the top or the end of its range brings the other one to the same
// end (the last lines of the source and the last blocks of the preview take
// different heights, so their tops never line up there).
//
// No feedback: the pane the sync scrolls is *driven*; its scroll events are
// the sync's own and move nothing until it has been still for SETTLE_MS, or
// until the user acts on it (wheel, pointer, key, touch), which makes it lead
// at once. A scroll of the driven preview from elsewhere (a jump made by the
// page, with no input of the user) is not lost: once the preview is still,
// a line at its top other than the one the sync left there makes it lead.
// A chunk measured above the view moves the preview's scroll
// position with its content (ChunkView keeps what is on screen still): the
// line at the top stays the same, and so does the source.
//
// Without a chunked preview (the editor's HTML view, or a preview rendered
// by the editor itself) the panes follow each other in proportion to their
// scroll ranges.
import { CHUNKS_CHANGED } from './chunk-find.js'

/** The source pane. */
export const SOURCE = 'source'
/** The preview pane. */
export const PREVIEW = 'preview'

/** A driven pane's scroll events are the sync's own until it is still for this long (ms). */
export const SETTLE_MS = 200

const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x))

/**
 * `points`: [{ line, y }] in document order (both only grow). Returns the
 * value of `to` ('line' or 'y') at `value` of `from` by linear interpolation
 * between the points around it; before the first point the first one's,
 * after the last the last one's.
 */
export function interpolate(points, from, to, value) {
  if (!points.length) return NaN
  let k = -1
  while (k + 1 < points.length && points[k + 1][from] <= value) k++
  if (k < 0) return points[0][to]
  if (k === points.length - 1) return points[k][to]
  const a = points[k]
  const b = points[k + 1]
  const span = b[from] - a[from]
  return span > 0 ? a[to] + ((value - a[from]) / span) * (b[to] - a[to]) : a[to]
}

/**
 * The points of chunk `index` of ChunkView `chunks`: its own element (its
 * first line, its top), then each top-level block that carries a data-line
 * when the chunk is attached, then the chunk's end (the next chunk's first
 * line and top; for the last chunk `lineCount` and its bottom). Each point
 * has `el`, the element whose top it is (null for the end of the last chunk).
 * Lines are 0-based, as data-line is. Reads the layout.
 */
export function chunkPoints(chunks, index, lineCount) {
  const { entries, layout } = chunks
  const entry = entries[index]
  const points = [{ line: entry.line, y: layout.top(entry.el), el: entry.el }]
  if (entry.attached) {
    for (const child of entry.el.children) {
      if (!child.hasAttribute('data-line')) continue
      const line = Number(child.getAttribute('data-line'))
      const y = layout.top(child)
      const last = points[points.length - 1]
      if (Number.isFinite(line) && line >= last.line && y >= last.y) points.push({ line, y, el: child })
    }
  }
  const last = points[points.length - 1]
  const next = entries[index + 1]
  const endLine = next ? next.line : lineCount
  const endY = next ? layout.top(next.el) : points[0].y + layout.height(entry.el)
  points.push({ line: Math.max(endLine, last.line), y: Math.max(endY, last.y), el: next?.el ?? null })
  return points
}

/**
 * Where line `line` (0-based, with a fraction) is in the preview of
 * ChunkView `chunks`: { el, offset }, the element of the block at or before
 * it (its chunk attached first) and how far below that element's top the
 * line is. Null when there are no chunks.
 */
export function previewPlace(chunks, line, lineCount) {
  const index = chunks.indexOfLine(Math.floor(line))
  if (index < 0) return null
  chunks.reveal(index)
  const points = chunkPoints(chunks, index, lineCount)
  let k = 0
  while (k + 2 < points.length && points[k + 1].line <= line) k++
  const a = points[k]
  const b = points[k + 1]
  const span = b.line - a.line
  const offset = span > 0 ? (clamp(line, a.line, b.line) - a.line) / span * (b.y - a.y) : 0
  return { el: a.el, offset }
}

/** Which end of its range the preview of ChunkView `chunks` is at: 'top', 'end' or null. */
export function previewEdge(chunks) {
  const { entries, layout } = chunks
  const view = layout.view()
  if (!entries.length || view.top <= 0) return 'top'
  const last = entries[entries.length - 1].el
  return view.top + view.height >= layout.top(last) + layout.height(last) - 1 ? 'end' : null
}

// The place that puts the preview at `edge` ('top' or 'end'), as previewPlace gives it.
function edgePlace(chunks, edge) {
  const { entries, layout } = chunks
  if (!entries.length) return null
  if (edge === 'top') return { el: entries[0].el, offset: -layout.top(entries[0].el) }
  const el = chunks.reveal(entries.length - 1)
  return { el, offset: layout.height(el) - layout.view().height }
}

/**
 * The line (0-based, with a fraction) at the top of the preview of
 * ChunkView `chunks`, or null when there are no chunks. Reads the layout.
 */
export function previewTopLine(chunks, lineCount) {
  const index = chunks.indexAtHeight(chunks.layout.view().top)
  if (index < 0) return null
  return interpolate(chunkPoints(chunks, index, lineCount), 'y', 'line', chunks.layout.view().top)
}

/**
 * The source pane over CodeMirror's EditorView `view`: lines 0-based, with
 * the fraction of a line scrolled past (a wrapped line counts all its rows).
 */
export function codeMirrorSource(view) {
  const topLine = () => {
    const h = view.scrollDOM.getBoundingClientRect().top - view.documentTop
    const block = view.lineBlockAtHeight(Math.max(0, h))
    const line = view.state.doc.lineAt(block.from).number - 1
    return line + (block.height > 0 ? clamp((h - block.top) / block.height, 0, 1) : 0)
  }
  const edge = () => {
    const s = view.scrollDOM
    if (s.scrollTop <= 0) return 'top'
    return s.scrollTop >= s.scrollHeight - s.clientHeight - 1 ? 'end' : null
  }
  // CodeMirror scrolls once it has measured the lines there (heights far
  // from its view are estimates until then). Every scroll of the source goes
  // this way: a scroll set directly before that would be undone by it.
  const scrollTo = (pos, y) => view.dispatch({ effects: view.constructor.scrollIntoView(pos, { y, yMargin: 0 }) })
  return {
    scroller: () => view.scrollDOM,
    lineCount: () => view.state.doc.lines,
    topLine,
    // Scrolls to put `line` at the top (the row of a wrapped line at its
    // fraction, by characters). Asked even when the line is at the top now:
    // an earlier request may still be waiting for CodeMirror's measuring.
    scrollToLine(line) {
      const doc = view.state.doc
      const n = clamp(Math.floor(line), 0, doc.lines - 1)
      const at = doc.line(n + 1)
      scrollTo(Math.min(at.from + Math.round(clamp(line - n, 0, 1) * at.length), at.to), 'start')
      return true
    },
    edge,
    // Scrolls to `edge` ('top' or 'end'), as scrollToLine does.
    scrollToEdge(to) {
      scrollTo(to === 'top' ? 0 : view.state.doc.length, to === 'top' ? 'start' : 'end')
      return true
    },
  }
}

/**
 * Which pane's scroll events move the other. `now()` gives the time in ms.
 * `driving(pane)`: the sync is scrolling `pane`; `input(pane)`: the user
 * acts on it; `leads(pane)` is asked for each scroll event of `pane`: false
 * while it is driven and not yet still for `settle` ms (each such event
 * starts that wait again), true otherwise.
 */
export function createScrollGate({ now = () => performance.now(), settle = SETTLE_MS } = {}) {
  const quietUntil = { [SOURCE]: 0, [PREVIEW]: 0 }
  return {
    driving(pane) {
      quietUntil[pane] = now() + settle
    },
    input(pane) {
      quietUntil[pane] = 0
    },
    leads(pane) {
      const t = now()
      if (t < quietUntil[pane]) {
        quietUntil[pane] = t + settle
        return false
      }
      return true
    },
  }
}

// Scrolls `to` to the same fraction of its scroll range as `from`; false
// when it is there already.
function followRatio(from, to) {
  if (!from || !to) return false
  const ratio = from.scrollTop / Math.max(1, from.scrollHeight - from.clientHeight)
  const target = Math.round(ratio * (to.scrollHeight - to.clientHeight))
  if (Math.abs(target - to.scrollTop) < 1) return false
  to.scrollTop = target
  return true
}

/**
 * The sync of one editor. `source`: { scroller(), lineCount(), topLine(),
 * scrollToLine(line) → true when asked to move, edge(), scrollToEdge(edge) }
 * (codeMirrorSource; the last two may be left out: the ends are then mapped
 * as any other place); `preview`: { chunks() → ChunkView or null,
 * scroller() → the preview's scrolling element or null, changed() → called
 * when the sync may have attached chunks }. `shown()`: whether
 * both panes are on screen. `frame(cb)` / `cancelFrame(id)` schedule the
 * work of a scroll event (by default one animation frame later). Starts off.
 * Page thread only.
 */
export class ScrollSync {
  constructor({ source, preview, shown = () => true, now, settle = SETTLE_MS, frame, cancelFrame, timer, clearTimer } = {}) {
    this.source = source
    this.preview = preview
    this.shown = shown
    this.settle = settle
    this.gate = createScrollGate({ now, settle })
    this.timer = timer ?? ((cb, ms) => setTimeout(cb, ms))
    this.clearTimer = clearTimer ?? ((id) => clearTimeout(id))
    this.checkId = 0
    // The line the sync left at the preview's top (null: none).
    this.previewLine = null
    this.frame = frame ?? ((cb) => requestAnimationFrame(cb))
    this.cancelFrame = cancelFrame ?? ((id) => cancelAnimationFrame(id))
    this.on = false
    this.pending = null
    this.frameId = 0
  }

  /** Turns the sync on or off; turned on, the preview follows the source at once. */
  setOn(on) {
    if (on === this.on) return
    this.on = on
    if (on) this.#schedule(SOURCE)
    else this.#cancel()
  }

  /** The user acts on `pane` (wheel, pointer, key, touch): it leads from now on. */
  input(pane) {
    this.gate.input(pane)
  }

  /** A scroll event of `pane`: the other pane follows in the next frame, unless the sync moved `pane`. */
  scrolled(pane) {
    if (!this.on) return
    if (this.gate.leads(pane)) this.#schedule(pane)
    else if (pane === PREVIEW) this.#checkWhenStill()
  }

  /** Moves the other pane to where `from` is now. */
  sync(from) {
    if (!this.on || !this.shown()) return
    const chunks = this.preview.chunks()
    if (from === SOURCE) {
      if (chunks) {
        const edge = this.source.edge?.()
        const place = edge
          ? edgePlace(chunks, edge)
          : previewPlace(chunks, this.source.topLine(), this.source.lineCount())
        if (!place) return
        chunks.scrollToTop(place.el, -place.offset)
        this.gate.driving(PREVIEW)
        this.previewLine = previewTopLine(chunks, this.source.lineCount())
        this.preview.changed?.()
      } else if (followRatio(this.source.scroller(), this.preview.scroller())) {
        this.gate.driving(PREVIEW)
      }
      return
    }
    if (chunks) {
      // The chunks at the top attached first: their blocks give the line.
      if (chunks.refresh()) this.preview.changed?.()
      const edge = this.source.scrollToEdge ? previewEdge(chunks) : null
      if (edge) {
        if (this.source.scrollToEdge(edge)) this.gate.driving(SOURCE)
        return
      }
      const line = previewTopLine(chunks, this.source.lineCount())
      if (line !== null && this.source.scrollToLine(line)) this.gate.driving(SOURCE)
    } else if (followRatio(this.preview.scroller(), this.source.scroller())) {
      this.gate.driving(SOURCE)
    }
  }

  /** Stops what is scheduled. */
  dispose() {
    this.on = false
    this.#cancel()
  }

  // Once the driven preview has had no scroll event for the settle time: it
  // leads when the line at its top is not the one the sync left there.
  #checkWhenStill() {
    this.clearTimer(this.checkId)
    this.checkId = this.timer(() => {
      this.checkId = 0
      const chunks = this.preview.chunks()
      if (!this.on || !chunks || this.previewLine === null || !this.shown()) return
      const line = previewTopLine(chunks, this.source.lineCount())
      if (line !== null && Math.abs(line - this.previewLine) > 0.5) this.#schedule(PREVIEW)
    }, this.settle + 20)
  }

  #schedule(pane) {
    this.pending = pane
    if (this.frameId) return
    this.frameId = this.frame(() => {
      this.frameId = 0
      const from = this.pending
      this.pending = null
      if (from) this.sync(from)
    })
  }

  #cancel() {
    this.clearTimer(this.checkId)
    this.checkId = 0
    if (this.frameId) this.cancelFrame(this.frameId)
    this.frameId = 0
    this.pending = null
  }
}

// Events by which the user moves a pane (the sync lets that pane lead).
const INPUT_EVENTS = ['wheel', 'pointerdown', 'keydown', 'touchstart']

/**
 * Runs the scroll sync of the editor `editorId` (element id of md-editor-v3)
 * inside `rootEl`, which holds the editor: listens, capturing, for the
 * panes' scroll events and the user's input there. `editorView()` returns
 * the editor's CodeMirror view (null before it exists). Returns
 * { setOn(on), dispose() }; it starts off. Page thread only.
 */
export function attachScrollSync(rootEl, { editorId, editorView, settle } = {}) {
  const previewScroller = () =>
    document.getElementById(`${editorId}-preview-wrapper`) ?? document.getElementById(`${editorId}-html-wrapper`)
  const chunks = () => {
    const wrapper = document.getElementById(`${editorId}-preview-wrapper`)
    const preview = document.getElementById(`${editorId}-preview`)
    return wrapper && preview?.parentElement === wrapper ? (preview.kivoChunks ?? null) : null
  }
  let source = null
  const sourceOf = () => {
    const view = editorView()
    if (!view) return null
    if (source?.view !== view) source = { view, ...codeMirrorSource(view) }
    return source
  }
  const sync = new ScrollSync({
    source: {
      scroller: () => sourceOf()?.scroller() ?? null,
      lineCount: () => sourceOf()?.lineCount() ?? 1,
      topLine: () => sourceOf()?.topLine() ?? 0,
      scrollToLine: (line) => sourceOf()?.scrollToLine(line) ?? false,
      edge: () => sourceOf()?.edge() ?? null,
      scrollToEdge: (edge) => sourceOf()?.scrollToEdge(edge) ?? false,
    },
    preview: {
      chunks,
      scroller: previewScroller,
      changed: () => document.getElementById(`${editorId}-preview`)?.dispatchEvent(new Event(CHUNKS_CHANGED)),
    },
    shown: () => {
      const view = editorView()
      const preview = previewScroller()
      return !!view && !!preview && view.scrollDOM.clientWidth > 0 && preview.clientWidth > 0
    },
    settle,
  })

  const paneOf = (target) => {
    if (!(target instanceof Element)) return null
    const view = editorView()
    const preview = previewScroller()
    if (view && (target === view.scrollDOM || view.dom.contains(target))) return SOURCE
    if (preview && (target === preview || preview.contains(target))) return PREVIEW
    // The editor's own scrollbars sit beside the pane they scroll.
    const bar = target.closest('.md-editor-custom-scrollbar')
    if (bar && view && bar.contains(view.scrollDOM)) return SOURCE
    if (bar && preview && bar.contains(preview)) return PREVIEW
    return null
  }
  const onScroll = (event) => {
    const view = editorView()
    if (view && event.target === view.scrollDOM) sync.scrolled(SOURCE)
    else if (event.target === previewScroller()) sync.scrolled(PREVIEW)
  }
  const onInput = (event) => {
    const pane = paneOf(event.target)
    if (pane) sync.input(pane)
  }
  rootEl.addEventListener('scroll', onScroll, { capture: true, passive: true })
  for (const type of INPUT_EVENTS) rootEl.addEventListener(type, onInput, { capture: true, passive: true })
  return {
    setOn: (on) => sync.setOn(on),
    dispose() {
      sync.dispose()
      rootEl.removeEventListener('scroll', onScroll, { capture: true })
      for (const type of INPUT_EVENTS) rootEl.removeEventListener(type, onInput, { capture: true })
    },
  }
}
