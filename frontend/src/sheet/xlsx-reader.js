// Reads an .xlsx workbook sheet by sheet and hands its rows over as they are
// parsed, so a caller can show the first rows of a large sheet long before
// its last row is read. The zip is opened with JSZip and every part is read
// through a streaming XML parser (saxes); a sheet's XML is inflated and
// parsed in pieces, never held whole.
//
// What is read: the sheets' names and order (workbook.xml and its
// relationships), shared strings (rich text joined, phonetic runs left out),
// the number formats of the cell styles (to tell dates and percentages
// apart), and per sheet the column widths, the cells' shown text and the
// merged ranges. Cell text follows the cell's type: shared and inline
// strings as written, booleans as TRUE / FALSE, errors and formula strings as
// written, numbers in the general form (15 significant digits) or as a date /
// time / percentage when the cell's format says so.
//
// Pure JavaScript with no page access: runs in the workbook worker
// (xlsx-worker.js) and in Node for tests.
import JSZip from 'jszip'
import { SaxesParser } from 'saxes'

// Built-in number formats that show dates or times.
const DATE_FORMAT_IDS = new Set([14, 15, 16, 17, 18, 19, 20, 21, 22, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 45, 46, 47,
  50, 51, 52, 53, 54, 55, 56, 57, 58])
const PERCENT_FORMAT_IDS = new Set([9, 10])

// Excel's default column width in characters and the pixels of one character.
const CHAR_PX = 7

/** Local name of an XML element ("x:row" → "row"). */
function localName(name) {
  const colon = name.indexOf(':')
  return colon === -1 ? name : name.slice(colon + 1)
}

/**
 * Column index (0-based) of a cell reference's letters: "A1" → 0, "AB7" → 27.
 * Returns -1 when the reference has no letters.
 */
export function columnIndex(ref) {
  let n = 0
  let i = 0
  for (; i < ref.length; i++) {
    const code = ref.charCodeAt(i)
    const upper = code >= 97 && code <= 122 ? code - 32 : code
    if (upper < 65 || upper > 90) break
    n = n * 26 + (upper - 64)
  }
  return i === 0 ? -1 : n - 1
}

/** Row index (0-based) of a cell reference ("B7" → 6), or -1. */
export function rowIndex(ref) {
  const m = /\d+$/.exec(ref)
  return m ? Number(m[0]) - 1 : -1
}

/** A range "A1:C3" as { top, left, bottom, right } (0-based, inclusive), or null. */
export function parseRange(ref) {
  const [a, b = a] = String(ref ?? '').split(':')
  const top = rowIndex(a)
  const left = columnIndex(a)
  const bottom = rowIndex(b)
  const right = columnIndex(b)
  if (top < 0 || left < 0 || bottom < 0 || right < 0) return null
  return { top: Math.min(top, bottom), left: Math.min(left, right), bottom: Math.max(top, bottom), right: Math.max(left, right) }
}

/** Whether a custom number format code shows a date or time. */
export function isDateFormat(code) {
  const plain = String(code)
    .replace(/"[^"]*"/g, '') // quoted text
    .replace(/\\./g, '') // escaped characters
    .replace(/\[(?!h\]|m\]|s\])[^\]]*\]/gi, '') // colours, conditions, locales (not elapsed [h] [m] [s])
    .replace(/General/gi, '')
  // A section separator before any date letter ends the positive section.
  return /[dmyhs]/i.test(plain.split(';')[0])
}

const pad = (n, w = 2) => String(n).padStart(w, '0')

/**
 * The date and time of an Excel serial number, as "YYYY-MM-DD", "HH:MM:SS"
 * (below one day) or "YYYY-MM-DD HH:MM:SS". `date1904` chooses the
 * workbook's 1904 date system.
 */
export function serialDateText(serial, date1904 = false) {
  if (!Number.isFinite(serial)) return String(serial)
  // 1899-12-30 makes the 1900 system's serials right from March 1900 on
  // (Excel counts a 29 February 1900 that never was).
  const epoch = date1904 ? Date.UTC(1904, 0, 1) : Date.UTC(1899, 11, 30)
  const ms = Math.round(serial * 86400000)
  const d = new Date(epoch + ms)
  const day = `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`
  const time = `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`
  if (Math.abs(serial) < 1 && serial !== 0) return time
  return ms % 86400000 === 0 ? day : `${day} ${time}`
}

/** A number as the general format shows it: at most 15 significant digits. */
export function generalNumberText(value) {
  if (!Number.isFinite(value)) return String(value)
  if (Number.isInteger(value) && Math.abs(value) < 1e15) return String(value)
  return String(Number(value.toPrecision(15)))
}

/** Column width in characters (as the file stores it) in pixels. */
export function widthPixels(chars) {
  return Math.round(chars * CHAR_PX + 5)
}

// Streams the part `path` of `zip` through a new parser set up by `setup`,
// whose events see local element names. Resolves when the part has been read;
// `onChunk` runs after each piece of text was parsed.
function parsePart(zip, path, setup, onChunk) {
  const file = zip.file(path)
  if (!file) return Promise.resolve(false)
  return new Promise((resolve, reject) => {
    const parser = new SaxesParser()
    let failed = false
    setup(parser)
    parser.on('error', (err) => {
      failed = true
      reject(new Error(`${path}: ${err.message}`))
    })
    // Bytes decoded here: the platform's decoder is much quicker than the
    // zip library's own UTF-8 decoding.
    const decoder = new TextDecoder('utf-8')
    const stream = file.internalStream('uint8array')
    stream.on('data', (chunk) => {
      if (failed) return
      try {
        parser.write(decoder.decode(chunk, { stream: true }))
        onChunk?.()
      } catch (err) {
        failed = true
        stream.pause()
        reject(err)
      }
    })
    stream.on('error', (err) => {
      failed = true
      reject(err)
    })
    stream.on('end', () => {
      if (failed) return
      try {
        const rest = decoder.decode()
        if (rest) parser.write(rest)
        parser.close()
        resolve(true)
      } catch (err) {
        reject(err)
      }
    })
    stream.resume()
  })
}

// Text content collected from <t> elements, optionally skipping some parents.
function relTarget(base, target) {
  if (target.startsWith('/')) return target.slice(1)
  const parts = base.split('/').slice(0, -1)
  for (const seg of target.split('/')) {
    if (seg === '..') parts.pop()
    else if (seg !== '.' && seg !== '') parts.push(seg)
  }
  return parts.join('/')
}

async function readRelationships(zip, path) {
  const rels = new Map()
  await parsePart(zip, path, (p) =>
    p.on('opentag', (node) => {
      if (localName(node.name) === 'Relationship') rels.set(node.attributes.Id, node.attributes.Target)
    }),
  )
  return rels
}

async function readWorkbookPart(zip) {
  // The workbook part is named by the package's relationships.
  const root = await readRelationships(zip, '_rels/.rels')
  let workbookPath = 'xl/workbook.xml'
  for (const target of root.values()) {
    if (/workbook[^/]*\.xml$/i.test(target)) workbookPath = relTarget('', target)
  }
  if (!zip.file(workbookPath)) throw new Error('not an .xlsx workbook (no workbook part)')
  const sheets = []
  let date1904 = false
  await parsePart(zip, workbookPath, (p) =>
    p.on('opentag', (node) => {
      const name = localName(node.name)
      if (name === 'workbookPr') {
        const v = node.attributes.date1904
        date1904 = v === '1' || v === 'true'
      } else if (name === 'sheet') {
        const a = node.attributes
        const rid = a['r:id'] ?? Object.entries(a).find(([k]) => localName(k) === 'id' && k !== 'sheetId')?.[1]
        sheets.push({ name: a.name ?? `Sheet${sheets.length + 1}`, rid, hidden: a.state === 'hidden' || a.state === 'veryHidden' })
      }
    }),
  )
  const dir = workbookPath.slice(0, workbookPath.lastIndexOf('/') + 1)
  const relsPath = `${dir}_rels/${workbookPath.slice(dir.length)}.rels`
  const rels = await readRelationships(zip, relsPath)
  for (const sheet of sheets) {
    const target = rels.get(sheet.rid)
    sheet.path = target ? relTarget(workbookPath, target) : null
  }
  let sharedPath = null
  let stylesPath = null
  for (const target of rels.values()) {
    if (/sharedStrings[^/]*\.xml$/i.test(target)) sharedPath = relTarget(workbookPath, target)
    if (/styles[^/]*\.xml$/i.test(target)) stylesPath = relTarget(workbookPath, target)
  }
  return { sheets, date1904, sharedPath: sharedPath ?? `${dir}sharedStrings.xml`, stylesPath: stylesPath ?? `${dir}styles.xml` }
}

async function readSharedStrings(zip, path) {
  const strings = []
  let text = ''
  let inT = false
  let skip = 0 // inside phonetic runs
  await parsePart(zip, path, (p) => {
    p.on('opentag', (node) => {
      const name = localName(node.name)
      if (name === 'si') text = ''
      else if (name === 'rPh') skip++
      else if (name === 't' && !skip) inT = !node.isSelfClosing
    })
    p.on('text', (t) => {
      if (inT) text += t
    })
    p.on('closetag', (node) => {
      const name = localName(node.name)
      if (name === 't') inT = false
      else if (name === 'rPh') skip--
      else if (name === 'si') strings.push(text)
    })
  })
  return strings
}

// Per cell style index: 'date', 'percent' or null.
async function readStyleKinds(zip, path) {
  const custom = new Map()
  const kinds = []
  let inCellXfs = false
  await parsePart(zip, path, (p) => {
    p.on('opentag', (node) => {
      const name = localName(node.name)
      if (name === 'numFmt') custom.set(Number(node.attributes.numFmtId), node.attributes.formatCode ?? '')
      else if (name === 'cellXfs') inCellXfs = true
      else if (name === 'xf' && inCellXfs) {
        const id = Number(node.attributes.numFmtId ?? 0)
        let kind = null
        if (custom.has(id)) {
          const code = custom.get(id)
          kind = isDateFormat(code) ? 'date' : /%/.test(code.replace(/"[^"]*"/g, '')) ? 'percent' : null
        } else if (DATE_FORMAT_IDS.has(id)) kind = 'date'
        else if (PERCENT_FORMAT_IDS.has(id)) kind = 'percent'
        kinds.push(kind)
      }
    })
    p.on('closetag', (node) => {
      if (localName(node.name) === 'cellXfs') inCellXfs = false
    })
  })
  return kinds
}

/**
 * Reads the workbook in `bytes` (ArrayBuffer or Uint8Array) and calls `sink`
 * as parts of it are read:
 *   sink.sheets([{ name, hidden }])         once, before any rows;
 *   sink.dimension(si, { rows, cols })     optional; per sheet that states its
 *                                           used range, before its rows;
 *   sink.columns(si, widths)                per sheet that sets column widths:
 *                                           pixels by column index (holes:
 *                                           default width; 0: hidden);
 *   sink.rows(si, rows)                     rows in order, in batches:
 *                                           [[ri, cells]] with `cells` the
 *                                           shown texts by column index
 *                                           (holes where a row has no cell);
 *   sink.sheetDone(si, { merges })          after a sheet's last row, with its
 *                                           merged ranges [{ top, left,
 *                                           bottom, right }].
 * Sheets are read in order. A batch is handed over after `batchRows` rows or
 * once `batchMs` milliseconds have passed since the last one, whichever is
 * first, so the first rows arrive quickly.
 *
 * Resolves when every sheet has been read; rejects with an Error when the
 * bytes are not a readable .xlsx workbook (the rows already handed over
 * stay valid). Any thread; the sink is called on the caller's thread.
 */
export async function readWorkbook(bytes, sink, { batchRows = 2000, batchMs = 40 } = {}) {
  const zip = await JSZip.loadAsync(bytes)
  const wb = await readWorkbookPart(zip)
  sink.sheets(wb.sheets.map(({ name, hidden }) => ({ name, hidden })))
  const [shared, styleKinds] = await Promise.all([
    readSharedStrings(zip, wb.sharedPath),
    readStyleKinds(zip, wb.stylesPath),
  ])
  const now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now())
  for (let si = 0; si < wb.sheets.length; si++) {
    const path = wb.sheets[si].path
    const merges = []
    if (!path || !zip.file(path)) {
      sink.sheetDone(si, { merges })
      continue
    }
    let batch = []
    let last = now()
    const flush = () => {
      if (batch.length) sink.rows(si, batch)
      batch = []
      last = now()
    }
    // Parser state of the current row and cell.
    let ri = -1
    let cells = null
    let nextCol = 0
    let ci = -1
    let type = ''
    let style = -1
    let value = ''
    let inValue = false
    let inInline = false
    let skip = 0
    let widths = null
    await parsePart(
      zip,
      path,
      (p) => {
        p.on('opentag', (node) => {
          const a = node.attributes
          switch (localName(node.name)) {
            case 'row': {
              const r = Number(a.r)
              ri = Number.isInteger(r) && r > 0 ? r - 1 : ri + 1
              cells = []
              nextCol = 0
              break
            }
            case 'c': {
              const col = a.r ? columnIndex(a.r) : -1
              ci = col >= 0 ? col : nextCol
              nextCol = ci + 1
              type = a.t ?? 'n'
              style = a.s === undefined ? -1 : Number(a.s)
              value = ''
              break
            }
            case 'v':
              inValue = !node.isSelfClosing
              break
            case 'is':
              inInline = true
              break
            case 'rPh':
              skip++
              break
            case 't':
              inValue = inInline && !skip && !node.isSelfClosing
              break
            case 'col': {
              const min = Number(a.min)
              const max = Math.min(Number(a.max), 16384)
              if (!(min >= 1) || !(max >= min)) break
              widths ??= []
              const hidden = a.hidden === '1' || a.hidden === 'true'
              const w = a.width !== undefined ? widthPixels(Number(a.width)) : undefined
              // Ranges like 1..16384 are common: note only what differs.
              if (!hidden && w === undefined) break
              for (let c = min - 1; c < max; c++) widths[c] = hidden ? 0 : w
              break
            }
            case 'dimension': {
              // The used range, when the file states it: the sheet's size
              // before its rows arrive.
              const range = parseRange(a.ref)
              if (range) sink.dimension?.(si, { rows: range.bottom + 1, cols: range.right + 1 })
              break
            }
            case 'mergeCell': {
              const range = parseRange(a.ref)
              if (range) merges.push(range)
              break
            }
          }
        })
        p.on('text', (t) => {
          if (inValue) value += t
        })
        p.on('closetag', (node) => {
          switch (localName(node.name)) {
            case 'v':
            case 't':
              inValue = false
              break
            case 'is':
              inInline = false
              break
            case 'rPh':
              skip--
              break
            case 'c': {
              const text = cellText(type, value, style, shared, styleKinds, wb.date1904)
              if (text !== '' && cells) cells[ci] = text
              break
            }
            case 'row':
              if (cells) batch.push([ri, cells])
              cells = null
              if (batch.length >= batchRows) flush()
              break
            case 'cols':
              if (widths) sink.columns(si, widths)
              break
          }
        })
      },
      () => {
        if (batch.length && now() - last >= batchMs) flush()
      },
    )
    flush()
    sink.sheetDone(si, { merges })
  }
}

// The text a cell shows, from its type attribute, raw value and style.
function cellText(type, raw, style, shared, styleKinds, date1904) {
  switch (type) {
    case 's':
      return shared[Number(raw)] ?? ''
    case 'inlineStr':
    case 'str':
    case 'e':
    case 'd':
      return raw
    case 'b':
      return raw === '1' || raw === 'true' ? 'TRUE' : raw === '' ? '' : 'FALSE'
    default: {
      if (raw === '') return ''
      const n = Number(raw)
      if (!Number.isFinite(n)) return raw
      const kind = style >= 0 ? styleKinds[style] : null
      if (kind === 'date') return serialDateText(n, date1904)
      if (kind === 'percent') return `${generalNumberText(n * 100)}%`
      return generalNumberText(n)
    }
  }
}
