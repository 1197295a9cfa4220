import { describe, expect, it } from 'vitest'
import { ChunkView } from '@/editor/chunk-view.js'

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

describe('ChunkView', () => {
  it('shows the first chunks, then more on demand, in order', () => {
    const root = document.createElement('div')
    const added = []
    const view = new ChunkView(root, { added: (nodes) => added.push(nodes) })
    view.update(chunks(texts(10)))
    expect(root.childNodes.length).toBe(0)
    expect(view.pending).toBe(true)
    view.showMore(4)
    expect(root.querySelectorAll('p').length).toBe(2)
    view.showMore(100)
    expect(view.pending).toBe(false)
    expect([...root.querySelectorAll('p')].map((p) => p.textContent)).toEqual(texts(10))
    expect(added.length).toBe(10)
  })

  it('replaces only changed chunks and moves the lines of those after them', () => {
    const root = document.createElement('div')
    const removed = []
    const view = new ChunkView(root, { removed: (nodes) => removed.push(nodes) })
    const before = chunks(texts(6))
    view.update(before)
    view.showMore(100)
    const kept = [...root.querySelectorAll('p')]
    kept[0].setAttribute('data-processed', '') // e.g. a diagram drawn in place
    // Chunk 2 becomes two chunks: one more, every later chunk three lines down.
    const next = chunks(['chunk 0', 'chunk 1', '!new a', '!new b', 'chunk 3', 'chunk 4', 'chunk 5'])
    expect(view.update(next)).toBe(2)
    const now = [...root.querySelectorAll('p')]
    expect(now.map((p) => p.textContent)).toEqual(['chunk 0', 'chunk 1', '!new a', '!new b', 'chunk 3', 'chunk 4', 'chunk 5'])
    expect(now[0]).toBe(kept[0])
    expect(now[0].hasAttribute('data-processed')).toBe(true)
    expect(now[4]).toBe(kept[3])
    expect(now[6]).toBe(kept[5])
    expect(removed.length).toBe(1)
    // Lines of moved chunks follow, inside them too.
    expect(now[6].getAttribute('data-line')).toBe('18')
    expect(root.querySelectorAll('pre')[6].getAttribute('data-line')).toBe('19')
    now[0].removeAttribute('data-processed')
    expect(root.innerHTML).toBe(next.map((b) => b.html).join(''))
  })

  it('keeps changes beyond the shown part waiting', () => {
    const root = document.createElement('div')
    const view = new ChunkView(root)
    view.update(chunks(texts(100)))
    view.showMore(10)
    const shown = root.childNodes.length
    const next = chunks(texts(100).map((t, i) => (i === 80 ? '!edited' : t)))
    view.update(next)
    expect(root.childNodes.length).toBe(shown)
    view.showMore(1000)
    expect(root.innerHTML).toBe(next.map((b) => b.html).join(''))
  })

  it('gives chunks shown later the line numbers of their place now', () => {
    const root = document.createElement('div')
    const view = new ChunkView(root)
    view.update(chunks(texts(100)))
    view.showMore(10)
    // Two lines more before chunk 50 while it waits: its HTML still says 150.
    const moved = chunks(texts(100)).map((b, i) => (i >= 50 ? { ...b, line: b.line + 2, htmlLine: b.line } : b))
    moved[49] = { ...moved[49], id: 9999, html: '<p data-line="147">chunk 49 changed</p>' }
    view.update(moved)
    view.showMore(1000)
    const p = [...root.querySelectorAll('p')][50]
    expect(p.textContent).toBe('chunk 50')
    expect(p.getAttribute('data-line')).toBe('152')
    expect(p.nextSibling.getAttribute('data-line')).toBe('153')
  })

  it('adds a few chunks at the end of a fully shown document at once', () => {
    const root = document.createElement('div')
    const view = new ChunkView(root)
    view.update(chunks(texts(5)))
    view.showMore(100)
    view.update(chunks([...texts(5), '!tail']))
    expect(view.pending).toBe(false)
    expect(root.lastChild.textContent).toBe('!tail')
  })

  it('puts a drawn diagram in place of its placeholder and removes it with its chunk', () => {
    const root = document.createElement('div')
    const view = new ChunkView(root)
    view.update(chunks(texts(3)))
    view.showMore(100)
    const placeholder = root.querySelector('p')
    const drawn = document.createElement('p')
    drawn.textContent = 'svg'
    view.replaceNode(placeholder, drawn)
    expect(root.firstChild).toBe(drawn)
    view.update(chunks(['!x', 'chunk 1', 'chunk 2']))
    expect(drawn.isConnected).toBe(false)
    expect(root.firstChild.textContent).toBe('!x')
  })
})
