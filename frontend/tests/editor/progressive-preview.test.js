import { describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { mount } from '@vue/test-utils'
import ProgressivePreview, { PENDING_CLASS, patchBlocks } from '@/editor/progressive-preview.js'

function parse(html) {
  const t = document.createElement('template')
  t.innerHTML = html
  return Array.from(t.content.childNodes)
}

function blocks(n, changed = -1) {
  return Array.from({ length: n }, (_, i) => `<p data-line="${i}">block ${i}${i === changed ? ' edited' : ''}</p>`).join('\n')
}

describe('patchBlocks', () => {
  it('replaces only the blocks between the equal start and end', () => {
    const root = document.createElement('div')
    const first = parse(blocks(10))
    patchBlocks(root, [], first)
    const kept = Array.from(root.childNodes)
    // Something done to a shown block (a diagram drawn in place) stays.
    kept[0].setAttribute('data-processed', '')
    const inserted = patchBlocks(root, first, parse(blocks(10, 5)))
    expect(inserted.map((n) => n.textContent)).toEqual(['block 5 edited'])
    const now = Array.from(root.childNodes)
    expect(now.length).toBe(kept.length)
    expect(now.filter((n, i) => n === kept[i]).length).toBe(kept.length - 1)
    expect(root.querySelector('[data-line="0"]').hasAttribute('data-processed')).toBe(true)
    expect(root.querySelector('[data-line="5"]').textContent).toBe('block 5 edited')
  })

  it('handles insertions, removals and a change of everything', () => {
    const root = document.createElement('div')
    let previous = []
    for (const html of [blocks(3), blocks(5), '<h1>x</h1>' + blocks(5), blocks(2), '', blocks(4)]) {
      const next = parse(html)
      patchBlocks(root, previous, next)
      previous = next
      expect(root.innerHTML).toBe(html)
    }
  })
})

describe('ProgressivePreview', () => {
  const props = (html) => ({ id: 'ed-preview', class: ['md-editor-preview'], html })
  const frames = async (n) => {
    for (let i = 0; i < n; i++) await new Promise((r) => requestAnimationFrame(r))
  }

  it('shows a small rendering at once and follows later ones', async () => {
    const w = mount(ProgressivePreview, { props: props(blocks(20)) })
    expect(w.element.id).toBe('ed-preview')
    expect(w.findAll('p')).toHaveLength(20)
    expect(w.findAll(`.${PENDING_CLASS}`)).toHaveLength(0)
    await w.setProps({ html: blocks(21, 3) })
    expect(w.findAll('p')).toHaveLength(21)
    expect(w.find('[data-line="3"]').text()).toBe('block 3 edited')
    w.unmount()
  })

  it('puts every block of a large rendering in place, shows the first at once and the rest frame by frame', async () => {
    const w = mount(ProgressivePreview, { props: props(blocks(1000)) })
    expect(w.findAll('p')).toHaveLength(1000)
    const hidden = w.findAll(`.${PENDING_CLASS}`).length
    expect(hidden).toBeGreaterThan(900)
    expect(w.find('[data-line="0"]').classes()).not.toContain(PENDING_CLASS)
    expect(w.find('[data-line="999"]').classes()).toContain(PENDING_CLASS)
    await frames(3)
    expect(w.findAll(`.${PENDING_CLASS}`).length).toBeLessThan(hidden)
    // An edit meanwhile keeps the reveal going over the blocks that remain.
    await w.setProps({ html: blocks(1000, 998) })
    await frames(40)
    await nextTick()
    expect(w.findAll(`.${PENDING_CLASS}`)).toHaveLength(0)
    expect(w.find('[data-line="998"]').text()).toBe('block 998 edited')
    w.unmount()
  })
})
