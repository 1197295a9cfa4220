// Geometry of the large-workbook grid (sheet-grid.vue): column letters,
// column positions from their widths, which rows and columns a scroll
// position shows, and which cell a point hits. Rows all have one height; a
// sheet too tall for the browser's largest element scrolls through a scaled
// range (scrollGeometry, shared with the JSON tree). Pure; any thread.
import { scrollGeometry } from '@/json/tree-rows.js'

export const ROW_HEIGHT = 24
export const COL_WIDTH = 80
// The header row (column letters) and the header column (row numbers).
export const HEADER_HEIGHT = 24
export const HEADER_WIDTH = 60
// Like the Excel renderer's grid: at least this many rows and columns.
export const MIN_ROWS = 100
export const MIN_COLS = 20

/** Column letters of column `ci` (0-based): 0 → "A", 25 → "Z", 26 → "AA". */
export function columnLetters(ci) {
  let letters = ''
  for (let n = ci + 1; n > 0; n = Math.floor((n - 1) / 26)) letters = String.fromCharCode(65 + ((n - 1) % 26)) + letters
  return letters
}

/** A cell's name as a user writes it: "B7" for row 6, column 1. */
export function cellName(ri, ci) {
  return `${columnLetters(ci)}${ri + 1}`
}

/**
 * The columns of a sheet: `count` columns whose widths are `widths[ci]`
 * (pixels; a hole means COL_WIDTH, 0 a hidden column). Returns
 * { count, lefts, total }: lefts[ci] is column ci's left edge, lefts[count]
 * the right edge of the last.
 */
export function columnLayout(widths, count) {
  const lefts = new Float64Array(count + 1)
  for (let c = 0; c < count; c++) {
    const w = widths?.[c]
    lefts[c + 1] = lefts[c] + (w === undefined || w === null || w < 0 ? COL_WIDTH : w)
  }
  return { count, lefts, total: lefts[count] }
}

/**
 * The column under `x` (pixels from the first column's left edge), or -1
 * when `x` lies before it or past the last column.
 */
export function columnAt(layout, x) {
  const { lefts, count } = layout
  if (!(x >= 0) || x >= lefts[count]) return -1
  let lo = 0
  let hi = count - 1
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1
    if (lefts[mid] <= x) lo = mid
    else hi = mid - 1
  }
  return lo
}

/**
 * Columns [first, last] that show, at least in part, in a view `width`
 * pixels wide scrolled `scrollLeft` to the right; null when none does.
 */
export function visibleColumns(layout, scrollLeft, width) {
  if (layout.count === 0 || width <= 0) return null
  const first = columnAt(layout, Math.max(0, scrollLeft))
  if (first < 0) return null
  let last = columnAt(layout, scrollLeft + width - 0.001)
  if (last < 0) last = layout.count - 1
  return { first, last }
}

/**
 * The vertical geometry of `rowCount` rows in a view `height` pixels tall
 * (below the header row): scrollGeometry plus
 *   rows(s)         rows [first, last] shown at scroll offset s (or null);
 *   rowY(i, s)      row i's top, in pixels below the header row;
 *   rowAt(y, s)     the row at y pixels below the header row, or -1;
 *   scrollToRow(i)  the scroll offset that puts row i at the top.
 */
export function rowGeometry(rowCount, height, maxHeight) {
  const g = scrollGeometry(rowCount, ROW_HEIGHT, height, maxHeight)
  const top = (s) => g.offset(s)
  return {
    ...g,
    rows(s) {
      if (rowCount === 0 || height <= 0) return null
      const t = top(s)
      const first = Math.min(rowCount - 1, Math.max(0, Math.floor(t / ROW_HEIGHT)))
      const last = Math.min(rowCount - 1, Math.floor((t + height - 0.001) / ROW_HEIGHT))
      return { first, last }
    },
    rowY: (i, s) => i * ROW_HEIGHT - top(s),
    rowAt(y, s) {
      if (!(y >= 0)) return -1
      const i = Math.floor((y + top(s)) / ROW_HEIGHT)
      return i < rowCount ? i : -1
    },
    scrollToRow: (i) => g.scrollFor(Math.max(0, i) * ROW_HEIGHT),
  }
}

/** Index of the first element of the ascending `keys` that is ≥ `value`. */
export function lowerBound(keys, value) {
  let lo = 0
  let hi = keys.length
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (keys[mid] < value) lo = mid + 1
    else hi = mid
  }
  return lo
}

// Cell keys order cells row by row, left to right.
export const KEY_COLS = 16384
export const cellKey = (ri, ci) => ri * KEY_COLS + ci
export const keyRow = (key) => Math.floor(key / KEY_COLS)
export const keyCol = (key) => key % KEY_COLS
