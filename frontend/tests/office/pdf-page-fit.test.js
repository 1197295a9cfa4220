import { describe, expect, it } from 'vitest'
import { fitPage } from '@/utils/pdf-page-fit.js'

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
