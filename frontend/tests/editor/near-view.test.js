import { describe, expect, it } from 'vitest'
import { createNearView, NEAR_CLASS } from '@/editor/near-view.js'

// Blocks 100 px high one under the other in a scroller 300 px high; the
// layout is given (happy-dom lays nothing out).
function setUp(count, height = 100) {
  const scroller = document.createElement('div')
  const root = document.createElement('div')
  scroller.appendChild(root)
  for (let i = 0; i < count; i++) {
    const p = document.createElement('p')
    p.dataset.i = String(i)
    root.appendChild(p)
  }
  Object.defineProperty(scroller, 'clientHeight', { value: 300 })
  let top = 0
  Object.defineProperty(scroller, 'scrollTop', { get: () => top })
  const measure = () => (el) => {
    const i = [...root.children].indexOf(el)
    return { top: i * height, bottom: (i + 1) * height }
  }
  const near = () => [...root.querySelectorAll(`.${NEAR_CLASS}`)].map((e) => Number(e.dataset.i))
  return { scroller, root, measure, near, scrollTo: (y) => (top = y) }
}

const range = (a, b) => Array.from({ length: b - a }, (_, i) => a + i)

describe('createNearView', () => {
  // [scroll position, margin in views, blocks marked]
  const cases = [
    [0, 1, range(0, 6)], // the view (0-300) and one view below
    [1000, 1, range(7, 16)], // 700 to 1600
    [1000, 0, range(10, 13)],
    [9800, 1, range(95, 100)], // the end
    [1050, 0, range(10, 14)], // a block cut by the view's edge counts
  ]
  it.each(cases)('at %i px with a margin of %i views marks %j', (y, margin, expected) => {
    const t = setUp(100)
    t.scrollTo(y)
    const view = createNearView(t.root, t.scroller, { margin, measure: t.measure })
    view.update()
    expect(t.near()).toEqual(expected)
    view.dispose()
    expect(t.near()).toEqual([])
  })

  it('takes the mark from blocks marked on arrival that turn out far from the view, in the next frame', async () => {
    const t = setUp(100)
    const view = createNearView(t.root, t.scroller, { margin: 0, measure: t.measure })
    view.update()
    view.mark([t.root.children[2], t.root.children[40]])
    expect(t.near()).toEqual([0, 1, 2, 40])
    await new Promise((r) => requestAnimationFrame(r))
    expect(t.near()).toEqual([0, 1, 2])
    view.dispose()
  })

  it('moves the marks with the view and follows blocks replaced meanwhile', async () => {
    const t = setUp(100)
    const view = createNearView(t.root, t.scroller, { margin: 0, measure: t.measure })
    view.update()
    expect(t.near()).toEqual([0, 1, 2])
    t.scrollTo(5000)
    t.scroller.dispatchEvent(new Event('scroll'))
    await new Promise((r) => requestAnimationFrame(r))
    expect(t.near()).toEqual([50, 51, 52])
    // A block in view replaced by a new one: the new one is marked at the next update.
    const fresh = document.createElement('p')
    fresh.dataset.i = '51'
    t.root.children[51].replaceWith(fresh)
    view.update()
    expect(fresh.classList.contains(NEAR_CLASS)).toBe(true)
    expect(t.near()).toEqual([50, 51, 52])
    view.dispose()
  })
})

describe('createNearView mark', () => {
  it('marks given blocks at once and lets the next update correct the marks', () => {
    const t = setUp(100)
    const view = createNearView(t.root, t.scroller, { margin: 0, measure: t.measure })
    view.mark([t.root.children[40], document.createTextNode('x'), t.root.children[41]])
    expect(t.near()).toEqual([40, 41])
    view.update()
    expect(t.near()).toEqual([0, 1, 2])
    view.dispose()
  })
})
