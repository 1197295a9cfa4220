// The workbook reader over real .xlsx bytes: a hand-made package that uses
// every kind of cell the reader knows (so each case is pinned to the XML that
// carries it), and a workbook written by exceljs, a real writer.
import { describe, expect, it } from 'vitest'
import JSZip from 'jszip'
import ExcelJS from 'exceljs'
import {
  columnIndex,
  generalNumberText,
  isDateFormat,
  parseRange,
  readWorkbook,
  serialDateText,
  widthPixels,
} from '@/sheet/xlsx-reader.js'

const NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" ' +
  'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'

// A workbook package from its parts' XML.
async function pack(parts) {
  const zip = new JSZip()
  zip.file('[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
  zip.file('_rels/.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
    '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>')
  for (const [name, xml] of Object.entries(parts)) zip.file(name, xml)
  return zip.generateAsync({ type: 'uint8array', compression: 'DEFLATE' })
}

function handMade({ date1904 = false } = {}) {
  return pack({
    'xl/workbook.xml': `<?xml version="1.0"?><workbook ${NS}><workbookPr${date1904 ? ' date1904="1"' : ''}/>` +
      '<sheets><sheet name="数据" sheetId="1" r:id="rId1"/><sheet name="Second" sheetId="2" r:id="rId2"/>' +
      '<sheet name="Empty" sheetId="3" r:id="rId4"/></sheets></workbook>',
    'xl/_rels/workbook.xml.rels': '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
      '<Relationship Id="rId1" Target="worksheets/sheet1.xml" Type="ws"/>' +
      '<Relationship Id="rId2" Target="/xl/worksheets/other.xml" Type="ws"/>' +
      '<Relationship Id="rId3" Target="sharedStrings.xml" Type="sst"/>' +
      '<Relationship Id="rId4" Target="worksheets/sheet3.xml" Type="ws"/>' +
      '<Relationship Id="rId5" Target="styles.xml" Type="styles"/></Relationships>',
    'xl/sharedStrings.xml': `<?xml version="1.0"?><sst ${NS} count="3" uniqueCount="3">` +
      '<si><t>plain</t></si>' +
      '<si><r><rPr><b/></rPr><t>rich </t></r><r><t xml:space="preserve">text</t></r></si>' +
      '<si><t>東京</t><rPh sb="0" eb="2"><t>トウキョウ</t></rPh></si>' +
      '<si><t>a &amp; b &lt;c&gt;</t></si></sst>',
    'xl/styles.xml': `<?xml version="1.0"?><styleSheet ${NS}>` +
      '<numFmts count="3"><numFmt numFmtId="164" formatCode="yyyy\\-mm\\-dd\\ hh:mm"/>' +
      '<numFmt numFmtId="165" formatCode="&quot;day&quot;\\ 0.00"/><numFmt numFmtId="166" formatCode="0.0%"/></numFmts>' +
      '<cellXfs count="6"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/><xf numFmtId="165"/>' +
      '<xf numFmtId="9"/><xf numFmtId="166"/></cellXfs></styleSheet>',
    'xl/worksheets/sheet1.xml': `<?xml version="1.0"?><worksheet ${NS}><dimension ref="A1:F6"/>` +
      '<cols><col min="1" max="1" width="20" customWidth="1"/><col min="3" max="4" width="5"/>' +
      '<col min="5" max="5" hidden="1"/><col min="6" max="16384" style="0"/></cols><sheetData>' +
      // Shared strings: plain, rich text, phonetic runs left out, entities.
      '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c><c r="D1" t="s"><v>3</v></c></row>' +
      // Inline strings (a rich one too), a formula string, an error, booleans.
      '<row r="2"><c r="A2" t="inlineStr"><is><t>inline</t></is></c><c r="B2" t="inlineStr"><is><r><t>in</t></r><r><t>line2</t></r></is></c>' +
      '<c r="C2" t="str"><f>A1&amp;"x"</f><v>plainx</v></c><c r="D2" t="e"><v>#DIV/0!</v></c>' +
      '<c r="E2" t="b"><v>1</v></c><c r="F2" t="b"><v>0</v></c></row>' +
      // Numbers: integer, real in the general form, a formula's cached value, dates, times, percentages.
      '<row r="3"><c r="A3"><v>42</v></c><c r="B3"><v>0.30000000000000004</v></c><c r="C3"><f>A3*2</f><v>84</v></c>' +
      '<c r="D3" s="1"><v>45322</v></c><c r="E3" s="2"><v>45322.5</v></c><c r="F3" s="1"><v>0.75</v></c></row>' +
      '<row r="4"><c r="A4" s="3"><v>1.5</v></c><c r="B4" s="4"><v>0.25</v></c><c r="C4" s="5"><v>0.125</v></c><c r="D4"><v>-1E-3</v></c></row>' +
      // Empty cells (no value, styled only) and cells without references.
      '<row r="5"><c r="A5" s="1"/><c r="B5"><v></v></c><c t="inlineStr"><is><t>third</t></is></c><c><v>7</v></c></row>' +
      // Rows without numbers follow the one before.
      '<row><c r="B6"><v>6</v></c></row>' +
      '</sheetData><mergeCells count="2"><mergeCell ref="A1:B1"/><mergeCell ref="D5:C6"/></mergeCells></worksheet>',
    'xl/worksheets/other.xml': `<?xml version="1.0"?><x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData>` +
      '<x:row r="3"><x:c r="AB3" t="inlineStr"><x:is><x:t>far</x:t></x:is></x:c></x:row>' +
      '<x:row r="1000"><x:c r="A1000"><x:v>1000</x:v></x:c></x:row></x:sheetData></x:worksheet>',
    'xl/worksheets/sheet3.xml': `<?xml version="1.0"?><worksheet ${NS}><sheetData/></worksheet>`,
  })
}

// Everything the reader hands to its sink, in order.
async function read(bytes, options) {
  const calls = []
  const book = { sheets: null, dims: {}, widths: {}, rows: {}, merges: {} }
  await readWorkbook(
    bytes,
    {
      sheets: (s) => {
        calls.push('sheets')
        book.sheets = s
      },
      dimension: (si, d) => {
        calls.push(`dimension ${si}`)
        book.dims[si] = d
      },
      columns: (si, w) => {
        calls.push(`columns ${si}`)
        book.widths[si] = w
      },
      rows: (si, rows) => {
        calls.push(`rows ${si}`)
        book.rows[si] ??= {}
        for (const [ri, cells] of rows) book.rows[si][ri] = cells
      },
      sheetDone: (si, { merges }) => {
        calls.push(`done ${si}`)
        book.merges[si] = merges
      },
    },
    options,
  )
  return { book, calls }
}

const dense = (cells) => Array.from(cells, (c) => c ?? null)

describe('workbook reader', () => {
  it('reads every sheet in order with its name, rows, widths and merges', async () => {
    const { book, calls } = await read(await handMade())
    expect(book.sheets).toEqual([
      { name: '数据', hidden: false },
      { name: 'Second', hidden: false },
      { name: 'Empty', hidden: false },
    ])
    expect(calls).toEqual(['sheets', 'dimension 0', 'columns 0', 'rows 0', 'done 0', 'rows 1', 'done 1', 'done 2'])
    expect(book.dims[0]).toEqual({ rows: 6, cols: 6 })
    const w = book.widths[0]
    expect([w[0], w[1], w[2], w[3], w[4], w[5]]).toEqual([widthPixels(20), undefined, widthPixels(5), widthPixels(5), 0, undefined])
    expect(book.merges[0]).toEqual([
      { top: 0, left: 0, bottom: 0, right: 1 },
      { top: 4, left: 2, bottom: 5, right: 3 },
    ])
    expect(book.merges[2]).toEqual([])
    expect(book.rows[2]).toBeUndefined()
  })

  it.each([
    ['shared strings: plain, rich text, phonetic runs left out, entities', 0, ['plain', 'rich text', '東京', 'a & b <c>']],
    ['inline strings, a formula string, an error, booleans', 1, ['inline', 'inline2', 'plainx', '#DIV/0!', 'TRUE', 'FALSE']],
    ['numbers, a built-in date, a custom date-time, a time of day', 2, ['42', '0.3', '84', '2024-01-31', '2024-01-31 12:00:00', '18:00:00']],
    ['a custom number format, percentages, an exponent', 3, ['1.5', '25%', '12.5%', '-0.001']],
    ['empty cells stay holes; cells without references follow the one before', 4, [null, null, 'third', '7']],
    ['a row without a number follows the one before', 5, [null, '6']],
  ])('cell text: %s', async (_, ri, expected) => {
    const { book } = await read(await handMade())
    expect(dense(book.rows[0][ri])).toEqual(expected)
  })

  it('reads prefixed element names, absolute targets and far columns', async () => {
    const { book } = await read(await handMade())
    expect(book.rows[1][2][27]).toBe('far')
    expect(book.rows[1][2].length).toBe(28)
    expect(book.rows[1][999]).toEqual(['1000'])
  })

  it('counts dates from 1904 when the workbook says so', async () => {
    const { book } = await read(await handMade({ date1904: true }))
    expect(book.rows[0][2][3]).toBe('2028-02-01')
  })

  it('hands rows over in batches, in order, none lost', async () => {
    const rows = Array.from({ length: 2500 }, (_, i) => `<row r="${i + 1}"><c r="A${i + 1}"><v>${i}</v></c></row>`).join('')
    const bytes = await pack({
      'xl/workbook.xml': `<workbook ${NS}><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>`,
      'xl/_rels/workbook.xml.rels': '<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>',
      'xl/worksheets/sheet1.xml': `<worksheet ${NS}><sheetData>${rows}</sheetData></worksheet>`,
    })
    const batches = []
    await readWorkbook(
      bytes,
      { sheets() {}, columns() {}, rows: (si, r) => batches.push(r.map(([ri, c]) => [ri, c[0]])), sheetDone() {} },
      { batchRows: 1000, batchMs: 1e9 },
    )
    expect(batches.map((b) => b.length)).toEqual([1000, 1000, 500])
    expect(batches.flat()).toEqual(Array.from({ length: 2500 }, (_, i) => [i, String(i)]))
  })

  it('reads a workbook written by exceljs', async () => {
    const wb = new ExcelJS.Workbook()
    const one = wb.addWorksheet('Alpha')
    one.columns = [{ width: 30 }, { width: 10 }]
    one.addRow(['name', 'count', 'when', 'ok'])
    one.addRow(['苹果', 3, new Date(Date.UTC(2023, 4, 6)), true])
    one.addRow(['pear', 2.5, null, false])
    one.mergeCells('A5:C5')
    one.getCell('A5').value = 'merged'
    wb.addWorksheet('Beta').getCell('C2').value = 'beta text'
    const bytes = new Uint8Array(await wb.xlsx.writeBuffer())
    const { book } = await read(bytes)
    expect(book.sheets.map((s) => s.name)).toEqual(['Alpha', 'Beta'])
    expect(dense(book.rows[0][0])).toEqual(['name', 'count', 'when', 'ok'])
    expect(dense(book.rows[0][1])).toEqual(['苹果', '3', '2023-05-06', 'TRUE'])
    expect(dense(book.rows[0][2])).toEqual(['pear', '2.5', null, 'FALSE'])
    expect(book.rows[0][4][0]).toBe('merged')
    expect(book.merges[0]).toEqual([{ top: 4, left: 0, bottom: 4, right: 2 }])
    expect(book.widths[0][0]).toBe(widthPixels(30))
    expect(book.rows[1][1][2]).toBe('beta text')
  })

  it.each([
    ['text that is not a zip', new TextEncoder().encode('just some text, not a workbook\n')],
    ['no bytes at all', new Uint8Array(0)],
  ])('rejects %s', async (_, bytes) => {
    await expect(read(bytes)).rejects.toThrow()
  })

  it('rejects a zip without a workbook, and a sheet whose XML is cut off', async () => {
    const noBook = new JSZip()
    noBook.file('hello.txt', 'hi')
    await expect(read(await noBook.generateAsync({ type: 'uint8array' }))).rejects.toThrow(/workbook/)
    const cut = await pack({
      'xl/workbook.xml': `<workbook ${NS}><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>`,
      'xl/_rels/workbook.xml.rels': '<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>',
      'xl/worksheets/sheet1.xml': `<worksheet ${NS}><sheetData><row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c`,
    })
    await expect(read(cut)).rejects.toThrow(/sheet1\.xml/)
  })
})

describe('reader helpers', () => {
  it.each([
    ['A1', 0], ['Z9', 25], ['AA1', 26], ['az3', 51], ['XFD1', 16383], ['12', -1],
  ])('column of %s is %i', (ref, ci) => expect(columnIndex(ref)).toBe(ci))

  it.each([
    ['B2:C4', { top: 1, left: 1, bottom: 3, right: 2 }],
    ['C4:B2', { top: 1, left: 1, bottom: 3, right: 2 }],
    ['D7', { top: 6, left: 3, bottom: 6, right: 3 }],
    ['', null],
    ['A:B', null],
  ])('range %s', (ref, range) => expect(parseRange(ref)).toEqual(range))

  it.each([
    ['yyyy-mm-dd', true], ['[$-409]d-mmm-yy;@', true], ['h:mm AM/PM', true], ['[h]:mm:ss', true],
    ['0.00', false], ['"day" 0.00', false], ['[Red]#,##0', false], ['General', false], ['0%', false],
    ['\\d\\a\\y 0', false], ['#,##0;[Red]-#,##0', false],
  ])('format %s shows a date: %s', (code, date) => expect(isDateFormat(code)).toBe(date))

  it.each([
    [1, false, '1899-12-31'], [61, false, '1900-03-01'], [45322, false, '2024-01-31'],
    [45322.25, false, '2024-01-31 06:00:00'], [0.5, false, '12:00:00'], [0, true, '1904-01-01'],
  ])('serial %d (1904: %s) is %s', (serial, date1904, text) => expect(serialDateText(serial, date1904)).toBe(text))

  it.each([
    [42, '42'], [0.1 + 0.2, '0.3'], [1 / 3, '0.333333333333333'], [123456789012345680000, '123456789012346000000'], [-0.5, '-0.5'],
  ])('general number %d is %s', (n, text) => expect(generalNumberText(n)).toBe(text))
})
