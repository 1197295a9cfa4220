import { describe, expect, it } from 'vitest'
import { fitPage, fitPages } from '@/utils/pdf-page-fit.js'

describe('fitPage', () => {
  it.each([
    // canvas w, h, slot height, max width -> box
    ['same shape as the slot', 1600, 1200, 600, 1552, { width: 800, height: 600 }],
    ['landscape page in a portrait slot', 4766, 3368, 1684, 3000, { width: 2383, height: 1684 }],
    ['landscape page narrowed to the band', 4766, 3368, 1684, 1552, { width: 1552, height: 1096 }],
    ['narrow page', 666, 500, 155, 1552, { width: 206, height: 155 }],
  ])('%s', (_, cw, ch, slot, max, box) => {
    expect(fitPage(cw, ch, slot, max)).toEqual(box)
  })
})

describe('fitPages', () => {
  // A band as the renderer builds it: canvases with pixel sizes and boxes.
  function band(width, pages) {
    const wrapper = document.createElement('div')
    wrapper.getBoundingClientRect = () => ({ width, height: 0, top: 0, left: 0, right: width, bottom: 0 })
    for (const [cw, ch, bw, bh] of pages) {
      const canvas = document.createElement('canvas')
      canvas.width = cw
      canvas.height = ch
      canvas.style.width = `${bw}px`
      canvas.style.height = `${bh}px`
      wrapper.appendChild(canvas)
    }
    document.body.appendChild(wrapper)
    return wrapper
  }
  const boxes = (wrapper) =>
    [...wrapper.querySelectorAll('canvas')].map((c) => [c.style.width, c.style.height])

  it('leaves pages of the first page shape alone, rounding included', () => {
    // 400 x 300 pt at scale 2, and 5000 x 500 pt at scale 0.5 shrunk to 1552.
    const wrapper = band(1572, [
      [1600, 1200, 800, 600],
      [5000, 500, 1552, 155],
    ])
    expect(fitPages(wrapper)).toBe(0)
    expect(boxes(wrapper)).toEqual([
      ['800px', '600px'],
      ['1552px', '155px'],
    ])
  })

  it('puts pages of another shape back in proportion within the band', () => {
    // Portrait first page 300 x 400 pt at scale 2 (box 600 x 800); the
    // renderer gives a 4:3 page and a 4:1 page boxes of the wrong width.
    const wrapper = band(1572, [
      [1200, 1600, 600, 800],
      [2133, 1600, 1066 * 1.777, 800],
      [6400, 1600, 600 * 4, 800],
    ])
    expect(fitPages(wrapper)).toBe(2)
    expect(boxes(wrapper)).toEqual([
      ['600px', '800px'],
      ['1066px', '800px'],
      ['1552px', '388px'],
    ])
    // Corrected boxes stay as they are on the next pass.
    expect(fitPages(wrapper)).toBe(0)
  })

  it('skips canvases without sizes yet', () => {
    const wrapper = band(1000, [[0, 0, 0, 0]])
    expect(fitPages(wrapper)).toBe(0)
  })
})
