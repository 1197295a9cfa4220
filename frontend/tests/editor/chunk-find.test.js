import { describe, expect, it } from 'vitest'
import { ChunkView } from '@/editor/chunk-view.js'
import { createChunkFinder } from '@/editor/chunk-find.js'
import { findRanges } from '@/composables/dom-find.js'
import { fakeChunkLayout } from '../support/fake-chunk-layout.js'

// Sections as chunks: a heading and a paragraph, a word split by markup.
function sections(n, extra = () => '') {
  return Array.from({ length: n }, (_, i) => ({
    id: i + 1,
    line: i * 4,
    html: `<h2 data-line="${i * 4}">Section ${i}</h2><p data-line="${i * 4 + 2}">Word ${i}: nee<b>dle</b> and Needle${extra(i)}</p>`,
  }))
}

function preview(blocks, view = {}) {
  const root = document.createElement('div')
  document.body.appendChild(root)
  const layout = fakeChunkLayout(view)
  const chunks = new ChunkView(root, {}, { layout })
  chunks.update(blocks)
  return { root, layout, chunks }
}

describe('createChunkFinder', () => {
  it('counts the matches of every chunk, shown or not, as a search of the whole DOM does', async () => {
    const blocks = sections(50)
    const { root, chunks } = preview(blocks)
    expect(chunks.attachedCount).toBeLessThan(10)
    const finder = createChunkFinder(() => chunks)
    // The same document laid out whole.
    const whole = document.createElement('div')
    whole.innerHTML = blocks.map((b) => b.html).join('')
    for (const [query, options] of [
      ['needle', {}],
      ['Needle', { matchCase: true }],
      ['section 4', {}],
      ['dle and', {}],
      ['Section 49Word', {}], // never across blocks
    ]) {
      expect(await finder.find(query, options), query).toBe(findRanges(whole, query, options).length)
    }
    expect(await finder.find('needle', {})).toBe(100)
    expect(await finder.find('needle', { shownOnly: true })).toBe(2 * chunks.attachedCount)
    expect(root.isConnected).toBe(true)
  })

  it('shows any match: attaches its chunk and takes the range in its blocks', async () => {
    const { root, chunks } = preview(sections(50))
    const finder = createChunkFinder(() => chunks)
    expect(await finder.find('needle', {})).toBe(100)
    expect(chunks.entries[49].attached).toBe(false)
    await finder.show(99)
    expect(chunks.entries[49].attached).toBe(true)
    const range = finder.shownRange()
    expect(range.toString()).toBe('Needle')
    expect(root.children[49].contains(range.startContainer)).toBe(true)
    // The view moved there: the top is far now.
    expect(chunks.entries[0].attached).toBe(false)
    await finder.show(98)
    expect(finder.shownRange().toString()).toBe('needle')
    expect(finder.shownRange().startContainer.parentElement.closest('p').textContent).toBe('Word 49: needle and Needle')
  })

  it('leaves a match alone whose chunk changed since the search', async () => {
    const blocks = sections(20)
    const { chunks } = preview(blocks)
    const finder = createChunkFinder(() => chunks)
    expect(await finder.find('needle', {})).toBe(40)
    const edited = blocks.map((b, i) => (i === 15 ? { ...b, id: 999, html: '<p data-line="60">gone</p>' } : b))
    chunks.update(edited)
    await finder.show(31)
    expect(finder.shownRange()).toBe(null)
    expect(chunks.entries[15].attached).toBe(false)
    expect(await finder.find('needle', {})).toBe(38)
  })

  it('finds nothing without chunks or query', async () => {
    const { chunks } = preview(sections(3))
    expect(await createChunkFinder(() => null).find('needle', {})).toBe(0)
    const finder = createChunkFinder(() => chunks)
    expect(await finder.find('', {})).toBe(0)
    await finder.show(0)
    expect(finder.shownRange()).toBe(null)
  })
})
