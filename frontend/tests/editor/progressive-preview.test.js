import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import ProgressivePreview, { blocksOf, HOLDER_CLASS, patchBlocks } from '@/editor/progressive-preview.js'

function parse(html) {
  const t = document.createElement('template')
  t.innerHTML = html
  return Array.from(t.content.childNodes)
}

function blocks(n, changed = -1) {
  return Array.from({ length: n }, (_, i) => `<p data-line="${i}">block ${i}${i === changed ? ' edited' : ''}</p>`).join('\n')
}

const html = (root) => blocksOf(root).map((n) => (n.nodeType === 1 ? n.outerHTML : n.textContent)).join('')

describe('patchBlocks', () => {
  it('replaces only the blocks between the equal start and end', () => {
    const root = document.createElement('div')
    const first = parse(blocks(10))
    patchBlocks(root, [], first)
    const kept = Array.from(root.childNodes)
    // Something done to a shown block (a diagram drawn in place) stays.
    kept[0].setAttribute('data-processed', '')
    patchBlocks(root, first, parse(blocks(10, 5)))
    const now = Array.from(root.childNodes)
    expect(now.length).toBe(kept.length)
    expect(now.filter((n, i) => n === kept[i]).length).toBe(kept.length - 1)
    expect(root.querySelector('[data-line="0"]').hasAttribute('data-processed')).toBe(true)
    expect(root.querySelector('[data-line="5"]').textContent).toBe('block 5 edited')
  })

  it('handles insertions, removals and a change of everything, shown or waiting', () => {
    for (const progressive of [false, true]) {
      const root = document.createElement('div')
      let previous = []
      for (const text of [blocks(3), blocks(500), '<h1>x</h1>' + blocks(500, 450), blocks(300, 250), blocks(2), '', blocks(400)]) {
        const next = parse(text)
        patchBlocks(root, previous, next, progressive)
        previous = next
        expect(html(root)).toBe(text)
      }
    }
  })

  it('keeps most of a large insertion at the end waiting in the hidden holder', () => {
    const root = document.createElement('div')
    const waiting = patchBlocks(root, [], parse(blocks(1000)), true)
    const holder = root.lastChild
    expect(holder.className).toBe(HOLDER_CLASS)
    expect(waiting).toBe(holder.childNodes.length)
    expect(root.querySelectorAll(':scope > p').length).toBe(60)
    expect(root.querySelectorAll('p').length).toBe(1000)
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
    expect(w.find(`.${HOLDER_CLASS}`).exists()).toBe(false)
    await w.setProps({ html: blocks(21, 3) })
    expect(w.findAll('p')).toHaveLength(21)
    expect(w.find('[data-line="3"]').text()).toBe('block 3 edited')
    w.unmount()
  })

  it('puts every block of a large rendering in place, shows the first at once and the rest frame by frame', async () => {
    const w = mount(ProgressivePreview, { props: props(blocks(3000)) })
    const shownNow = () => w.element.querySelectorAll(':scope > p').length
    expect(w.findAll('p')).toHaveLength(3000)
    expect(shownNow()).toBe(60)
    await frames(2)
    expect(shownNow()).toBeGreaterThan(60)
    // An edit meanwhile, in a block still waiting, keeps the reveal going.
    await w.setProps({ html: blocks(3000, 2998) })
    for (let i = 0; i < 200 && w.find(`.${HOLDER_CLASS}`).exists(); i++) await frames(1)
    expect(w.find(`.${HOLDER_CLASS}`).exists()).toBe(false)
    expect(shownNow()).toBe(3000)
    expect(w.find('[data-line="2998"]').text()).toBe('block 2998 edited')
    w.unmount()
  })
})
