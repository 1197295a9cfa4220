// The large-workbook grid's geometry: column letters, column positions and
// hits, the rows a scroll position shows (also past the browser's largest
// element, where the range is scaled), and the cell keys find uses.
import { describe, expect, it } from 'vitest'
import {
  COL_WIDTH,
  ROW_HEIGHT,
  cellKey,
  cellName,
  columnAt,
  columnLayout,
  columnLetters,
  keyCol,
  keyRow,
  lowerBound,
  rowGeometry,
  visibleColumns,
} from '@/sheet/grid-math.js'

describe('column letters and cell names', () => {
  it.each([
    [0, 'A'], [25, 'Z'], [26, 'AA'], [51, 'AZ'], [52, 'BA'], [701, 'ZZ'], [702, 'AAA'], [16383, 'XFD'],
  ])('column %i is %s', (ci, letters) => expect(columnLetters(ci)).toBe(letters))

  it('names cells as a user writes them', () => {
    expect(cellName(0, 0)).toBe('A1')
    expect(cellName(99999, 9)).toBe('J100000')
  })
})

describe('columns', () => {
  // Widths: A default, B 100, C hidden, D 40, then default.
  const widths = []
  widths[1] = 100
  widths[2] = 0
  widths[3] = 40
  const layout = columnLayout(widths, 6)

  it('places columns by their widths, holes taking the default', () => {
    expect(Array.from(layout.lefts)).toEqual([0, 80, 180, 180, 220, 300, 380])
    expect(layout.total).toBe(380)
    expect(columnLayout(undefined, 3).total).toBe(3 * COL_WIDTH)
  })

  it.each([
    [0, 0], [79.9, 0], [80, 1], [179, 1], [180, 3], [219, 3], [220, 4], [379, 5], [380, -1], [-1, -1],
  ])('x %d hits column %i (a hidden column is never hit)', (x, ci) => expect(columnAt(layout, x)).toBe(ci))

  it.each([
    [0, 100, { first: 0, last: 1 }],
    [0, 80, { first: 0, last: 0 }],
    [150, 100, { first: 1, last: 4 }],
    [300, 500, { first: 5, last: 5 }],
    [400, 100, null],
  ])('scrolled %d px, %d px wide, shows %o', (left, width, cols) => expect(visibleColumns(layout, left, width)).toEqual(cols))
})

describe('rows', () => {
  it('shows the rows a scroll position covers and finds the row under a point', () => {
    const g = rowGeometry(100000, 10 * ROW_HEIGHT)
    expect(g.scaled).toBe(false)
    expect(g.height).toBe(100000 * ROW_HEIGHT)
    expect(g.rows(0)).toEqual({ first: 0, last: 9 })
    expect(g.rows(ROW_HEIGHT * 5 + 3)).toEqual({ first: 5, last: 15 })
    expect(g.rowY(7, ROW_HEIGHT * 5)).toBe(2 * ROW_HEIGHT)
    expect(g.rowAt(ROW_HEIGHT + 1, ROW_HEIGHT * 5)).toBe(6)
    expect(g.rowAt(-1, 0)).toBe(-1)
    expect(g.scrollToRow(99990)).toBe(99990 * ROW_HEIGHT)
    // The last rows are reachable: the largest scroll shows the last row at the bottom.
    expect(g.rows(g.maxScroll).last).toBe(99999)
  })

  it('clamps to the rows there are', () => {
    const g = rowGeometry(5, 10 * ROW_HEIGHT)
    expect(g.rows(0)).toEqual({ first: 0, last: 4 })
    expect(g.rowAt(6 * ROW_HEIGHT, 0)).toBe(-1)
    expect(rowGeometry(0, 100).rows(0)).toBeNull()
  })

  it('scales the range of a sheet taller than the largest element, still reaching every row', () => {
    const rows = 1048576
    const g = rowGeometry(rows, 20 * ROW_HEIGHT, 1_000_000)
    expect(g.scaled).toBe(true)
    expect(g.height).toBe(1_000_000)
    for (const ri of [0, 1, 12345, 500000, rows - 20]) {
      const s = g.scrollToRow(ri)
      expect(s).toBeLessThanOrEqual(g.maxScroll)
      expect(g.rows(s).first).toBe(ri)
      expect(g.rowY(ri, s)).toBeCloseTo(0, 6)
    }
    expect(g.rows(g.maxScroll).last).toBe(rows - 1)
  })
})

describe('cell keys', () => {
  it('order cells row by row, left to right, and give back row and column', () => {
    const cells = [[0, 0], [0, 16383], [1, 0], [99999, 9], [1048575, 16383]]
    const keys = cells.map(([r, c]) => cellKey(r, c))
    expect([...keys].sort((a, b) => a - b)).toEqual(keys)
    expect(keys.map((k) => [keyRow(k), keyCol(k)])).toEqual(cells)
  })

  it.each([
    [[], 5, 0], [[1, 3, 5], 0, 0], [[1, 3, 5], 3, 1], [[1, 3, 5], 4, 2], [[1, 3, 5], 6, 3],
  ])('lowerBound(%o, %d) is %i', (keys, v, i) => expect(lowerBound(keys, v)).toBe(i))
})
