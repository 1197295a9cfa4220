// Writes the PDF files that the PDF reader tests open. Run from frontend/:
//
//   node scripts/make-pdf-fixtures.mjs                 the fixtures below, into
//                                                      tests/fixtures/office/
//   node scripts/make-pdf-fixtures.mjs --long N FILE   a reader PDF of N pages
//                                                      (the benchmark's long file)
//
// reader.pdf     60 pages of 612 x 792 pt, 30 lines of selectable text each
//                ("Page n line k: …"); page n starts with "PAGE-MARK-n". The
//                word "Zebra" is on pages 5 and 41 and "zebra" on page 41,
//                "斑马" (drawn with the CJK font of cjk.pdf) on page 52. An
//                outline: 第一章 开始 → 1, Chapter 2 → 21 with Section 2.1 → 30
//                beneath it, 第三章 结尾 → 45.
// damaged.pdf    a PDF header followed by bytes that hold no PDF object.
// encrypted.pdf  the first 3 pages of reader.pdf, AES-256 encrypted with the
//                user password "secret" (needs qpdf).
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { execFileSync } from 'node:child_process'
import { fileURLToPath } from 'node:url'
import {
  PDFDocument,
  PDFHexString,
  PDFName,
  PDFString,
  StandardFonts,
  beginText,
  endText,
  moveText,
  setFontAndSize,
  showText,
} from 'pdf-lib'

const here = path.dirname(fileURLToPath(import.meta.url))
const outDir = path.resolve(here, '../../tests/fixtures/office')
const fixedDate = new Date('2024-05-01T08:00:00Z')

const LINES = 30
const WORDS = 'the quick brown fox jumps over the lazy dog while reading a long document'

// The CJK font of cjk.pdf: STSong-Light, not embedded, UniGB-UCS2-H.
export function cjkFont(ctx) {
  const descriptor = ctx.register(
    ctx.obj({
      Type: 'FontDescriptor',
      FontName: 'STSong-Light',
      Flags: 6,
      FontBBox: [-25, -254, 1000, 880],
      ItalicAngle: 0,
      Ascent: 880,
      Descent: -120,
      CapHeight: 880,
      StemV: 93,
    }),
  )
  const cidFont = ctx.register(
    ctx.obj({
      Type: 'Font',
      Subtype: 'CIDFontType0',
      BaseFont: 'STSong-Light',
      CIDSystemInfo: { Registry: PDFString.of('Adobe'), Ordering: PDFString.of('GB1'), Supplement: 4 },
      FontDescriptor: descriptor,
      DW: 1000,
    }),
  )
  return ctx.register(
    ctx.obj({
      Type: 'Font',
      Subtype: 'Type0',
      BaseFont: 'STSong-Light-UniGB-UCS2-H',
      Encoding: 'UniGB-UCS2-H',
      DescendantFonts: [cidFont],
    }),
  )
}

/** `s` as the UCS-2 hex string a UniGB-UCS2-H font shows. */
export const ucs2 = (s) => PDFHexString.of([...s].map((c) => c.codePointAt(0).toString(16).padStart(4, '0')).join(''))

// The outline: [title, page, children].
function outlineFor(pages) {
  if (pages < 45) return [['第一章 开始', 1, []]]
  return [
    ['第一章 开始', 1, []],
    ['Chapter 2', 21, [['Section 2.1', 30, []]]],
    ['第三章 结尾', 45, []],
  ]
}

// Adds `entries` as the document outline, each pointing at the top of its page.
function addOutline(doc, entries) {
  const ctx = doc.context
  const pages = doc.getPages()
  const root = ctx.nextRef()
  const build = (list, parent) => {
    const refs = list.map(() => ctx.nextRef())
    list.forEach(([title, page, children], i) => {
      const dict = {
        Title: PDFHexString.fromText(title),
        Parent: parent,
        Dest: [pages[page - 1].ref, PDFName.of('XYZ'), null, null, null],
      }
      if (i > 0) dict.Prev = refs[i - 1]
      if (i < refs.length - 1) dict.Next = refs[i + 1]
      if (children.length) {
        const kids = build(children, refs[i])
        dict.First = kids[0]
        dict.Last = kids[kids.length - 1]
        dict.Count = children.length
      }
      ctx.assign(refs[i], ctx.obj(dict))
    })
    return refs
  }
  const top = build(entries, root)
  ctx.assign(root, ctx.obj({ Type: 'Outlines', First: top[0], Last: top[top.length - 1], Count: top.length }))
  doc.catalog.set(PDFName.of('Outlines'), root)
  doc.catalog.set(PDFName.of('PageMode'), PDFName.of('UseOutlines'))
}

// A reader PDF of `count` pages (see the top of this file).
export async function makeReaderPdf(count) {
  const doc = await PDFDocument.create({ updateMetadata: false })
  doc.setCreationDate(fixedDate)
  doc.setModificationDate(fixedDate)
  const font = await doc.embedFont(StandardFonts.Helvetica)
  const cjk = cjkFont(doc.context)
  for (let n = 1; n <= count; n++) {
    const page = doc.addPage([612, 792])
    page.drawText(`PAGE-MARK-${n}`, { x: 56, y: 740, size: 20, font })
    for (let k = 1; k <= LINES; k++) {
      let line = `Page ${n} line ${k}: ${WORDS}.`
      if (k === 10 && (n === 5 || n === 41)) line = `Page ${n} line ${k}: a Zebra crosses the page.`
      if (k === 20 && n === 41) line = `Page ${n} line ${k}: the zebra again, in lower case.`
      page.drawText(line, { x: 56, y: 700 - k * 21, size: 12, font })
    }
    if (n === 52) {
      page.node.setFontDictionary(PDFName.of('FC'), cjk)
      page.pushOperators(beginText(), setFontAndSize('FC', 24), moveText(56, 40), showText(ucs2('斑马过马路')), endText())
    }
  }
  addOutline(doc, outlineFor(count))
  return Buffer.from(await doc.save())
}

// A file that starts like a PDF and holds nothing pdf.js can read.
export function makeDamagedPdf() {
  const body = Buffer.alloc(4096)
  let x = 12345
  for (let i = 0; i < body.length; i++) {
    x = (x * 1103515245 + 12345) & 0x7fffffff
    body[i] = (x >> 16) & 0xff
  }
  // No "obj", "xref" or "trailer" can occur in the noise above by accident
  // often enough to matter, but make sure.
  return Buffer.concat([Buffer.from('%PDF-1.7\n'), Buffer.from(body.toString('latin1').replace(/obj|xref|trailer|startxref/g, 'xxxx'), 'latin1')])
}

// The first pages of a reader PDF, encrypted with the user password "secret".
export async function makeEncryptedPdf() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-pdf-'))
  try {
    const plain = path.join(tmp, 'plain.pdf')
    const out = path.join(tmp, 'encrypted.pdf')
    fs.writeFileSync(plain, await makeReaderPdf(3))
    // Fixed ids and IVs keep the file the same from run to run.
    execFileSync('qpdf', ['--static-id', '--static-aes-iv', '--encrypt', 'secret', 'owner', '256', '--', plain, out])
    return fs.readFileSync(out)
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true })
  }
}

function write(file, bytes) {
  fs.writeFileSync(file, bytes)
  console.log(`${path.basename(file)}: ${bytes.length} bytes`)
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2)
  if (args[0] === '--long') {
    const count = Number(args[1])
    if (!(count >= 1) || !args[2]) throw new Error('usage: --long PAGES FILE')
    write(args[2], await makeReaderPdf(count))
  } else {
    fs.mkdirSync(outDir, { recursive: true })
    write(path.join(outDir, 'reader.pdf'), await makeReaderPdf(60))
    write(path.join(outDir, 'damaged.pdf'), makeDamagedPdf())
    write(path.join(outDir, 'encrypted.pdf'), await makeEncryptedPdf())
  }
}
