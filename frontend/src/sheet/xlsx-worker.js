// The workbook worker: fetches one .xlsx file and reads it off the page's
// thread (xlsx-reader.js), posting its sheets and rows as they are parsed
// (see large-workbook.js for the page's side).
//
// Message in:   { type: 'read', url }   (once)
// Messages out: { type: 'sheets', sheets: [{ name, hidden }] }
//               { type: 'dimension', sheet, rows, cols }
//               { type: 'columns', sheet, widths }
//               { type: 'rows', sheet, rows: [[ri, cells]] }
//               { type: 'sheet-done', sheet, merges }
//               { type: 'done' }
//               { type: 'error', status, message }   status: the HTTP status
//                 of a failed fetch (0 when the request itself failed), or
//                 null when the bytes could not be read as a workbook.
import { readWorkbook } from './xlsx-reader.js'

const post = (message) => self.postMessage(message)

async function read(url) {
  let response
  try {
    // Like the Excel renderer: no credentials, no custom headers.
    response = await fetch(url, { credentials: 'omit' })
  } catch (err) {
    post({ type: 'error', status: 0, message: String(err?.message ?? err) })
    return
  }
  if (response.status !== 200) {
    post({ type: 'error', status: response.status, message: `HTTP ${response.status}` })
    return
  }
  try {
    const bytes = await response.arrayBuffer()
    await readWorkbook(bytes, {
      sheets: (sheets) => post({ type: 'sheets', sheets }),
      dimension: (sheet, { rows, cols }) => post({ type: 'dimension', sheet, rows, cols }),
      columns: (sheet, widths) => post({ type: 'columns', sheet, widths }),
      rows: (sheet, rows) => post({ type: 'rows', sheet, rows }),
      sheetDone: (sheet, { merges }) => post({ type: 'sheet-done', sheet, merges }),
    })
    post({ type: 'done' })
  } catch (err) {
    post({ type: 'error', status: null, message: String(err?.message ?? err) })
  }
}

self.onmessage = ({ data }) => {
  if (data?.type === 'read') read(data.url)
}
