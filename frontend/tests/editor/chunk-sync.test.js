import { describe, expect, it } from 'vitest'
import { EditorView } from '@codemirror/view'
import { EditorState } from '@codemirror/state'
import { ChunkView } from '@/editor/chunk-view.js'
import {
  codeMirrorSource,
  createScrollGate,
  interpolate,
  PREVIEW,
  previewTopLine,
  ScrollSync,
  SETTLE_MS,
  SOURCE,
} from '@/editor/chunk-sync.js'
import { BLOCK_HEIGHT, fakeChunkLayout } from '../support/fake-chunk-layout.js'

// A document of CHUNKS chunks of 10 lines each: chunk i starts at line 10i
// with a heading, a paragraph at +2 and, every fifth chunk, a code block at
// +4 running to the chunk's end (other chunks: a paragraph at +4).
const CHUNKS = 40
const LINES = CHUNKS * 10
function documentChunks() {
  return Array.from({ length: CHUNKS }, (_, i) => {
    const line = 10 * i
    const last = i % 5 === 0 ? `<pre data-line="${line + 4}"><code>${'x = 1\n'.repeat(6)}</code></pre>` : `<p data-line="${line + 4}">more ${i}</p>`
    return { id: i + 1, line, html: `<h2 data-line="${line}">Part ${i}</h2><p data-line="${line + 2}">text ${i}</p>${last}` }
  })
}

// The source pane: its top line, and the lines it was scrolled to.
function fakeSource(top = 0) {
  return {
    top,
    moves: [],
    scroller: () => null,
    lineCount: () => LINES,
    topLine() {
      return this.top
    },
    scrollToLine(line) {
      if (Math.abs(line - this.top) < 1e-6) return false
      this.top = line
      this.moves.push(line)
      return true
    },
  }
}

// A sync over a ChunkView laid out by the fake layout; frames run by hand,
// time is `clock.t`.
function makeSync({ view = {}, sourceTop = 0 } = {}) {
  const root = document.createElement('div')
  const layout = fakeChunkLayout(view)
  const chunks = new ChunkView(root, {}, { layout, margin: 2 })
  chunks.update(documentChunks())
  const source = fakeSource(sourceTop)
  const clock = { t: 1000 }
  const frames = []
  const timers = new Map()
  let changed = 0
  const sync = new ScrollSync({
    source,
    preview: { chunks: () => chunks, scroller: () => null, changed: () => changed++ },
    now: () => clock.t,
    frame: (cb) => frames.push(cb),
    cancelFrame: () => frames.splice(0),
    timer: (cb) => {
      timers.set(timers.size + 1, cb)
      return timers.size
    },
    clearTimer: (id) => timers.delete(id),
  })
  const runFrames = () => {
    for (const cb of frames.splice(0)) cb()
  }
  // The timers due, then the frames they asked for.
  const settle = () => {
    clock.t += SETTLE_MS + 20
    const due = [...timers.values()]
    timers.clear()
    for (const cb of due) cb()
    runFrames()
  }
  return { root, layout, chunks, source, clock, sync, runFrames, settle, changes: () => changed }
}

// The element of the block starting at `line`.
const blockAt = (root, line) => root.querySelector(`.kivo-chunk > [data-line="${line}"]`)

describe('interpolate', () => {
  const points = [
    { line: 0, y: 0 },
    { line: 4, y: 100 },
    { line: 4, y: 100 },
    { line: 10, y: 160 },
  ]
  it.each([
    ['before the first point', 'line', 'y', -3, 0],
    ['on the first point', 'line', 'y', 0, 0],
    ['between points', 'line', 'y', 2, 50],
    ['on a repeated point', 'line', 'y', 4, 100],
    ['after a repeated point', 'line', 'y', 7, 130],
    ['past the last point', 'line', 'y', 12, 160],
    ['back from heights', 'y', 'line', 130, 7],
    ['back from the top', 'y', 'line', 0, 0],
  ])('%s', (_, from, to, value, expected) => {
    expect(interpolate(points, from, to, value)).toBeCloseTo(expected, 6)
  })
})

describe('ScrollSync: source to preview and back', () => {
  // [case, source line, line of the block expected at the top, px below its top]
  const cases = [
    ['the first line', 0, 0, 0],
    ['a heading', 120, 120, 0],
    ['between two blocks', 202.5, 202, (0.5 / 2) * BLOCK_HEIGHT],
    ['inside a long code block', 257, 254, (3 / 6) * BLOCK_HEIGHT],
    ['the code block running to its chunk end', 259.5, 254, (5.5 / 6) * BLOCK_HEIGHT],
    ['the last line', LINES - 1, LINES - 6, (5 / 6) * BLOCK_HEIGHT],
  ]

  it.each(cases)('%s: the preview shows that place at its top, and it maps back to the line', (_, line, blockLine, offset) => {
    const { root, layout, chunks, source, sync } = makeSync({ sourceTop: line })
    sync.on = true
    sync.sync(SOURCE)
    const el = blockAt(root, blockLine)
    expect(el, 'the chunk of the line is attached').not.toBeNull()
    expect(layout.top(el) - layout.state.top).toBeCloseTo(-offset, 6)
    expect(previewTopLine(chunks, LINES)).toBeCloseTo(line, 6)
    // Back: the source is where it was.
    sync.sync(PREVIEW)
    expect(source.moves).toEqual([])
  })

  it.each(cases)('%s, with every chunk only estimated before: the same place, measured', (_, line, blockLine, offset) => {
    // Laid out while not shown: every height an estimate.
    const { root, layout, source, sync } = makeSync({ view: { height: 0 }, sourceTop: line })
    layout.state.height = 100
    sync.on = true
    sync.sync(SOURCE)
    const el = blockAt(root, blockLine)
    expect(layout.top(el) - layout.state.top).toBeCloseTo(-offset, 6)
    sync.sync(PREVIEW)
    expect(source.moves).toEqual([])
  })

  it('the preview scrolled to a chunk never measured brings the source to its first line', () => {
    const { root, layout, chunks, source, sync } = makeSync({ view: { height: 0 } })
    // Chunk 30's element as estimated, at the top of the view.
    layout.state.top = layout.top(chunks.entries[30].el)
    layout.state.height = 100
    sync.on = true
    sync.sync(PREVIEW)
    expect(source.moves).toEqual([300])
    // Measured now, and still at the top.
    expect(layout.top(blockAt(root, 300))).toBe(layout.state.top)
  })

  it('the preview inside a code block brings the source to the line there', () => {
    const { root, layout, source, sync } = makeSync({ view: { height: 100 } })
    source.top = 150
    sync.on = true
    sync.sync(SOURCE)
    const pre = blockAt(root, 154)
    layout.state.top = layout.top(pre) + BLOCK_HEIGHT / 3
    sync.sync(PREVIEW)
    expect(source.moves.at(-1)).toBeCloseTo(156, 6)
  })

  it('heights changing above the view move neither pane', () => {
    const { root, layout, chunks, source, sync } = makeSync({ view: { height: 0 }, sourceTop: 305 })
    layout.state.height = 100
    sync.on = true
    sync.sync(SOURCE)
    const el = blockAt(root, 304)
    const before = layout.top(el) - layout.state.top
    // A taller view attaches (and measures) many chunks above: their
    // estimates were off, the content moves, the view with it.
    layout.state.height = 400
    chunks.refresh()
    expect(layout.top(el) - layout.state.top).toBeCloseTo(before, 6)
    sync.sync(PREVIEW)
    expect(source.moves).toEqual([])
  })
})

describe('ScrollSync: the ends', () => {
  // A source that tells when it is at an end of its range.
  function withEdges(sync, source) {
    Object.assign(source, {
      at: null,
      edges: [],
      edge() {
        return this.at
      },
      scrollToEdge(edge) {
        this.edges.push(edge)
        return true
      },
    })
    sync.on = true
  }

  it('the source at its end brings the preview to its end, at its top to its top', () => {
    const { layout, chunks, source, sync } = makeSync({ sourceTop: 390 })
    withEdges(sync, source)
    source.at = 'end'
    sync.sync(SOURCE)
    const last = chunks.entries.at(-1).el
    expect(layout.top(last) + layout.height(last)).toBe(layout.state.top + layout.state.height)
    source.at = 'top'
    sync.sync(SOURCE)
    expect(layout.state.top).toBe(0)
  })

  it('the preview at an end brings the source to the same end; elsewhere to its line', () => {
    const { layout, chunks, source, sync } = makeSync()
    withEdges(sync, source)
    chunks.reveal(CHUNKS - 1)
    const last = chunks.entries.at(-1).el
    layout.state.top = layout.top(last) + layout.height(last) - layout.state.height
    sync.sync(PREVIEW)
    layout.state.top = 0
    sync.sync(PREVIEW)
    expect(source.edges).toEqual(['end', 'top'])
    layout.state.top = 5 * BLOCK_HEIGHT
    sync.sync(PREVIEW)
    expect(source.edges.length).toBe(2)
    expect(source.moves.length).toBe(1)
  })
})

describe('ScrollSync: who leads', () => {
  it("ignores the driven pane's scroll events until it is still, then follows it again", () => {
    const { layout, source, clock, sync, runFrames } = makeSync({ sourceTop: 0 })
    sync.setOn(true)
    runFrames()
    source.top = 200
    sync.scrolled(SOURCE)
    runFrames()
    const synced = layout.state.top
    expect(synced).toBeGreaterThan(0)
    // The preview's own scroll events (the sync's move, chunks attached
    // around it), for longer than SETTLE_MS in all: none moves the source.
    for (let i = 0; i < 5; i++) {
      clock.t += SETTLE_MS / 2
      layout.state.top += 3
      sync.scrolled(PREVIEW)
      runFrames()
    }
    expect(source.moves).toEqual([])
    // Still for long enough: a scroll of the preview leads again.
    clock.t += SETTLE_MS
    layout.state.top = synced + 10 * BLOCK_HEIGHT
    sync.scrolled(PREVIEW)
    runFrames()
    expect(source.moves.length).toBe(1)
    expect(source.moves[0]).toBeGreaterThan(200)
    // And the source, driven now, does not move the preview back.
    const previewTop = layout.state.top
    sync.scrolled(SOURCE)
    runFrames()
    expect(layout.state.top).toBe(previewTop)
  })

  it('a jump of the driven preview made by the page (no input) moves the source once the preview is still', () => {
    const { layout, source, sync, runFrames, settle } = makeSync({ sourceTop: 0 })
    sync.setOn(true)
    source.top = 200
    sync.scrolled(SOURCE)
    runFrames()
    layout.state.top = 0
    sync.scrolled(PREVIEW)
    runFrames()
    expect(source.moves).toEqual([])
    settle()
    expect(source.moves).toEqual([0])
  })

  it("the driven preview's own moves (chunks measured above it) leave the source where it is once still", () => {
    const { layout, chunks, source, sync, runFrames, settle } = makeSync({ view: { height: 0 }, sourceTop: 0 })
    layout.state.height = 100
    sync.setOn(true)
    source.top = 305
    sync.scrolled(SOURCE)
    runFrames()
    const top = layout.state.top
    layout.state.height = 400
    chunks.refresh()
    expect(layout.state.top).not.toBe(top)
    sync.scrolled(PREVIEW)
    settle()
    expect(source.moves).toEqual([])
  })

  it("the user's input on the driven pane makes it lead at once", () => {
    const { layout, source, sync, runFrames } = makeSync({ sourceTop: 0 })
    sync.setOn(true)
    source.top = 100
    sync.scrolled(SOURCE)
    runFrames()
    sync.input(PREVIEW)
    layout.state.top += 5 * BLOCK_HEIGHT
    sync.scrolled(PREVIEW)
    runFrames()
    expect(source.moves.length).toBe(1)
  })

  it('does nothing while off; turned on, the preview follows the source at once', () => {
    const { layout, source, sync, runFrames } = makeSync({ sourceTop: 100 })
    sync.scrolled(SOURCE)
    runFrames()
    expect(layout.state.top).toBe(0)
    sync.setOn(true)
    runFrames()
    expect(layout.state.top).toBeGreaterThan(0)
    const top = layout.state.top
    sync.setOn(false)
    source.top = 300
    sync.scrolled(SOURCE)
    runFrames()
    expect(layout.state.top).toBe(top)
  })

  it('one frame of work for many scroll events, from the pane that scrolled last', () => {
    const { source, sync, runFrames } = makeSync()
    const froms = []
    sync.sync = (from) => froms.push(from)
    sync.setOn(true)
    sync.scrolled(SOURCE)
    sync.scrolled(SOURCE)
    runFrames()
    expect(froms).toEqual([SOURCE])
    expect(source.moves).toEqual([])
  })

  it('the gate: a driven pane is quiet while its events keep coming, an idle one leads', () => {
    const clock = { t: 0 }
    const gate = createScrollGate({ now: () => clock.t, settle: 100 })
    expect(gate.leads(SOURCE)).toBe(true)
    gate.driving(PREVIEW)
    expect(gate.leads(SOURCE)).toBe(true)
    clock.t = 90
    expect(gate.leads(PREVIEW)).toBe(false)
    clock.t = 180
    expect(gate.leads(PREVIEW)).toBe(false)
    clock.t = 281
    expect(gate.leads(PREVIEW)).toBe(true)
    gate.driving(PREVIEW)
    gate.input(PREVIEW)
    expect(gate.leads(PREVIEW)).toBe(true)
  })
})

describe('ScrollSync without chunks', () => {
  it('follows in proportion to the scroll ranges', () => {
    const pane = (top, height) => ({ scrollTop: top, scrollHeight: height, clientHeight: 100 })
    const src = pane(450, 1000)
    const prev = pane(0, 2100)
    const source = { ...fakeSource(), scroller: () => src }
    const frames = []
    const sync = new ScrollSync({
      source,
      preview: { chunks: () => null, scroller: () => prev },
      frame: (cb) => frames.push(cb),
    })
    sync.setOn(true)
    frames.splice(0).forEach((cb) => cb())
    expect(prev.scrollTop).toBe(1000)
    prev.scrollTop = 0
    sync.input(PREVIEW)
    sync.scrolled(PREVIEW)
    frames.splice(0).forEach((cb) => cb())
    expect(src.scrollTop).toBe(0)
  })
})

describe('codeMirrorSource', () => {
  it('asks CodeMirror to scroll for every move, even to where the source seems to be', () => {
    // A request still waiting for CodeMirror's measuring (to the end, say)
    // would undo a later move that was skipped or set directly.
    const view = new EditorView({ state: EditorState.create({ doc: 'a\nb\nc\nd' }), parent: document.body })
    const asked = []
    const dispatch = view.dispatch.bind(view)
    view.dispatch = (spec) => {
      asked.push(...[spec.effects ?? []].flat())
      dispatch(spec)
    }
    const source = codeMirrorSource(view)
    expect(source.edge()).toBe('top')
    expect(source.topLine()).toBe(0)
    expect(source.scrollToEdge('end')).toBe(true)
    expect(source.scrollToEdge('top')).toBe(true)
    expect(source.scrollToLine(0)).toBe(true)
    const scroll = EditorView.scrollIntoView(0).type
    expect(asked.map((e) => e.type === scroll)).toEqual([true, true, true])
    view.destroy()
  })
})
