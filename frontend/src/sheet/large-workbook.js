// The page's side of the workbook worker (xlsx-worker.js): a workbook that
// fills up as the worker reads it. Rows are kept as the worker sent them
// (per sheet, an array by row index of arrays of cell texts by column
// index); nothing of it is reactive, a listener hears about each change.
import XlsxWorker from './xlsx-worker.js?worker'

/**
 * Workbooks of this many bytes and more are read by the workbook worker and
 * shown by the large-workbook grid; smaller ones by the Excel renderer.
 * About 30,000 rows of ten short cells; below it the renderer (which also
 * shows styles and images) opens a workbook in a few seconds.
 */
export const LARGE_WORKBOOK_BYTES = 1024 * 1024

/** An empty workbook, as the worker's messages fill it. */
export function createWorkbook() {
  return { sheets: [], done: false, error: null }
}

function newSheet({ name, hidden }) {
  return { name, hidden: !!hidden, rows: [], rowCount: 0, colCount: 0, widths: [], merges: [], done: false }
}

/**
 * Applies one message of the worker to `book` and returns what it changed:
 * { sheet } (the sheet's index) for its size and widths, { sheet, rows }
 * for rows, { sheet, sheetDone: true } after a sheet's last row, { sheets:
 * true } when the list of sheets arrived, { done: true } when the whole
 * workbook has been read, or { error } (`book.error` = { status, message }). Unknown messages change
 * nothing and return null. Pure apart from `book`; any thread.
 */
export function applyMessage(book, message) {
  switch (message?.type) {
    case 'sheets':
      book.sheets = message.sheets.map(newSheet)
      return { sheets: true }
    case 'dimension': {
      const sheet = book.sheets[message.sheet]
      if (!sheet) return null
      sheet.rowCount = Math.max(sheet.rowCount, message.rows)
      sheet.colCount = Math.max(sheet.colCount, message.cols)
      return { sheet: message.sheet }
    }
    case 'columns': {
      const sheet = book.sheets[message.sheet]
      if (!sheet) return null
      sheet.widths = message.widths
      sheet.colCount = Math.max(sheet.colCount, message.widths.length)
      return { sheet: message.sheet }
    }
    case 'rows': {
      const sheet = book.sheets[message.sheet]
      if (!sheet) return null
      let { rowCount, colCount } = sheet
      for (const [ri, cells] of message.rows) {
        sheet.rows[ri] = cells
        if (ri + 1 > rowCount) rowCount = ri + 1
        if (cells.length > colCount) colCount = cells.length
      }
      sheet.rowCount = rowCount
      sheet.colCount = colCount
      return { sheet: message.sheet, rows: message.rows.length }
    }
    case 'sheet-done': {
      const sheet = book.sheets[message.sheet]
      if (!sheet) return null
      sheet.merges = message.merges ?? []
      for (const m of sheet.merges) {
        sheet.rowCount = Math.max(sheet.rowCount, m.bottom + 1)
        sheet.colCount = Math.max(sheet.colCount, m.right + 1)
      }
      sheet.done = true
      return { sheet: message.sheet, sheetDone: true }
    }
    case 'done':
      book.done = true
      book.readAt = typeof performance !== 'undefined' ? performance.now() : Date.now()
      for (const sheet of book.sheets) sheet.done = true
      return { done: true }
    case 'error':
      book.error = { status: message.status ?? null, message: message.message ?? '' }
      return { error: book.error }
    default:
      return null
  }
}

/** The text of cell (ri, ci) of `sheet`, or '' when it has none (yet). */
export function cellText(sheet, ri, ci) {
  return sheet?.rows[ri]?.[ci] ?? ''
}

/**
 * Starts reading the workbook at `url` in a new worker. `onChange(change)`
 * hears every change (see applyMessage). Returns
 *   { book, finished, close() }
 * where `finished` resolves when the whole workbook has been read or the
 * reading failed (see `book.error`), and `close()` ends the worker (the book
 * keeps what arrived). Page thread only.
 */
export function openLargeWorkbook(url, onChange) {
  const book = createWorkbook()
  let worker = new XlsxWorker()
  let settle
  const finished = new Promise((resolve) => (settle = resolve))
  const end = () => {
    worker?.terminate()
    worker = null
    settle()
  }
  worker.onmessage = ({ data }) => {
    const change = applyMessage(book, data)
    if (!change) return
    onChange(change)
    if (change.done || change.error) end()
  }
  worker.onerror = (event) => {
    event.preventDefault?.()
    const change = applyMessage(book, { type: 'error', status: null, message: event.message || 'worker failed' })
    onChange(change)
    end()
  }
  worker.postMessage({ type: 'read', url })
  return { book, finished, close: end }
}
