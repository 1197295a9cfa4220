// The page's side of the workbook worker: the workbook filled by the
// worker's messages, the size rule that picks the large path, and find over
// the rows (count in reading order, current match shown through the grid).
import { describe, expect, it, vi } from 'vitest'
import { applyMessage, cellText, createWorkbook, openLargeWorkbook } from '@/sheet/large-workbook.js'
import { stampSize } from '@/utils/file-stamp.js'
import { createLargeSheetFinder, findInBook } from '@/sheet/large-sheet-find.js'
import { cellKey } from '@/sheet/grid-math.js'

// Web Workers do not run under happy-dom: a stand-in answers the read with
// the messages the test gives it, one per task, and notes when it is ended.
const fake = vi.hoisted(() => ({ script: [], workers: [] }))
vi.mock('@/sheet/xlsx-worker.js?worker', () => ({
  default: class {
    constructor() {
      this.terminated = false
      this.received = []
      fake.workers.push(this)
    }
    postMessage(message) {
      this.received.push(message)
      let i = 0
      const next = () => {
        if (this.terminated || i >= fake.script.length) return
        this.onmessage({ data: fake.script[i++] })
        setTimeout(next, 0)
      }
      setTimeout(next, 0)
    }
    terminate() {
      this.terminated = true
    }
  },
}))

function filled() {
  const book = createWorkbook()
  applyMessage(book, { type: 'sheets', sheets: [{ name: 'One' }, { name: '二', hidden: true }] })
  applyMessage(book, { type: 'columns', sheet: 0, widths: [120, undefined, 0] })
  applyMessage(book, { type: 'rows', sheet: 0, rows: [[0, ['Apple', 'pear']], [2, ['x', undefined, 'APPLE pie']]] })
  applyMessage(book, { type: 'rows', sheet: 0, rows: [[5, ['ÄPFEL', 'apple']]] })
  applyMessage(book, { type: 'sheet-done', sheet: 0, merges: [{ top: 7, left: 0, bottom: 8, right: 4 }] })
  applyMessage(book, { type: 'rows', sheet: 1, rows: [[1, [undefined, '苹果 apple']]] })
  return book
}

describe('workbook from the worker', () => {
  it('collects sheets, rows, widths and merges as they arrive', () => {
    const book = filled()
    expect(book.sheets.map((s) => [s.name, s.hidden, s.done])).toEqual([['One', false, true], ['二', true, false]])
    const [one, two] = book.sheets
    // Merges count toward the size: rows 0..8, columns 0..4.
    expect([one.rowCount, one.colCount]).toEqual([9, 5])
    expect([two.rowCount, two.colCount]).toEqual([2, 2])
    expect(cellText(one, 2, 2)).toBe('APPLE pie')
    expect(cellText(one, 1, 0)).toBe('')
    expect(cellText(one, 2, 1)).toBe('')
    expect(one.widths).toEqual([120, undefined, 0])
  })

  it('sizes a sheet by its stated range before its rows come', () => {
    const book = createWorkbook()
    applyMessage(book, { type: 'sheets', sheets: [{ name: 'S' }] })
    expect(applyMessage(book, { type: 'dimension', sheet: 0, rows: 100000, cols: 10 })).toEqual({ sheet: 0 })
    expect([book.sheets[0].rowCount, book.sheets[0].colCount]).toEqual([100000, 10])
    applyMessage(book, { type: 'rows', sheet: 0, rows: [[0, ['a']]] })
    expect(book.sheets[0].rowCount).toBe(100000)
  })

  it.each([
    [{ type: 'done' }, { done: true }],
    [{ type: 'error', status: 404, message: 'HTTP 404' }, { error: { status: 404, message: 'HTTP 404' } }],
    [{ type: 'error', message: 'bad zip' }, { error: { status: null, message: 'bad zip' } }],
    [{ type: 'rows', sheet: 7, rows: [] }, null],
    [{ type: 'nonsense' }, null],
  ])('message %o changes %o', (message, change) => {
    const book = filled()
    expect(applyMessage(book, message)).toEqual(change)
  })

  it.each([
    ['1734353423.5:3228434:2049:77', 3228434],
    ['1734353423.5:0:2049:77', 0],
    ['', -1],
    [undefined, -1],
  ])('stamp %s has size %i (-1 for none, as the workbook view asks)', (stamp, size) =>
    expect(stampSize(stamp, -1)).toBe(size))
})

describe('reading in the worker', () => {
  it.each([
    [
      'every sheet, to the end',
      [
        { type: 'sheets', sheets: [{ name: 'A' }, { name: 'B' }] },
        { type: 'rows', sheet: 0, rows: [[0, ['a1']]] },
        { type: 'sheet-done', sheet: 0, merges: [] },
        { type: 'rows', sheet: 1, rows: [[0, ['b1']]] },
        { type: 'sheet-done', sheet: 1, merges: [] },
        { type: 'done' },
      ],
      { texts: ['a1', 'b1'], done: true, error: null },
    ],
    [
      'up to a failure',
      [
        { type: 'sheets', sheets: [{ name: 'A' }, { name: 'B' }] },
        { type: 'rows', sheet: 0, rows: [[0, ['a1']]] },
        { type: 'sheet-done', sheet: 0, merges: [] },
        { type: 'error', status: null, message: 'b.xml: unexpected end' },
        { type: 'rows', sheet: 1, rows: [[0, ['never']]] },
      ],
      { texts: ['a1', ''], done: false, error: { status: null, message: 'b.xml: unexpected end' } },
    ],
  ])('reads %s and then ends the worker', async (_, script, expected) => {
    fake.script = script
    const changes = []
    const reading = openLargeWorkbook('http://127.0.0.1:1/k/file/a.xlsx', (c) => changes.push(c))
    const worker = fake.workers.at(-1)
    expect(worker.received).toEqual([{ type: 'read', url: 'http://127.0.0.1:1/k/file/a.xlsx' }])
    await reading.finished
    const { book } = reading
    expect(book.sheets.map((s) => cellText(s, 0, 0))).toEqual(expected.texts)
    expect({ done: book.done, error: book.error }).toEqual({ done: expected.done, error: expected.error })
    expect(worker.terminated).toBe(true)
    // Nothing after the end reaches the book.
    expect(changes.length).toBe(script.findIndex((m) => m.type === 'done' || m.type === 'error') + 1)
  })

  it('ends the worker when closed early, keeping what arrived', async () => {
    fake.script = [{ type: 'sheets', sheets: [{ name: 'A' }] }, { type: 'rows', sheet: 0, rows: [[0, ['a1']]] }]
    const reading = openLargeWorkbook('u', () => {})
    await new Promise((resolve) => setTimeout(resolve, 20))
    reading.close()
    await reading.finished
    expect(fake.workers.at(-1).terminated).toBe(true)
    expect(cellText(reading.book.sheets[0], 0, 0)).toBe('a1')
  })
})

describe('find in a large workbook', () => {
  it.each([
    ['apple', false, [[cellKey(0, 0), cellKey(2, 2), cellKey(5, 1)], [cellKey(1, 1)]]],
    ['Apple', true, [[cellKey(0, 0)], []]],
    ['äpfel', false, [[cellKey(5, 0)], []]],
    ['苹果', false, [[], [cellKey(1, 1)]]],
    ['', false, [[], []]],
  ])('"%s" (match case: %s) finds the cells in reading order', async (query, matchCase, keys) => {
    expect(await findInBook(filled(), query, { matchCase })).toEqual(keys)
  })

  it('searches in slices and stops when superseded', async () => {
    const book = createWorkbook()
    applyMessage(book, { type: 'sheets', sheets: [{ name: 'S' }] })
    const rows = Array.from({ length: 20000 }, (_, i) => [i, [`row ${i}`, 'x']])
    applyMessage(book, { type: 'rows', sheet: 0, rows })
    let asked = 0
    const result = await findInBook(book, 'row', { sliceMs: 0, stale: () => ++asked > 2 })
    expect(result).toBeNull()
    expect(asked).toBe(3)
    const all = await findInBook(book, 'row 1999', { sliceMs: 0 })
    expect(all[0].length).toBe(11) // 1999 and 19990..19999
  })

  function fakeGrid() {
    return { showSheet: vi.fn(), setMatches: vi.fn(), scrollToCell: vi.fn() }
  }

  it('waits for the whole workbook, counts every sheet, and shows a match on its sheet', async () => {
    const book = filled()
    let finish
    const workbook = { book, finished: new Promise((r) => (finish = r)) }
    const grid = fakeGrid()
    const finder = createLargeSheetFinder({ getWorkbook: () => workbook, getGrid: () => grid })
    const counted = finder.find('apple')
    // Rows that arrive before the end are searched too.
    applyMessage(book, { type: 'rows', sheet: 1, rows: [[4, ['late apple']]] })
    finish()
    expect(await counted).toBe(5)
    expect(grid.setMatches).toHaveBeenLastCalledWith(
      [[cellKey(0, 0), cellKey(2, 2), cellKey(5, 1)], [cellKey(1, 1), cellKey(4, 0)]],
      null,
    )
    await finder.show(3)
    expect(grid.showSheet).toHaveBeenLastCalledWith(1)
    expect(grid.scrollToCell).toHaveBeenLastCalledWith(1, 1)
    expect(grid.setMatches).toHaveBeenLastCalledWith(expect.any(Array), { sheet: 1, key: cellKey(1, 1) })
    expect(finder.currentCell()).toEqual({ sheet: 1, cell: 'B2' })
    await finder.show(2)
    expect(finder.currentCell()).toEqual({ sheet: 0, cell: 'B6' })
    await finder.show(99) // out of range: nothing changes
    expect(finder.currentCell()).toEqual({ sheet: 0, cell: 'B6' })
    finder.clear()
    expect(grid.setMatches).toHaveBeenLastCalledWith([], null)
    expect(finder.currentCell()).toBeNull()
  })

  it('answers only the latest search, and nothing without a workbook', async () => {
    const grid = fakeGrid()
    const workbook = { book: filled(), finished: Promise.resolve() }
    const finder = createLargeSheetFinder({ getWorkbook: () => workbook, getGrid: () => grid })
    const [older, newer] = [finder.find('apple'), finder.find('pear')]
    expect(await older).toBe(0)
    expect(await newer).toBe(1)
    expect(grid.setMatches).toHaveBeenCalledTimes(1)
    expect(await createLargeSheetFinder({ getWorkbook: () => null, getGrid: () => grid }).find('x')).toBe(0)
  })
})
