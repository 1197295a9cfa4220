// Writes the Word, Excel and PDF files that the office view tests open into
// tests/fixtures/office/. Run from frontend/: node scripts/make-office-fixtures.mjs
//
// sample.docx   three pages: an explicit page break ends page 1, and page 3
//               starts where Word last recorded a page break; header, footer,
//               a table; each page carries a marker text "DOCX-PAGE-n".
// workbook.xlsx three sheets ("销售", "Summary", "图片"); a merged title on the
//               first sheet, a marker "SHEET-TWO" on the second, a PNG image on
//               the third.
// pages-20.pdf  20 pages of 400 x 300 pt, "Page n of 20" on each.
// wide.pdf      first page 5000 x 500 pt (wider than twice any window), then a
//               normal page.
// shrink.pdf    first page 1000 x 400 pt: drawn at scale 2 and shrunk to the
//               available width on a window narrower than 2000 px.
// mixed.pdf     pages of three shapes: 300 x 400, 400 x 300 and 1200 x 300 pt;
//               each keeps its proportions on screen.
// scripts.docx  paragraphs without alignment ("LEFT-MARK …") and centred
//               ("CENTER-MARK"), and one paragraph each of Thai, Devanagari
//               and unassigned code points (the missing-glyph box), all in
//               spacing letters only, so each letter takes one box when its
//               script has no font.
// cjk.pdf       Chinese text in the non-embedded font STSong-Light with the
//               predefined encoding UniGB-UCS2-H: pdf.js draws it only when it
//               can load the character maps UniGB-UCS2-H and Adobe-GB1-UCS2.
// find.xlsx     two sheets for find: "甲表" with "目标 alpha" in A2 and "TARGET"
//               in C3; "乙表" with 300 rows, "目标 omega" in H250 (out of view
//               until the grid scrolls down and right).
// long.docx     60 pages of Chinese and English text; "灯塔" on pages 1 and 45,
//               "Lighthouse" on page 30 split over two runs ("Light" bold,
//               "house" plain).
//
// With `--large-workbook <file> [--rows N]` it writes only a workbook of N
// rows (100,000 unless given) by 10 columns to <file> (too big to keep in the
// repository; the tests and the benchmark make it when they need it): row n
// holds "R<n>C<c>" in column c, and row N - 10 holds "LAST-ROWS-MARK" in
// column A. `--extra-sheet` adds a second sheet "附表" of 50 rows by 10
// columns holding "附表-R<n>C<c>", with A1:C2 merged (only A1 has text there).
import fs from 'node:fs'
import path from 'node:path'
import zlib from 'node:zlib'
import { fileURLToPath } from 'node:url'
import ExcelJS from 'exceljs'
import JSZip from 'jszip'
import * as docx from 'docx'
import {
  PDFDocument,
  PDFName,
  StandardFonts,
  beginText,
  endText,
  moveText,
  rgb,
  setFontAndSize,
  showText,
} from 'pdf-lib'
import { cjkFont, ucs2 } from './make-pdf-fixtures.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const outDir = path.resolve(here, '../../tests/fixtures/office')
const fixedDate = new Date('2024-05-01T08:00:00Z')

function write(name, bytes) {
  fs.writeFileSync(path.join(outDir, name), bytes)
  console.log(`${name}: ${bytes.length} bytes`)
}

// A 48 x 48 RGB PNG: four coloured quadrants.
function makePng() {
  const size = 48
  const raw = Buffer.alloc((size * 3 + 1) * size)
  for (let y = 0; y < size; y++) {
    const row = y * (size * 3 + 1)
    raw[row] = 0 // no filter
    for (let x = 0; x < size; x++) {
      const top = y < size / 2
      const left = x < size / 2
      const color = top ? (left ? [220, 40, 40] : [40, 160, 60]) : left ? [40, 80, 220] : [240, 200, 30]
      color.forEach((v, i) => (raw[row + 1 + x * 3 + i] = v))
    }
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4)
    len.writeUInt32BE(data.length)
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
    const crc = Buffer.alloc(4)
    crc.writeUInt32BE(zlib.crc32(body))
    return Buffer.concat([len, body, crc])
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(size, 0)
  ihdr.writeUInt32BE(size, 4)
  ihdr[8] = 8 // bit depth
  ihdr[9] = 2 // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

async function makeDocx() {
  const { Document, Packer, Paragraph, TextRun, HeadingLevel, Header, Footer, Table, TableRow, TableCell, PageBreak } = docx
  const text = (t) => new Paragraph({ children: [new TextRun(t)] })
  const document = new Document({
    creator: 'Kivo tests',
    sections: [
      {
        headers: { default: new Header({ children: [text('页眉 Kivo 测试文档')] }) },
        footers: { default: new Footer({ children: [text('页脚 footer')] }) },
        children: [
          new Paragraph({ text: '第一节 Word 渲染', heading: HeadingLevel.HEADING_1 }),
          text('DOCX-PAGE-1 这是第一页的正文。'),
          new Table({
            rows: [
              new TableRow({ children: [new TableCell({ children: [text('名称')] }), new TableCell({ children: [text('数量')] })] }),
              new TableRow({ children: [new TableCell({ children: [text('苹果')] }), new TableCell({ children: [text('3')] })] }),
            ],
          }),
          new Paragraph({ children: [new PageBreak()] }),
          text('DOCX-PAGE-2 第二页：显式分页符之后。'),
          // The next paragraph's first run gets Word's "last rendered page
          // break" marker below.
          text('DOCX-PAGE-3 第三页：Word 上次排版时的分页位置。'),
        ],
      },
    ],
  })
  const bytes = await Packer.toBuffer(document)
  const zip = await JSZip.loadAsync(bytes)
  let xml = await zip.file('word/document.xml').async('string')
  const marker = 'DOCX-PAGE-3'
  const at = xml.indexOf(marker)
  const runStart = xml.lastIndexOf('<w:r>', at)
  if (at < 0 || runStart < 0) throw new Error('marker run not found in document.xml')
  xml = xml.slice(0, runStart + 5) + '<w:lastRenderedPageBreak/>' + xml.slice(runStart + 5)
  zip.file('word/document.xml', xml)
  return zip.generateAsync({ type: 'nodebuffer', compression: 'DEFLATE', date: fixedDate })
}

async function makeScriptsDocx() {
  const { AlignmentType, Document, Packer, Paragraph, TextRun } = docx
  const para = (t, alignment) => new Paragraph({ alignment, children: [new TextRun(t)] })
  const document = new Document({
    creator: 'Kivo tests',
    sections: [
      {
        children: [
          para('LEFT-MARK body paragraph without an alignment of its own.'),
          para('CENTER-MARK', AlignmentType.CENTER),
          para('ภาษาไทย'),
          para('कमलनयन'),
          para('\u0378\u0379\u0380\u0381\u0382\u0383\u038b'),
        ],
      },
    ],
  })
  const bytes = await Packer.toBuffer(document)
  // Repack with a fixed date so the file's bytes do not change between runs.
  const zip = await JSZip.loadAsync(bytes)
  return zip.generateAsync({ type: 'nodebuffer', compression: 'DEFLATE', date: fixedDate })
}

async function makeXlsx() {
  const wb = new ExcelJS.Workbook()
  wb.creator = 'Kivo tests'
  wb.created = fixedDate
  wb.modified = fixedDate

  const sales = wb.addWorksheet('销售')
  sales.mergeCells('A1:D1')
  sales.getCell('A1').value = '2024 销售报表'
  sales.getCell('A1').alignment = { horizontal: 'center' }
  sales.getCell('A1').font = { bold: true, size: 14 }
  sales.addRow(['月份', '北区', '南区', '合计'])
  const months = ['一月', '二月', '三月', '四月']
  months.forEach((m, i) => {
    const r = sales.addRow([m, 100 + i * 10, 80 + i * 5, null])
    r.getCell(4).value = { formula: `B${r.number}+C${r.number}`, result: 180 + i * 15 }
  })
  sales.getColumn(1).width = 14

  const summary = wb.addWorksheet('Summary')
  summary.getCell('A1').value = 'SHEET-TWO'
  summary.getCell('B2').value = 42

  const pics = wb.addWorksheet('图片')
  pics.getCell('A1').value = 'SHEET-THREE'
  const image = wb.addImage({ buffer: makePng(), extension: 'png' })
  pics.addImage(image, { tl: { col: 1, row: 1 }, ext: { width: 96, height: 96 } })

  return Buffer.from(await wb.xlsx.writeBuffer())
}

async function newPdf() {
  const doc = await PDFDocument.create({ updateMetadata: false })
  doc.setCreationDate(fixedDate)
  doc.setModificationDate(fixedDate)
  return doc
}

async function makePages20() {
  const doc = await newPdf()
  const font = await doc.embedFont(StandardFonts.Helvetica)
  for (let n = 1; n <= 20; n++) {
    const page = doc.addPage([400, 300])
    page.drawRectangle({ x: 10, y: 10, width: 380, height: 280, borderColor: rgb(0.2, 0.3, 0.8), borderWidth: 3 })
    page.drawText(`Page ${n} of 20`, { x: 40, y: 140, size: 36, font })
  }
  return Buffer.from(await doc.save())
}

async function makeSized(first) {
  const doc = await newPdf()
  const font = await doc.embedFont(StandardFonts.Helvetica)
  const a = doc.addPage(first)
  a.drawRectangle({ x: 5, y: 5, width: first[0] - 10, height: first[1] - 10, borderColor: rgb(0.8, 0.2, 0.2), borderWidth: 4 })
  a.drawText(`First page ${first[0]} x ${first[1]} pt`, { x: 30, y: first[1] / 2, size: 28, font })
  const b = doc.addPage([400, 300])
  b.drawText('Second page', { x: 40, y: 140, size: 28, font })
  return Buffer.from(await doc.save())
}

async function makeMixed() {
  const doc = await newPdf()
  const font = await doc.embedFont(StandardFonts.Helvetica)
  for (const [n, size] of [[1, [300, 400]], [2, [400, 300]], [3, [1200, 300]]]) {
    const page = doc.addPage(size)
    page.drawRectangle({ x: 5, y: 5, width: size[0] - 10, height: size[1] - 10, borderColor: rgb(0.1, 0.6, 0.3), borderWidth: 4 })
    page.drawText(`Page ${n}: ${size[0]} x ${size[1]} pt`, { x: 20, y: size[1] / 2, size: 20, font })
  }
  return Buffer.from(await doc.save())
}

async function makeCjk() {
  const doc = await newPdf()
  const ctx = doc.context
  const font = cjkFont(ctx)
  const page = doc.addPage([400, 300])
  page.node.setFontDictionary(PDFName.of('F1'), font)
  page.pushOperators(
    beginText(),
    setFontAndSize('F1', 40),
    moveText(40, 180),
    showText(ucs2('中文字符映射')),
    moveText(0, -60),
    showText(ucs2('测试页面')),
    endText(),
  )
  return Buffer.from(await doc.save())
}

async function makeFindXlsx() {
  const wb = new ExcelJS.Workbook()
  wb.creator = 'Kivo tests'
  wb.created = fixedDate
  wb.modified = fixedDate
  const first = wb.addWorksheet('甲表')
  first.getCell('A1').value = '标题'
  first.getCell('A2').value = '目标 alpha'
  first.getCell('C3').value = 'TARGET'
  const second = wb.addWorksheet('乙表')
  for (let r = 1; r <= 300; r++) second.getCell(`A${r}`).value = `行 ${r}`
  second.getCell('H250').value = '目标 omega'
  return Buffer.from(await wb.xlsx.writeBuffer())
}

async function makeLongDocx() {
  const { Document, Packer, Paragraph, TextRun, PageBreak } = docx
  const children = []
  for (let page = 1; page <= 60; page++) {
    children.push(new Paragraph({ children: [new TextRun(`第 ${page} 页 LONG-PAGE-${page}`)] }))
    for (let p = 0; p < 12; p++) {
      children.push(
        new Paragraph({
          children: [new TextRun(`这是第 ${page} 页的第 ${p + 1} 段，用来检验长文档的滚动。 Paragraph ${p + 1} of page ${page}.`)],
        }),
      )
    }
    if (page === 1 || page === 45) children.push(new Paragraph({ children: [new TextRun(`港口的灯塔 第 ${page} 页`)] }))
    if (page === 30) {
      children.push(new Paragraph({ children: [new TextRun({ text: 'Light', bold: true }), new TextRun('house keeper')] }))
    }
    if (page < 60) children.push(new Paragraph({ children: [new PageBreak()] }))
  }
  const document = new Document({ creator: 'Kivo tests', sections: [{ children }] })
  const zip = await JSZip.loadAsync(await Packer.toBuffer(document))
  return zip.generateAsync({ type: 'nodebuffer', compression: 'DEFLATE', date: fixedDate })
}

// `rows` x 10 cells, streamed to `file`; with `extraSheet` a small second sheet.
async function writeLargeWorkbook(file, rows, extraSheet) {
  const wb = new ExcelJS.stream.xlsx.WorkbookWriter({ filename: file, useSharedStrings: false })
  const sheet = wb.addWorksheet('大表')
  for (let r = 1; r <= rows; r++) {
    const row = []
    for (let c = 1; c <= 10; c++) row.push(`R${r}C${c}`)
    if (r === rows - 10) row[0] = 'LAST-ROWS-MARK'
    sheet.addRow(row).commit()
  }
  sheet.commit()
  if (extraSheet) {
    const extra = wb.addWorksheet('附表')
    extra.mergeCells('A1:C2')
    for (let r = 1; r <= 50; r++) {
      const row = extra.getRow(r)
      for (let c = 1; c <= 10; c++) {
        // The merged range keeps only A1's text.
        if (r <= 2 && c <= 3 && !(r === 1 && c === 1)) continue
        row.getCell(c).value = `附表-R${r}C${c}`
      }
      row.commit()
    }
    extra.commit()
  }
  await wb.commit()
}

const largeAt = process.argv.indexOf('--large-workbook')
if (largeAt !== -1) {
  const file = process.argv[largeAt + 1]
  if (!file) throw new Error('--large-workbook needs a file name')
  const rowsAt = process.argv.indexOf('--rows')
  const rows = rowsAt === -1 ? 100000 : Number(process.argv[rowsAt + 1])
  if (!Number.isInteger(rows) || rows < 20) throw new Error('--rows needs a whole number of at least 20')
  await writeLargeWorkbook(file, rows, process.argv.includes('--extra-sheet'))
  console.log(`${file}: ${fs.statSync(file).size} bytes`)
  process.exit(0)
}

fs.mkdirSync(outDir, { recursive: true })
write('sample.docx', await makeDocx())
write('scripts.docx', await makeScriptsDocx())
write('workbook.xlsx', await makeXlsx())
write('pages-20.pdf', await makePages20())
write('wide.pdf', await makeSized([5000, 500]))
write('shrink.pdf', await makeSized([1000, 400]))
write('mixed.pdf', await makeMixed())
write('cjk.pdf', await makeCjk())
write('find.xlsx', await makeFindXlsx())
write('long.docx', await makeLongDocx())
