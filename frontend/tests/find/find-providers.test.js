// The find providers' search logic on real data: DOM text of rendered pages,
// workbook data as the Excel renderer loads it, JSON values with the large
// tree's row layout, and CodeMirror documents.
import { describe, expect, it } from 'vitest'
import { EditorState } from '@codemirror/state'
import { EditorView } from '@codemirror/view'
import { collectText, createDomFinder, findRanges } from '@/composables/dom-find.js'
import { cellName, colLeft, createSheetFinder, findCells, rowTop, CURRENT_FILL, MATCH_FILL } from '@/utils/sheet-find.js'
import { ancestorPaths, findNodes, rowIndexOf } from '@/json/json-find.js'
import { measure, rowsAt } from '@/json/tree-rows.js'
import { createCodeMirrorFinder } from '@/editor/cm-find.js'
import { failureReason } from '@/utils/office-failure.js'

function html(markup) {
  const root = document.createElement('div')
  root.innerHTML = markup
  document.body.append(root)
  return root
}

describe('DOM text', () => {
  it.each([
    ['across inline runs', '<p>Light<b>house</b> keeper</p>', 'lighthouse', ['Lighthouse']],
    ['not across blocks', '<p>ab</p><p>cd</p>', 'bc', []],
    ['not across table cells', '<table><tr><td>ab</td><td>cd</td></tr></table>', 'bc', []],
    ['Chinese in several runs', '<p>港口的<span>灯</span><i>塔</i></p><p>灯塔</p>', '灯塔', ['灯塔', '灯塔']],
    ['skips style and script', '<style>.x{}</style><p>x</p><script>var x</script>', 'x', ['x']],
    ['case kept when asked', '<p>Word word WORD</p>', 'Word', ['Word']],
  ])('%s', (_name, markup, query, texts) => {
    const root = html(markup)
    const matchCase = _name === 'case kept when asked'
    expect(findRanges(root, query, { matchCase }).map((r) => r.toString())).toEqual(texts)
  })

  it('joins blocks with a break no query holds', () => {
    const { text, pieces } = collectText(html('<div><p>a<b>b</b></p><p>c</p></div>'))
    expect(text).toBe('ab\u0000c')
    expect(pieces.map((p) => p.start)).toEqual([0, 1, 3])
  })

  it('the provider counts, and forgets its ranges on clear', async () => {
    const root = html('<p>数据 data 数据</p><p>数据</p>')
    const finder = createDomFinder(() => root)
    expect(await finder.find('数据', {})).toBe(3)
    await finder.show(2)
    finder.clear()
    expect(finder.ranges()).toEqual([])
    expect(await finder.find('数据', {})).toBe(3)
    expect(await createDomFinder(() => null).find('数据', {})).toBe(0)
  })
})

// Sheets as the Excel renderer hands them over.
function workbook() {
  return [
    {
      name: '甲表',
      styles: [{ font: { bold: true } }],
      rows: { 0: { cells: { 0: { text: '标题', style: 0 } } }, 1: { cells: { 0: { text: '目标 alpha' } } }, 2: { cells: { 2: { text: 'TARGET' } } } },
      cols: { 0: { width: 120 } },
    },
    {
      name: '乙表',
      styles: [],
      rows: { 4: { height: 40, cells: { 7: { text: '目标 omega' } } }, 10: { cells: { 1: { text: 42 } } } },
      cols: {},
    },
  ]
}

describe('workbook data', () => {
  it.each([
    ['目标', false, [[0, 1, 0], [1, 4, 7]]],
    ['target', false, [[0, 2, 2]]],
    ['target', true, []],
    ['42', false, [[1, 10, 1]]],
    ['', false, []],
  ])('"%s" (match case %s)', (query, matchCase, cells) => {
    expect(findCells(workbook(), query, { matchCase }).map((m) => [m.sheet, m.ri, m.ci])).toEqual(cells)
  })

  it('rows and columns in reading order even when keys arrive out of order', () => {
    const sheets = [{ rows: { 10: { cells: { 3: { text: 'x' }, 1: { text: 'x' } } }, 2: { cells: { 0: { text: 'x' } } } } }]
    expect(findCells(sheets, 'x').map((m) => [m.ri, m.ci])).toEqual([[2, 0], [10, 1], [10, 3]])
  })

  it('measures the grid as it draws it', () => {
    const [, second] = workbook()
    expect(rowTop(second, 6)).toBe(4 * 24 + 40 + 24)
    expect(colLeft(workbook()[0], 2)).toBe(120 + 80)
    expect([cellName(0, 0), cellName(249, 7), cellName(0, 26), cellName(0, 701)]).toEqual(['A1', 'H250', 'AA1', 'ZZ1'])
  })

  it('fills matched cells and puts every style back on clear', async () => {
    const sheets = workbook()
    let redraws = 0
    const finder = createSheetFinder({ getSheets: () => sheets, getRoot: () => null, redraw: () => redraws++ })
    expect(await finder.find('目标', {})).toBe(2)
    const a2 = sheets[0].rows[1].cells[0]
    expect(sheets[0].styles[a2.style].bgcolor).toBe(MATCH_FILL)
    await finder.show(1)
    expect(finder.currentCell()).toEqual({ sheet: 1, cell: 'H5' })
    const h5 = sheets[1].rows[4].cells[7]
    expect(sheets[1].styles[h5.style].bgcolor).toBe(CURRENT_FILL)
    expect(sheets[0].styles[a2.style].bgcolor).toBe(MATCH_FILL)
    // A styled cell keeps its own style under the fill.
    expect(await finder.find('标题', {})).toBe(1)
    const title = sheets[0].rows[0].cells[0]
    expect(sheets[0].styles[title.style]).toEqual({ font: { bold: true }, bgcolor: MATCH_FILL })
    finder.clear()
    expect(sheets).toEqual(workbook())
    expect(redraws).toBeGreaterThan(2)
  })
})

describe('JSON data', () => {
  const value = {
    name: '灯塔',
    list: [1, { deep: { word: 'Needle' } }, 'needle'],
    needleKey: null,
    'odd key': 'x',
  }

  it('finds keys and values in row order', () => {
    expect(findNodes(value, 'needle').map((m) => m.path)).toEqual([
      'root.list[1].deep.word',
      'root.list[2]',
      'root.needleKey',
    ])
    expect(findNodes(value, 'Needle', { matchCase: true }).map((m) => m.path)).toEqual(['root.list[1].deep.word'])
    expect(findNodes(value, '灯塔').map((m) => m.keys)).toEqual([['name']])
    expect(findNodes(value, 'null').map((m) => m.path)).toEqual(['root.needleKey'])
    expect(findNodes('plain text that did not parse', 'parse').map((m) => m.path)).toEqual(['root'])
  })

  it('names the branches above a node', () => {
    expect(ancestorPaths(['list', 1, 'deep', 'word'])).toEqual(['root', 'root.list', 'root.list[1]', 'root.list[1].deep'])
    expect(ancestorPaths(['odd key'])).toEqual(['root'])
  })

  it.each([
    ['nothing collapsed', []],
    ['a sibling branch collapsed', ['root.list[1]']],
  ])('row of every node matches the tree rows (%s)', (_name, collapsedPaths) => {
    const big = { a: [1, 2, { b: 3, c: [4, 5] }], d: { e: { f: 'g' } }, h: 'i' }
    const collapsed = new Set(collapsedPaths)
    const measured = measure(big, collapsed)
    const rows = rowsAt(big, measured, 0, measured.total)
    for (const keys of [['a', 2, 'c', 1], ['a', 2, 'b'], ['d', 'e', 'f'], ['h'], ['a', 0], ['d']]) {
      const shown = keys.length === 0 || !ancestorPaths(keys).some((p) => collapsed.has(p))
      if (!shown) continue
      const index = rowIndexOf(big, keys, measured.counts)
      const row = rows.find((r) => r.index === index)
      const last = keys[keys.length - 1]
      expect(row?.path.endsWith(typeof last === 'number' ? `[${last}]` : `.${last}`)).toBe(true)
    }
  })

  it('a deep value does not overflow the stack', () => {
    let deep = 'bottom-needle'
    for (let i = 0; i < 20000; i++) deep = [deep]
    const [match] = findNodes(deep, 'needle')
    expect(match.keys.length).toBe(20000)
  })
})

describe('CodeMirror text', () => {
  function editor(doc) {
    const parent = document.createElement('div')
    document.body.append(parent)
    return new EditorView({ parent, state: EditorState.create({ doc }) })
  }

  it('marks every match, then the current one, and follows edits', async () => {
    const view = editor('# 标题\nfind me, Find me\n中文 find')
    const finder = createCodeMirrorFinder(() => view)
    expect(await finder.find('find', {})).toBe(3)
    expect(finder.marks().map(([a, b]) => view.state.sliceDoc(a, b))).toEqual(['find', 'Find', 'find'])
    view.dispatch({ changes: { from: 0, insert: 'XX' } })
    await finder.show(1)
    const marks = finder.marks()
    expect(marks.map(([a, b]) => view.state.sliceDoc(a, b))).toEqual(['find', 'Find', 'find'])
    expect(marks.map(([, , current]) => current)).toEqual([false, true, false])
    finder.clear()
    expect(finder.marks()).toEqual([])
    view.destroy()
  })

  it('searches nothing without an editor', async () => {
    expect(await createCodeMirrorFinder(() => undefined).find('x', {})).toBe(0)
  })
})

describe('failure reasons', () => {
  it.each([
    [404, '文件不存在或已被删除（HTTP 404）'],
    [0, '无法连接本地文件服务'],
    [{ status: 500 }, '读取文件失败（HTTP 500）'],
    [new Error('End of data reached (data length = 0, asked index = 4). Corrupted zip ?'), '文件为空，或已不存在、无法读取'],
    [new Error("Can't find end of central directory : is this a zip file ?"), '文件已损坏、受密码保护或不是有效的Word 文档'],
    [new Error('未获取到数据'), '文件已损坏、受密码保护或不是有效的Word 文档（未获取到数据）'],
  ])('%s', (failure, text) => {
    expect(failureReason(failure, 'Word 文档')).toBe(text)
  })
})
