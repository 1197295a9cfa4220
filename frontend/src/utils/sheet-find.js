// Find in a workbook drawn by the Excel renderer. The grid is a canvas, so
// the search runs over the workbook's data (every sheet, as the renderer
// loaded it: { name, styles, rows: { [ri]: { height, cells: { [ci]: { text,
// style } } } }, cols: { [ci]: { width } } }) and the matches are shown by
// giving their cells a highlight style in that same data, which the grid
// draws. Stepping to a match selects its sheet's tab and scrolls the grid's
// own scroll bars to the cell.
import { foldText } from '@/composables/use-find.js'

export const MATCH_FILL = '#ffe58f'
export const CURRENT_FILL = '#ff9c41'
// The grid's sizes for rows and columns that do not set their own.
const ROW_HEIGHT = 24
const COL_WIDTH = 80
// Rows and columns left above and left of the match when scrolling to it.
const CONTEXT_ROWS = 3
const CONTEXT_COLS = 1

const frame = () => new Promise((resolve) => setTimeout(resolve, 30))

/** Cell reference as a user writes it: column letters and row number ("B7"). */
export function cellName(ri, ci) {
  let letters = ''
  for (let n = ci + 1; n > 0; n = Math.floor((n - 1) / 26)) letters = String.fromCharCode(65 + ((n - 1) % 26)) + letters
  return `${letters}${ri + 1}`
}

function numericKeys(object) {
  const keys = []
  for (const key of Object.keys(object ?? {})) {
    const n = Number(key)
    if (Number.isInteger(n) && n >= 0) keys.push(n)
  }
  return keys.sort((a, b) => a - b)
}

/**
 * Every cell of `sheets` whose text contains `query`, in reading order
 * (sheet by sheet, row by row, left to right): [{ sheet, ri, ci }].
 */
export function findCells(sheets, query, { matchCase = false } = {}) {
  const matches = []
  if (!query) return matches
  const needle = foldText(query, matchCase)
  ;(sheets ?? []).forEach((sheet, si) => {
    const rows = sheet?.rows ?? {}
    for (const ri of numericKeys(rows)) {
      const cells = rows[ri]?.cells
      if (!cells) continue
      for (const ci of numericKeys(cells)) {
        const text = cells[ci]?.text
        if (text == null || text === '') continue
        if (foldText(String(text), matchCase).includes(needle)) matches.push({ sheet: si, ri, ci })
      }
    }
  })
  return matches
}

/** Pixels from the grid's top to row `ri` (the rows above it). */
export function rowTop(sheet, ri) {
  let top = 0
  const rows = sheet?.rows ?? {}
  for (let r = 0; r < ri; r++) top += rows[r]?.hide ? 0 : rows[r]?.height || ROW_HEIGHT
  return top
}

/** Pixels from the grid's left edge to column `ci` (the columns before it). */
export function colLeft(sheet, ci) {
  let left = 0
  const cols = sheet?.cols ?? {}
  for (let c = 0; c < ci; c++) left += cols[c]?.hide ? 0 : cols[c]?.width || COL_WIDTH
  return left
}

/**
 * A find provider over the workbook `getSheets()` returns, drawn in the grid
 * under the element `getRoot()` returns. `redraw()` makes the grid draw its
 * data again.
 */
export function createSheetFinder({ getSheets, getRoot, redraw }) {
  let matches = []
  let current = -1
  // Cells given a highlight style: [{ cell, style }] with the style they had,
  // and the length of each sheet's style list before ours were added.
  let painted = []
  let styleCounts = new Map()

  function unpaint() {
    for (const { cell, style } of painted) {
      if (style === undefined) delete cell.style
      else cell.style = style
    }
    for (const [sheet, count] of styleCounts) sheet.styles.length = count
    painted = []
    styleCounts = new Map()
  }

  // A style like the cell's own, filled with `fill`; added to the sheet once.
  function fillStyle(sheet, style, fill, made) {
    const key = `${style ?? ''}|${fill}`
    if (!made.has(key)) {
      sheet.styles ??= []
      if (!styleCounts.has(sheet)) styleCounts.set(sheet, sheet.styles.length)
      const own = style === undefined ? {} : sheet.styles[style] ?? {}
      sheet.styles.push({ ...own, bgcolor: fill })
      made.set(key, sheet.styles.length - 1)
    }
    return made.get(key)
  }

  function paint() {
    unpaint()
    const sheets = getSheets() ?? []
    const made = new Map()
    matches.forEach((m, i) => {
      const sheet = sheets[m.sheet]
      const cell = sheet?.rows?.[m.ri]?.cells?.[m.ci]
      if (!cell) return
      painted.push({ cell, style: cell.style })
      cell.style = fillStyle(sheet, cell.style, i === current ? CURRENT_FILL : MATCH_FILL, made)
    })
    redraw()
  }

  function sheetTabs(root) {
    // The first item of the tab bar is its menu; the sheets follow.
    return Array.from(root?.querySelectorAll('.x-spreadsheet-bottombar .x-spreadsheet-menu > li') ?? []).slice(1)
  }

  function scrollBar(root, which, to) {
    const bar = root?.querySelector(`.x-spreadsheet-scrollbar.${which}`)
    if (!bar) return
    if (which === 'vertical') bar.scrollTop = to
    else bar.scrollLeft = to
    // The grid follows its bar's scroll event; send one even when the bar
    // was already there (the grid may have been at another sheet's place).
    bar.dispatchEvent(new Event('scroll'))
  }

  return {
    async find(query, { matchCase = false } = {}) {
      matches = findCells(getSheets(), query, { matchCase })
      current = -1
      paint()
      return matches.length
    },
    async show(index) {
      const m = matches[index]
      if (!m) return
      current = index
      const root = getRoot()
      const tabs = sheetTabs(root)
      const tab = tabs[m.sheet]
      if (tab && !tab.classList.contains('active')) {
        tab.click()
        await frame() // the renderer redraws a switched sheet a moment later
      }
      const sheet = (getSheets() ?? [])[m.sheet]
      paint()
      scrollBar(root, 'vertical', Math.max(0, rowTop(sheet, m.ri - CONTEXT_ROWS)))
      scrollBar(root, 'horizontal', Math.max(0, colLeft(sheet, m.ci - CONTEXT_COLS)))
    },
    clear() {
      matches = []
      current = -1
      if (painted.length) {
        unpaint()
        redraw()
      }
    },
    /** The current match as { sheet, cell: "B7" }, or null (for tests). */
    currentCell() {
      const m = matches[current]
      return m ? { sheet: m.sheet, cell: cellName(m.ri, m.ci) } : null
    },
  }
}
