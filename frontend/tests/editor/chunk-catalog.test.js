import { afterEach, describe, expect, it } from 'vitest'
import { ChunkView } from '@/editor/chunk-view.js'
import { followCatalog, headOfLink } from '@/editor/chunk-catalog.js'
import { fakeChunkLayout } from '../support/fake-chunk-layout.js'

// A document of `n` chunks, each a heading and a paragraph (3 lines); the
// headings' texts are `title(i)`, their ids as the renderer gives them.
function document_(n, title = (i) => `Section ${i}`) {
  const blocks = []
  const heads = []
  for (let i = 0; i < n; i++) {
    const line = 3 * i
    blocks.push({
      id: i + 1,
      line,
      html: `<h2 id="${title(i)}" data-line="${line}">${title(i)}</h2><p data-line="${line + 2}">Text ${i}</p>`,
    })
    heads.push({ text: title(i), level: 2, line })
  }
  return { blocks, heads }
}

// The catalog as md-editor-v3 draws it: an entry per heading, deeper levels
// nested in their parent's entry.
function catalogOf(heads) {
  const catalog = document.createElement('div')
  catalog.className = 'md-editor-catalog'
  const container = document.createElement('div')
  catalog.appendChild(container)
  const parents = [container]
  for (const h of heads) {
    const link = document.createElement('div')
    link.className = 'md-editor-catalog-link'
    const span = document.createElement('span')
    span.title = h.text
    span.textContent = h.text
    link.appendChild(span)
    const depth = Math.min(h.level - 1, parents.length - 1)
    parents[depth].appendChild(link)
    const wrapper = document.createElement('div')
    wrapper.className = 'md-editor-catalog-wrapper'
    link.appendChild(wrapper)
    parents.length = depth + 1
    parents.push(wrapper)
  }
  return catalog
}

let stop = null
afterEach(() => {
  stop?.()
  stop = null
  document.body.replaceChildren()
})

// An editor holding a catalog and a chunked preview of `doc`, the view at the top.
function editor(doc, { chunked = true, shown = true } = {}) {
  const editorEl = document.createElement('div')
  editorEl.className = 'md-editor'
  const root = document.createElement('div')
  const catalog = catalogOf(doc.heads)
  editorEl.append(root, catalog)
  document.body.appendChild(editorEl)
  const layout = fakeChunkLayout({ top: 0, height: 100 })
  const chunks = new ChunkView(root, {}, { layout, margin: 1 })
  chunks.update(doc.blocks)
  stop = followCatalog(editorEl, {
    getChunks: () => (chunked ? chunks : null),
    getHeads: () => doc.heads,
    previewShown: () => shown,
  })
  // What the catalog's own handler finds when its turn comes.
  const seen = []
  for (const link of catalog.querySelectorAll('.md-editor-catalog-link')) {
    link.addEventListener('click', (event) => {
      event.stopPropagation()
      const text = link.firstElementChild.title
      seen.push({ handled: event.defaultPrevented, found: document.getElementById(text) })
    })
  }
  const click = (i) => catalog.querySelectorAll('.md-editor-catalog-link span')[i].click()
  return { root, chunks, layout, catalog, seen, click }
}

describe('headOfLink', () => {
  const heads = [
    { text: 'Intro', level: 1, line: 0 },
    { text: 'Notes', level: 2, line: 4 },
    { text: 'Part', level: 1, line: 8 },
    { text: 'Notes', level: 2, line: 12 },
    { text: 'Notes', level: 3, line: 16 },
  ]
  it.each([
    [0, 0],
    [1, 4],
    [2, 8],
    // The same text again: the heading of the same rank among those texts.
    [3, 12],
    [4, 16],
  ])('entry %i stands for the heading of line %i', (entry, line) => {
    const links = catalogOf(heads).querySelectorAll('.md-editor-catalog-link')
    expect(headOfLink(links[entry], heads).line).toBe(line)
  })

  it('takes the first heading of its text when the list has fewer, and none without one', () => {
    const links = catalogOf(heads).querySelectorAll('.md-editor-catalog-link')
    expect(headOfLink(links[4], heads.slice(0, 2)).line).toBe(4)
    expect(headOfLink(links[2], heads.slice(0, 2))).toBe(null)
  })
})

describe('followCatalog', () => {
  it('attaches the chunk of a heading far from view and scrolls it to the top before the catalog looks for it', () => {
    const doc = document_(100)
    const { root, chunks, layout, seen, click } = editor(doc)
    expect(chunks.entries[80].attached).toBe(false)
    click(80)
    const heading = root.querySelector('[id="Section 80"]')
    expect(heading).not.toBe(null)
    expect(chunks.entries[80].attached).toBe(true)
    // The heading at the top of the view, as the catalog puts it (2 px down).
    expect(layout.top(heading) - layout.state.top).toBe(2)
    // The catalog's handler saw the click handled and the heading in place.
    expect(seen).toEqual([{ handled: true, found: heading }])
    // The chunks around it are attached too, those at the top are not.
    expect(chunks.entries[81].attached).toBe(true)
    expect(chunks.entries[0].attached).toBe(false)
  })

  it('tells apart headings of the same text', () => {
    const doc = document_(60, (i) => (i % 20 === 5 ? 'Again' : `Section ${i}`))
    const { chunks, layout, click } = editor(doc)
    click(45)
    expect(chunks.entries[45].attached).toBe(true)
    const heading = chunks.entries[45].el.querySelector('h2')
    expect(heading.textContent).toBe('Again')
    expect(layout.top(heading) - layout.state.top).toBe(2)
    // Not the earlier ones of that text.
    expect(chunks.entries[25].attached).toBe(false)
  })

  it.each([
    ['the preview is not chunked', { chunked: false }],
    ['the preview is not shown (the catalog scrolls the source)', { shown: false }],
  ])('leaves the click to the catalog when %s', (_, options) => {
    const { chunks, layout, seen, click } = editor(document_(100), options)
    click(80)
    expect(seen).toEqual([{ handled: false, found: null }])
    expect(chunks.entries[80].attached).toBe(false)
    expect(layout.state.top).toBe(0)
  })

  it('stops following when told', () => {
    const { chunks, seen, click } = editor(document_(100))
    stop()
    stop = null
    click(80)
    expect(seen[0].handled).toBe(false)
    expect(chunks.entries[80].attached).toBe(false)
  })
})
