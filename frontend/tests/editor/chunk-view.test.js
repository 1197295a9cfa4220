import { describe, expect, it } from 'vitest'
import { CHUNK_CLASS, ChunkView, estimateHeight, GROUP_CLASS } from '@/editor/chunk-view.js'
import { BLOCK_HEIGHT, fakeChunkLayout } from '../support/fake-chunk-layout.js'

// Chunks as the worker sends them: a number per distinct text, the first
// line, and HTML whose data-line values carry that line.
const ids = new Map()
function chunks(texts) {
  let line = 0
  return texts.map((t) => {
    if (!ids.has(t)) ids.set(t, ids.size + 1)
    const block = { id: ids.get(t), line, html: `<p data-line="${line}">${t}</p><pre data-line="${line + 1}"><code>${t}</code></pre>` }
    line += 3
    return block
  })
}

const texts = (n) => Array.from({ length: n }, (_, i) => `chunk ${i}`)

const BLOCK = BLOCK_HEIGHT

function makeView(hooks = {}, view = {}) {
  const root = document.createElement('div')
  const layout = fakeChunkLayout(view)
  const chunkView = new ChunkView(root, hooks, { layout, margin: 2 })
  return { root, layout, view: chunkView }
}

const attachedTexts = (root) => [...root.querySelectorAll('p')].map((p) => p.textContent)
// The chunks' HTML as shown, without their own elements.
const shownHtml = (root) => [...root.children].map((c) => c.innerHTML).join('')

describe('ChunkView', () => {
  it('holds the blocks of the chunks near the view only; every chunk has an element with its first line', () => {
    const added = []
    const { root, view } = makeView({ added: (nodes) => added.push(nodes) })
    view.update(chunks(texts(100)))
    expect(root.children.length).toBe(100)
    expect([...root.children].every((c) => c.classList.contains(CHUNK_CLASS))).toBe(true)
    expect(root.children[60].getAttribute('data-line')).toBe('180')
    // 100 px of view, 200 px above and below: chunks 0 to 3 (80 px each).
    expect(attachedTexts(root)).toEqual(texts(4))
    expect(view.attachedCount).toBe(4)
    // Chunks never shown are sized from the measured ones.
    expect(root.children[60].style.height).toBe(`${2 * BLOCK}px`)
    expect(root.children[60].childNodes.length).toBe(0)
    // Each chunk's blocks are made once, only for chunks that were near.
    const made = added.map((nodes) => nodes[0].textContent)
    expect(new Set(made).size).toBe(made.length)
    expect(made.length).toBeLessThan(20)
  })

  it('follows the view: attaches chunks that come near, detaches far ones and keeps their elements for later', () => {
    const added = []
    const attached = []
    const { root, view, layout } = makeView({ added: (nodes) => added.push(nodes), attached: (nodes) => attached.push(nodes) })
    view.update(chunks(texts(100)))
    const first = root.querySelector('p')
    layout.state.top = 50 * 2 * BLOCK
    expect(view.refresh()).toBe(true)
    // [4000 - 200, 4100 + 200] is near: chunks 47 to 53.
    expect(attachedTexts(root)).toEqual(texts(54).slice(47))
    expect(first.isConnected).toBe(false)
    expect(root.children[0].style.height).toBe(`${2 * BLOCK}px`)
    // The last chunk, then back to the top: the very same elements.
    layout.state.top = 100 * 2 * BLOCK - 100
    view.refresh()
    expect(attachedTexts(root).at(-1)).toBe('chunk 99')
    layout.state.top = 0
    view.refresh()
    expect(root.querySelector('p')).toBe(first)
    const made = added.map((nodes) => nodes[0].textContent)
    expect(new Set(made).size).toBe(made.length)
    expect(attached.length).toBeGreaterThan(added.length)
    expect(view.refresh()).toBe(false)
  })

  it('attaches nothing while the preview is not shown, and the view once it is', () => {
    const { root, view, layout } = makeView({}, { height: 0 })
    view.update(chunks(texts(20)))
    expect(view.attachedCount).toBe(0)
    expect(root.children.length).toBe(20)
    layout.state.height = 100
    view.refresh()
    expect(attachedTexts(root)[0]).toBe('chunk 0')
  })

  it('keeps the first chunk on screen still when heights above it change', () => {
    // Laid out with estimates only (not shown), then shown in the middle.
    const { root, view, layout } = makeView({}, { height: 0 })
    view.update(chunks(texts(100)))
    const estimate = estimateHeight(chunks(['chunk 50'])[0].html)
    expect(estimate).not.toBe(2 * BLOCK)
    layout.state.top = 50 * estimate + 10
    layout.state.height = 100
    view.refresh()
    const el = root.children[50]
    expect(el.querySelector('p').textContent).toBe('chunk 50')
    // Chunks above were attached and measured, the rest rescaled: chunk 50
    // is now much further down, and the view moved with it.
    expect(layout.top(el)).toBe(50 * 2 * BLOCK)
    expect(layout.top(el) - layout.state.top).toBe(-10)
  })

  it('keeps what is on screen still when the estimates above it are rescaled', () => {
    // Chunks whose estimates are off by different factors (code blocks
    // estimated a line per code line): measuring one rescales those never
    // measured, above the view too.
    const varied = Array.from({ length: 40 }, (_, i) => {
      const line = 10 * i
      const last = i % 5 === 0 ? `<pre data-line="${line + 4}"><code>${'x = 1\n'.repeat(6)}</code></pre>` : `<p data-line="${line + 4}">more</p>`
      return { id: 5000 + i, line, html: `<h2 data-line="${line}">Part ${i}</h2><p data-line="${line + 2}">text</p>${last}` }
    })
    const { root, view, layout } = makeView()
    view.update(varied)
    view.reveal(15)
    view.scrollToTop(root.children[15])
    const pre = root.children[15].querySelector('pre')
    layout.state.top = layout.top(pre) + 13
    view.refresh()
    expect(layout.top(pre) - layout.state.top).toBe(-13)
  })

  // Typing into a chunk replaces it on every key (a new number, measured
  // afresh). Chunks never shown keep their size through that: resizing
  // thousands of them restyles and lays out every chunk element at once.
  it.each([
    ['a heading shorter than its estimate', (k) => `<h1 data-line="0">Title ${'z'.repeat(k)}</h1>`],
    ['a paragraph taller than its estimate', (k) => `<p data-line="0">a ${'z'.repeat(k)}</p><p>b</p><p>c</p><p>d</p>`],
  ])('leaves chunks never shown at their size while one chunk is typed into: %s', (_, typed) => {
    const { root, view } = makeView()
    const blocks = chunks(texts(200))
    view.update([{ id: 50000, line: 0, html: typed(0) }, ...blocks.slice(1)])
    const far = root.children[150]
    const height = far.style.height
    const scale = view.scale
    for (let k = 1; k <= 40; k++) {
      view.update([{ id: 50000 + k, line: 0, html: typed(k) }, ...blocks.slice(1)])
      expect(root.children[150]).toBe(far)
      expect(far.style.height, `after ${k} keys`).toBe(height)
    }
    expect(view.scale).toBe(scale)
    expect(root.firstElementChild.textContent).toContain('z'.repeat(40))
  })

  // A chunk typed into near the view is shown at once with its new blocks;
  // whatever its new height, the first chunk on screen stays where it was.
  it.each([
    ['a chunk above the view grows', [9], 4],
    ['a chunk above the view shrinks', [9], 1],
    ['the first chunk on screen grows', [10], 4],
    ['the first chunk on screen shrinks', [10], 1],
    ['a chunk below the top of the view grows', [11], 5],
    ['two chunks above the view grow', [8, 9], 3],
    ['a chunk far above the view, not shown', [2], 6],
  ])('keeps the view still when chunks are typed into in place: %s', (_, typedAt, blockCount) => {
    const { root, view, layout } = makeView({}, { height: 100 })
    const blocks = chunks(texts(100))
    view.update(blocks)
    const first = root.children[10]
    view.scrollToTop(first, -30)
    expect(layout.top(first) - layout.state.top).toBe(-30)
    const shownBefore = view.entries.map((e) => e.attached)
    const typed = blocks.map((b, i) =>
      typedAt.includes(i)
        ? { id: 70000 + i, line: b.line, html: Array.from({ length: blockCount }, (_, k) => `<p data-line="${b.line}">typed ${i}.${k}</p>`).join('') }
        : b,
    )
    expect(view.update(typed)).toBe(typedAt.length)
    expect(layout.top(root.children[10]) - layout.state.top).toBe(-30)
    // Chunks shown before show their new blocks; every shown chunk holds
    // exactly its HTML.
    for (const i of typedAt) {
      expect(view.entries[i].attached).toBe(shownBefore[i])
      expect(root.children[i].childElementCount).toBe(shownBefore[i] ? blockCount : 0)
    }
    view.entries.forEach((entry, i) => {
      if (entry.attached) expect(root.children[i].innerHTML).toBe(typed[i].html)
    })
  })

  it('replaces only changed chunks and moves the lines of those after them, shown or not', () => {
    const removed = []
    const { root, view, layout } = makeView({ removed: (nodes) => removed.push(nodes) }, { height: 10000 })
    view.update(chunks(texts(6)))
    const kept = [...root.querySelectorAll('p')]
    kept[0].setAttribute('data-processed', '') // e.g. a diagram drawn in place
    // Chunk 2 becomes two chunks: one more, every later chunk three lines down.
    const next = chunks(['chunk 0', 'chunk 1', '!new a', '!new b', 'chunk 3', 'chunk 4', 'chunk 5'])
    layout.state.height = 100 // chunk 5 is far now and detached
    expect(view.update(next)).toBe(2)
    expect(kept[5].isConnected).toBe(false)
    layout.state.height = 10000
    view.refresh()
    const now = [...root.querySelectorAll('p')]
    expect(now.map((p) => p.textContent)).toEqual(['chunk 0', 'chunk 1', '!new a', '!new b', 'chunk 3', 'chunk 4', 'chunk 5'])
    expect(now[0]).toBe(kept[0])
    expect(now[4]).toBe(kept[3])
    expect(now[6]).toBe(kept[5])
    expect(removed.length).toBe(1)
    // Lines of moved chunks follow, in their own element and inside them too.
    expect(root.children[6].getAttribute('data-line')).toBe('18')
    expect(now[6].getAttribute('data-line')).toBe('18')
    expect(root.querySelectorAll('pre')[6].getAttribute('data-line')).toBe('19')
    now[0].removeAttribute('data-processed')
    expect(shownHtml(root)).toBe(next.map((b) => b.html).join(''))
  })

  it('keeps a change far from the view as HTML until the chunk comes near, with the lines of its place then', async () => {
    const added = []
    const { root, view, layout } = makeView({ added: (nodes) => added.push(nodes) })
    view.update(chunks(texts(100)))
    const made = added.length
    // Two lines more before chunk 50 while it is far: its HTML still says 150.
    const moved = chunks(texts(100)).map((b, i) => (i >= 50 ? { ...b, line: b.line + 2, htmlLine: b.line } : b))
    moved[49] = { ...moved[49], id: 9999, html: '<p data-line="147">chunk 49 changed</p>' }
    expect(view.update(moved)).toBe(1)
    expect(added.length).toBe(made)
    // A far chunk's element takes its line in a task after the change.
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(root.children[50].getAttribute('data-line')).toBe('152')
    layout.state.top = layout.top(root.children[50])
    view.refresh()
    const p = root.children[50].querySelector('p')
    expect(p.textContent).toBe('chunk 50')
    expect(p.getAttribute('data-line')).toBe('152')
    expect(p.nextSibling.getAttribute('data-line')).toBe('153')
    expect(root.children[49].textContent).toBe('chunk 49 changed')
  })

  // Lines added or removed near the top of a long document move every chunk
  // after them: those in the document at once, the others' elements in
  // slices afterwards, so that each element ends with its chunk's line.
  const settle = async (view) => {
    for (let i = 0; i < 1000 && view.linesFrom !== Infinity; i++) await new Promise((resolve) => setTimeout(resolve, 0))
  }
  // The chunk at `from` edited (a new number) and every later one `delta` lines down.
  let edits = 0
  const shifted = (blocks, from, delta) =>
    blocks.map((b, i) =>
      i === from ? { ...b, id: 1e6 + ++edits, line: b.line } : i > from ? { ...b, line: b.line + delta, htmlLine: b.line } : b,
    )
  const elementLines = (root) => [...root.children].map((c) => Number(c.getAttribute('data-line')))
  it.each([
    ['one line added at the top', [[0, 1]]],
    ['lines removed below the view', [[30, -2]]],
    ['two edits before the first is through', [[0, 3], [2500, -1]]],
    ['an edit, then back', [[0, 4], [0, -4]]],
  ])('moves the lines of far chunks in the tasks after a change: %s', async (_what, moves) => {
    const { root, view } = makeView()
    let blocks = chunks(texts(5000))
    view.update(blocks)
    for (const [from, delta] of moves) {
      blocks = shifted(blocks, from, delta).map((b) => ({ ...b, htmlLine: b.line }))
      view.update(blocks)
      // What is in the document has its lines at once.
      for (const p of root.querySelectorAll('p')) {
        const el = p.closest(`.${CHUNK_CLASS}`)
        expect(Number(p.getAttribute('data-line'))).toBe(Number(el.getAttribute('data-line')))
        expect(Number(el.getAttribute('data-line'))).toBe(blocks[[...root.children].indexOf(el)].line)
      }
    }
    await settle(view)
    expect(elementLines(root)).toEqual(blocks.map((b) => b.line))
  })

  it('gives every chunk element its line at once when asked', () => {
    const { root, view } = makeView()
    const blocks = chunks(texts(5000))
    view.update(blocks)
    view.update(shifted(blocks, 0, 7))
    view.flushLines()
    expect(elementLines(root)).toEqual(blocks.map((b, i) => (i > 0 ? b.line + 7 : b.line)))
    expect(view.linesFrom).toBe(Infinity)
  })

  // A grouped view holds the chunk elements in groups of about `group`; every
  // change keeps them in order, in groups of at most twice that, none empty,
  // and shows what an ungrouped view shows.
  it('keeps the chunk elements in order in groups through every kind of change', async () => {
    const group = 8
    const { root, view, layout } = makeView({}, { height: 100 })
    const plain = makeView({}, { height: 100 })
    const many = (prefix, n) => Array.from({ length: n }, (_, i) => `${prefix} ${i}`)
    let list = texts(50)
    const history = []
    // [what, texts before -> texts after]
    const changes = [
      ['the first rendering, in parts', () => texts(20)],
      ['the rest appended', () => texts(50)],
      ['a chunk typed into', (t) => t.map((x, i) => (i === 3 ? `${x} typed` : x))],
      ['many chunks pasted in the middle', (t) => [...t.slice(0, 20), ...many('pasted', 40), ...t.slice(20)]],
      ['a deletion across chunks', (t) => [...t.slice(0, 10), ...t.slice(35)]],
      ['chunks added at the start', (t) => [...many('top', 3), ...t]],
      ['the first group emptied', (t) => t.slice(12)],
      ['everything replaced', () => many('other', 30)],
    ]
    const groupView = new ChunkView(root, {}, { layout, margin: 2, group })
    list = []
    for (const [what, change] of changes) {
      history.push(list)
      list = change(list)
      const blocks = chunks(list)
      groupView.update(blocks)
      plain.view.update(blocks)
      const els = [...root.querySelectorAll(`.${CHUNK_CLASS}`)]
      expect(groupView.elements, what).toEqual(els)
      expect([...root.children].every((g) => g.classList.contains(GROUP_CLASS)), what).toBe(true)
      expect([...root.children].every((g) => g.childElementCount > 0 && g.childElementCount <= 2 * group), what).toBe(true)
      expect(els.map((el) => el.parentNode.parentNode === root), what).toEqual(els.map(() => true))
      groupView.flushLines()
      expect(els.map((el) => Number(el.getAttribute('data-line'))), what).toEqual(blocks.map((b) => b.line))
      // The same chunks are shown, with the same blocks, as without groups.
      expect(attachedTexts(root), what).toEqual(attachedTexts(plain.root))
      expect(layout.top(els.at(-1)), what).toBe(plain.layout.top(plain.root.children[els.length - 1]))
    }
    // Undone one by one.
    for (const before of history.reverse().filter((t) => t.length)) {
      groupView.update(chunks(before))
      const els = [...root.querySelectorAll(`.${CHUNK_CLASS}`)]
      expect(els.map((el) => el.parentNode.parentNode === root)).toEqual(els.map(() => true))
      expect(groupView.elements).toEqual(els)
    }
    groupView.clear()
    expect(root.children.length).toBe(0)
  })

  it('reveals the chunk of a line anywhere and finds chunks by line', () => {
    const { root, view } = makeView()
    view.update(chunks(texts(100)))
    expect(view.indexOfLine(0)).toBe(0)
    expect(view.indexOfLine(151)).toBe(50)
    expect(view.indexOfLine(10000)).toBe(99)
    const el = view.reveal(view.indexOfLine(297))
    expect(el).toBe(root.children[99])
    expect(el.querySelector('p').textContent).toBe('chunk 99')
    expect(view.reveal(500)).toBe(null)
  })

  // Chunks never shown whose estimate is far below what they take once
  // shown: bringing one into view attaches its neighbours, which pushes it
  // away again unless the view follows.
  it.each([
    ['to the middle', (view, el) => view.scrollIntoView(el), (layout, el) => layout.top(el.closest('.kivo-chunk')) + 3 * BLOCK - layout.state.height / 2],
    ['to the top', (view, el) => view.scrollToTop(el, 2), (layout, el) => layout.top(el) - 2],
  ])('scrolls an element of a far chunk %s and keeps it there once the chunks around it are shown', (_, scroll, wantTop) => {
    const { view, layout } = makeView({}, { height: 300 })
    // Short chunks at the top, then chunks of six short blocks on one line.
    const blocks = texts(100).map((t, i) => ({
      id: 1000 + i,
      line: 3 * i,
      html: i < 10 ? `<p data-line="${3 * i}">${t}</p><p>${t}</p>` : `<p data-line="${3 * i}">${t}</p>` + '<p>x</p>'.repeat(5),
    }))
    view.update(blocks)
    const el = view.reveal(80).firstElementChild
    scroll(view, el)
    expect(layout.state.top).toBeCloseTo(wantTop(layout, el), 0)
    expect(view.entries[80].attached).toBe(true)
    expect(view.entries[79].attached).toBe(true)
  })

  it('puts a drawn diagram in place of its placeholder and drops it with its chunk', () => {
    const removed = []
    const { root, view } = makeView({ removed: (nodes) => removed.push(nodes) })
    view.update(chunks(texts(3)))
    const placeholder = root.querySelector('p')
    const drawn = document.createElement('p')
    drawn.textContent = 'svg'
    view.replaceNode(placeholder, drawn)
    expect(root.firstChild.firstChild).toBe(drawn)
    view.update(chunks(['!x', 'chunk 1', 'chunk 2']))
    expect(drawn.isConnected).toBe(false)
    expect(removed[0]).toContain(drawn)
    expect(root.firstChild.querySelector('p').textContent).toBe('!x')
    view.clear()
    expect(root.children.length).toBe(0)
    expect(removed.length).toBe(4)
  })
})

describe('estimateHeight', () => {
  it.each([
    ['one short paragraph', '<p>Hello</p>\n', 2],
    ['a long paragraph wraps', `<p>${'x'.repeat(449)}</p>\n`, 6],
    ['a code block has a line per line', '<pre><code>a\nb\nc\n</code></pre>\n', 5],
    ['markup is not text', '<p class="a very long class attribute indeed that goes on">x</p>', 1],
  ])('%s', (_, html, lines) => {
    expect(estimateHeight(html)).toBe(24 * lines)
  })
})
