import { describe, expect, it } from 'vitest'
import {
  MAX_CANVAS_PIXELS,
  MAX_ZOOM,
  MIN_ZOOM,
  batchSize,
  bandHeight,
  canvasPixels,
  currentPage,
  documentLayout,
  drawnRange,
  pageTop,
  scrollTopForPage,
  stepZoom,
} from '@/utils/pdf-layout.js'

describe('documentLayout, standard zoom', () => {
  it.each([
    // first page, available, dpr -> scale, box, canvas
    ['narrow page: scale 2', [400, 300], 1552, 1, 2, [800, 600], [1600, 1200]],
    ['scale 2, shrunk to the band', [1000, 400], 1552, 1, 2, [1552, 620], [4000, 1600]],
    ['wider than the band: scale 1', [2000, 1000], 1552, 1, 1, [1552, 776], [4000, 2000]],
    ['over twice the band: scale 0.5', [5000, 500], 1552, 1, 0.5, [1552, 155], [5000, 500]],
    ['dense screen draws 1.5 pixels per unit', [400, 300], 1552, 3, 2, [800, 600], [1200, 900]],
  ])('%s', (_, [w, h], available, dpr, renderScale, [bw, bh], [cw, ch]) => {
    const l = documentLayout({ width: w, height: h }, { available, dpr })
    expect(l.renderScale).toBe(renderScale)
    expect([l.width, l.height]).toEqual([bw, bh])
    expect([l.canvasWidth, l.canvasHeight]).toEqual([cw, ch])
    expect(l.bandWidth).toBeNull()
    expect(l.scale).toBeCloseTo(bw / w)
  })
})

describe('documentLayout, chosen zoom', () => {
  const letter = { width: 612, height: 792 }
  it('fit width makes the first page as wide as the available width', () => {
    const l = documentLayout(letter, { zoom: { mode: 'width' }, available: 1000, boxHeight: 700 })
    expect(l.width).toBe(1000)
    expect(l.height).toBe(Math.floor((792 * 1000) / 612))
    expect(l.bandWidth).toBeNull()
  })
  it('fit page shows the whole first page in the box', () => {
    const l = documentLayout(letter, { zoom: { mode: 'page' }, available: 1000, boxHeight: 700 })
    expect(l.height).toBeLessThanOrEqual(700 - 20)
    expect(l.height).toBeGreaterThan(700 - 22)
    expect(l.width).toBeLessThan(1000)
  })
  it('a zoom wider than the box widens the band', () => {
    const l = documentLayout(letter, { zoom: { mode: 'scale', scale: 2.5 }, available: 1000 })
    expect(l.width).toBe(1530)
    expect(l.bandWidth).toBe(1550)
    // Drawn at twice the box, not a stretched bitmap.
    expect([l.canvasWidth, l.canvasHeight]).toEqual([3060, 3960])
  })
  it('clamps the zoom and keeps deep zooms under the canvas limit', () => {
    const deep = documentLayout(letter, { zoom: { mode: 'scale', scale: 100 }, available: 1000 })
    expect(deep.scale).toBe(MAX_ZOOM)
    expect(deep.canvasWidth * deep.canvasHeight).toBeLessThanOrEqual(MAX_CANVAS_PIXELS)
    const tiny = documentLayout(letter, { zoom: { mode: 'scale', scale: 0.001 }, available: 1000 })
    expect(tiny.scale).toBe(MIN_ZOOM)
  })
})

describe('zoom steps', () => {
  it('steps in and out by the same factor and stops at the limits', () => {
    const up = stepZoom(1, 1).scale
    expect(up).toBeGreaterThan(1)
    expect(stepZoom(up, -1).scale).toBeCloseTo(1)
    expect(stepZoom(MAX_ZOOM, 1).scale).toBe(MAX_ZOOM)
    expect(stepZoom(MIN_ZOOM, -1).scale).toBe(MIN_ZOOM)
  })
  it('canvasPixels keeps the factor for ordinary boxes', () => {
    expect(canvasPixels(800, 600, 2)).toEqual({ width: 1600, height: 1200 })
  })
})

describe('band positions', () => {
  it('places pages in slots of the first page height and 10 px gaps', () => {
    expect(bandHeight(600, 20)).toBe(610 * 20 - 10)
    expect(pageTop(1, 600)).toBe(30)
    expect(pageTop(20, 600)).toBe(19 * 610 + 30)
    expect(batchSize(700, 600)).toBe(2 + 4)
  })
  it.each([
    // scrollTop, page height, count, pages -> first, last
    [0, 600, 6, 20, 1, 6],
    [610 * 5 + 30, 600, 6, 20, 4, 9],
    [610 * 19, 600, 6, 20, 17, 20],
  ])('drawn range at %i', (top, h, count, pages, first, last) => {
    expect(drawnRange(top, h, count, pages)).toEqual({ first, last })
  })
  it('the jump offset of a page reads back as that page', () => {
    for (const n of [1, 2, 17, 1000]) {
      expect(currentPage(scrollTopForPage(n, 792), 792, 1000)).toBe(n)
    }
    expect(currentPage(0, 792, 0)).toBe(0)
    expect(currentPage(1e9, 792, 12)).toBe(12)
  })
})
