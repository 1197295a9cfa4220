// Find in a large workbook (large-workbook.js) shown by sheet-grid.vue. The
// search waits until the whole workbook has been read, so the count it gives
// is the workbook's, and then runs over the rows in slices of a few
// milliseconds, so the page keeps drawing frames while it searches. A match is
// a cell whose text contains the query (the find bar's matching rule);
// matches are counted in reading order: sheet by sheet, row by row, left to
// right.
import { foldText } from '@/composables/use-find.js'
import { cellKey, cellName, keyCol, keyRow } from './grid-math.js'

const ASCII = /^[\x00-\x7f]*$/
const pause = () => new Promise((resolve) => setTimeout(resolve, 0))

// foldText, quicker for the common all-ASCII cell.
function fold(text, matchCase) {
  if (matchCase) return text
  return ASCII.test(text) ? text.toLowerCase() : foldText(text, false)
}

/**
 * The cells of `book` whose text contains `query`: per sheet, the ascending
 * cell keys (grid-math.js cellKey). Works for `sliceMs` milliseconds at a
 * time and then lets the page run; resolves to null when `stale()` turns true
 * between two slices. Page thread.
 */
export async function findInBook(book, query, { matchCase = false, sliceMs = 8, stale = () => false } = {}) {
  const found = book.sheets.map(() => [])
  if (!query) return found
  const needle = fold(query, matchCase)
  let sliceStart = performance.now()
  for (let si = 0; si < book.sheets.length; si++) {
    const rows = book.sheets[si].rows
    const keys = found[si]
    for (let ri = 0; ri < rows.length; ri++) {
      const cells = rows[ri]
      if (cells) {
        for (let ci = 0; ci < cells.length; ci++) {
          const text = cells[ci]
          if (text && fold(text, matchCase).includes(needle)) keys.push(cellKey(ri, ci))
        }
      }
      if ((ri & 255) === 255 && performance.now() - sliceStart >= sliceMs) {
        await pause()
        if (stale()) return null
        sliceStart = performance.now()
      }
    }
  }
  return found
}

/**
 * A find provider over the large workbook `getWorkbook()` returns
 * ({ book, finished }, or null when there is none) drawn by the grid
 * `getGrid()` returns (sheet-grid.vue's exposed methods).
 */
export function createLargeSheetFinder({ getWorkbook, getGrid }) {
  let keys = [] // per sheet
  let total = 0
  let current = -1
  let generation = 0

  // Sheet and cell key of match `index`, or null.
  function locate(index) {
    if (!(index >= 0) || index >= total) return null
    let rest = index
    for (let si = 0; si < keys.length; si++) {
      if (rest < keys[si].length) return { sheet: si, key: keys[si][rest] }
      rest -= keys[si].length
    }
    return null
  }

  return {
    async find(query, { matchCase = false } = {}) {
      const mine = ++generation
      const workbook = getWorkbook()
      if (!workbook) return 0
      await workbook.finished
      if (mine !== generation) return 0
      const found = await findInBook(workbook.book, query, { matchCase, stale: () => mine !== generation })
      if (!found || mine !== generation) return 0
      keys = found
      total = found.reduce((n, k) => n + k.length, 0)
      current = -1
      getGrid()?.setMatches(keys, null)
      return total
    },
    async show(index) {
      const m = locate(index)
      if (!m) return
      current = index
      const grid = getGrid()
      if (!grid) return
      grid.showSheet(m.sheet)
      grid.setMatches(keys, m)
      grid.scrollToCell(keyRow(m.key), keyCol(m.key))
    },
    clear() {
      generation++
      keys = []
      total = 0
      current = -1
      getGrid()?.setMatches([], null)
    },
    /** The current match as { sheet, cell: "B7" }, or null (for tests). */
    currentCell() {
      const m = locate(current)
      return m ? { sheet: m.sheet, cell: cellName(keyRow(m.key), keyCol(m.key)) } : null
    },
  }
}
