// The index of a large document against a full parse of the same text: the
// same rows (keys, paths, brackets, commas, sizes), the same find matches and
// row indexes, the same verdict on whether the text is JSON at all, while the
// scan runs in slices and after edits.
import { describe, expect, it, vi } from 'vitest'
import { countRows, isLazy, measureLazy, openLazyJson, rowIndexLazy, rowsAtLazy, scanInSlices } from '@/json/lazy-json.js'
import { measure, rowsAt } from '@/json/tree-rows.js'
import { findNodes, rowIndexOf } from '@/json/json-find.js'

const source = (text) => ({ length: text.length, slice: (a, b) => text.slice(a, b) })

// Indexes `text` to the end; every slice as short as the scan allows when `tiny`.
function indexed(text, tiny = false) {
  const doc = openLazyJson(text, source(text))
  if (!doc) return null
  while (!doc.step(tiny ? -1 : Infinity));
  return doc
}

// Rows as the tree draws them, without the value objects of branches (the
// index's root rows carry an empty array or object for their brackets).
function plain(rows) {
  return rows.map((r) => ({
    ...r,
    value: r.kind === 'value' ? r.value : Array.isArray(r.value) ? '[]' : '{}',
  }))
}

function fullRows(value, collapsed = new Set(), start = 0, end = Infinity) {
  const m = measure(value, collapsed)
  return { total: m.total, rows: plain(rowsAt(value, m, start, Math.min(end, m.total))) }
}

function lazyRows(doc, collapsed = new Set(), start = 0, end = Infinity) {
  const m = measureLazy(doc, collapsed)
  return { total: m.total, rows: plain(rowsAtLazy(doc, m, start, Math.min(end, m.total))) }
}

const records = JSON.stringify(
  Array.from({ length: 300 }, (_, i) => ({
    id: i,
    name: `user-${i}`,
    tags: ['a]', '{b', 'c,"d'],
    address: { city: i % 3 ? '北京' : 'Zürich', zip: null, lines: [[1, [2, []]], {}] },
    ok: i % 2 === 0,
  })),
  null,
  2,
)

// Valid documents: the index must give what the parse gives.
const valid = [
  ['records, pretty-printed, more than one slice', records],
  ['nested arrays and empty branches', ' [[1, [2, [3, []]]], [], {}, [[]], -0.5e3 ]\n'],
  ['strings with brackets, commas, quotes and escapes', '["a]b", "c\\"}", {"x": "[{,"}, "\\\\", "\\u005d", "q\\\\\\"]"]'],
  ['object with odd keys and CJK', '{"a": 1, "odd key": [2], "a.b": {"c": "}"}, "数据": "编辑 文件", "": 0, "b\\"q": {}}'],
  ['scalars only', '[1, true, false, null, "s", 2.5]'],
  ['an object of objects', '{"x": {"y": {"z": [1, {"w": 2}]}}, "v": []}'],
  ['empty array', '[]'],
  ['empty array with spaces', ' [ \n ] '],
  ['empty object', '{}'],
  ['one member', '[{"k": "v"}]'],
  ['CRLF line ends', '[\r\n  1,\r\n  {"a": [2]}\r\n]\r\n'],
  // Only the last of a repeated key counts: those members' rows come from a parse.
  ['a key repeated inside members', '[{"a": 1, "a": {"b": [1, 2]}}, {"k": {"x": [1], "x": 2}}, {"a": 1, "\\u0061": [3, 4]}]'],
]

// Texts that are not JSON: each one's error is found by the scan.
const invalid = [
  ['a trailing comma', '[1, 2,]'],
  ['an empty member', '[1,,2]'],
  ['two values in a member', '[1 2]'],
  ['a key without a colon', '{"a" 1}'],
  ['a trailing comma in an object', '{"a": 1,}'],
  ['a key that is not a string', '{"a": 1, 2: 3}'],
  ['a missing value', '{"a": }'],
  ['mismatched brackets at the top', '[1}'],
  ['mismatched brackets inside', '[{"a": 1]}'],
  ['text after the end', '[1]]'],
  ['a word after the end', '[1] x'],
  ['an unclosed string', '["abc'],
  ['an unclosed array', '[1, [2'],
  ['a bad escape', '["\\x"]'],
  ['a bad literal', '[tru]'],
  ['a control character in a string', '["a\tb"]'],
  ['a non-breaking space as white space', '[1,\u00a02]'],
  ['an error at the very end of many records', records.slice(0, -1) + '}'],
]

describe('LazyJson index', () => {
  it.each(valid)('%s: same rows and paths as the parse', (_, text) => {
    const value = JSON.parse(text)
    for (const tiny of [false, true]) {
      const doc = indexed(text, tiny)
      expect(doc.done).toBe(true)
      expect(doc.failed).toBe(false)
      expect(lazyRows(doc)).toEqual(fullRows(value))
    }
  })

  it.each(valid)('%s: same rows in every window', (_, text) => {
    const value = JSON.parse(text)
    const doc = indexed(text)
    const total = measure(value).total
    for (const [start, end] of [[0, 1], [1, 4], [3, 17], [total - 5, total], [total - 1, total + 3]]) {
      expect(lazyRows(doc, new Set(), Math.max(0, start), end)).toEqual(fullRows(value, new Set(), Math.max(0, start), end))
    }
  })

  it.each(valid)('%s: same rows with branches collapsed', (_, text) => {
    const value = JSON.parse(text)
    const doc = indexed(text)
    const branches = fullRows(value).rows.filter((r) => r.kind === 'open').map((r) => r.path)
    // Each branch alone, then every other branch at once (nested ones too).
    const sets = [...branches.slice(0, 12).map((p) => new Set([p])), new Set(branches.filter((_, i) => i % 2 === 1))]
    for (const collapsed of sets) expect(lazyRows(doc, collapsed)).toEqual(fullRows(value, collapsed))
  }, 30000)

  it.each(valid)('%s: same find matches and row indexes', (_, text) => {
    const value = JSON.parse(text)
    const doc = indexed(text)
    const measured = measureLazy(doc, new Set())
    const counts = measure(value).counts
    for (const query of ['a', 'USER-1', '北京', ']', '"', 'null', 'true', '2', 'no such text']) {
      const matches = findNodes(doc, query)
      expect(matches).toEqual(findNodes(value, query))
      for (const { keys } of matches) {
        expect(rowIndexLazy(doc, measured, keys, rowIndexOf)).toBe(rowIndexOf(value, keys, counts))
      }
    }
  })

  it.each([...valid, ...invalid])('%s: failed exactly when the parse fails', (_, text) => {
    let parses = true
    try {
      JSON.parse(text)
    } catch {
      parses = false
    }
    for (const tiny of [false, true]) {
      const doc = indexed(text, tiny)
      expect(doc.failed).toBe(!parses)
      expect(doc.done).toBe(parses)
    }
  })

  it('leaves documents whose top level is no array or object to the parse', () => {
    for (const text of ['5', ' "[1]"', 'null', '', 'x[1]', '\ufeff[1]']) expect(openLazyJson(text, source(text))).toBe(null)
    expect(isLazy(indexed('[1]'))).toBe(true)
  })

  it('stops at a repeated key (only the last one counts)', () => {
    const doc = indexed('{"a": 1, "b": 2, "a": 3}')
    expect(doc.duplicate).toBe(true)
    expect(doc.failed).toBe(true)
    expect(indexed('{"a": {"x": 1, "x": 2}}').duplicate).toBe(false)
  })

  it('checks the members of a large text without parsing them', () => {
    const object = '{' + JSON.parse(records).map((r, i) => `"k${i}": ${JSON.stringify(r)}`).join(',') + '}'
    // [text, texts JSON.parse may be given: the top level's keys only]
    for (const [text, keys] of [[records, 0], [object, 300]]) {
      const spy = vi.spyOn(JSON, 'parse')
      try {
        expect(indexed(text).done).toBe(true)
        expect(spy.mock.calls.length).toBe(keys)
        for (const [arg] of spy.mock.calls) expect(arg).toMatch(/^"k\d+"$/)
      } finally {
        spy.mockRestore()
      }
    }
  })

  it('counts rows as the tree does', () => {
    for (const [, text] of valid) {
      const value = JSON.parse(text)
      expect(countRows(value)).toBe(measure(value).total)
    }
  })
})

describe('LazyJson while the scan runs', () => {
  it('shows the members found so far, in order, without the closing row', () => {
    const value = JSON.parse(records)
    const doc = openLazyJson(records, source(records))
    const full = fullRows(value).rows
    let slices = 0
    while (!doc.step(-1)) {
      slices++
      const { rows, total } = lazyRows(doc)
      // The root's size is the members found so far (the tree does not show it).
      expect(rows[0].size).toBe(doc.count)
      expect(rows.slice(1)).toEqual(full.slice(1, total))
      expect(rows.at(-1).kind).not.toBe('open')
      expect(doc.count).toBeLessThan(value.length)
    }
    expect(slices).toBeGreaterThan(3)
    expect(lazyRows(doc)).toEqual(fullRows(value))
  })

  it('runs in slices and reports each one until the end', async () => {
    const doc = openLazyJson(records, source(records))
    const seen = []
    await new Promise((resolve) => {
      scanInSlices(
        doc,
        (d) => {
          seen.push(d.count)
          if (d.done || d.failed) resolve()
        },
        { slice: -1 },
      )
    })
    expect(seen.length).toBeGreaterThan(3)
    expect(seen.at(-1)).toBe(300)
    expect(doc.done).toBe(true)
  })

  it('stops when told to', async () => {
    const doc = openLazyJson(records, source(records))
    const stop = scanInSlices(doc, () => {}, { slice: -1 })
    stop()
    await new Promise((r) => setTimeout(r, 20))
    expect(doc.done).toBe(false)
    expect(doc.count).toBeLessThan(300)
  })
})

// What an index says about its document, to compare two scans.
function summary(doc) {
  return {
    done: doc.done,
    failed: doc.failed,
    duplicate: doc.duplicate,
    count: doc.count,
    starts: Array.from(doc.starts.subarray(0, doc.count)),
    ends: Array.from(doc.ends.subarray(0, doc.count)),
    rows: Array.from(doc.rows.subarray(0, doc.count)),
    keys: doc.keys?.slice(0, doc.count) ?? null,
  }
}

describe('LazyJson started on the beginning of its text', () => {
  // Every cut of the short texts, and cuts around the hard places of the
  // long one (inside a string, an escape, a key, at the closing bracket).
  const cuts = (text) => {
    if (text.length < 200) return Array.from({ length: text.length + 1 }, (_, i) => i)
    const out = new Set([0, 1, text.length - 2, text.length - 1, text.length])
    for (const needle of ['"c,\\"d"', '北京', '"zip"', '[[1, [2, []]]', ']\n}', '\n]']) {
      let at = text.indexOf(needle)
      for (let k = 0; k < 3 && at >= 0; k++, at = text.indexOf(needle, at + 1)) {
        for (let d = -2; d <= needle.length + 1; d++) out.add(Math.min(text.length, Math.max(0, at + d)))
      }
    }
    return [...out].sort((a, b) => a - b)
  }
  const duplicates = [['a repeated key', '{"a": 1, "b": 2, "a": 3}']]

  it.each([...valid, ...invalid, ...duplicates])('%s: waits at the end of each beginning, then gives what a scan of the whole gives', (_, text) => {
    const whole = openLazyJson(text, source(text))
    if (!whole) return expect(openLazyJson(text.slice(0, 1), source(text), { partial: true })).toBe(null)
    while (!whole.step(-1));
    for (const cut of cuts(text)) {
      const head = text.slice(0, cut)
      const doc = openLazyJson(head, source(head), { partial: true })
      // A beginning of white space only says nothing yet (the view waits).
      if (!doc) {
        expect(head.trim()).toBe('')
        continue
      }
      while (!doc.step(-1) && !doc.waiting);
      // Never done on a beginning: what follows it is not known.
      expect(doc.done).toBe(false)
      if (doc.failed) {
        // Only a text that is not JSON fails on its beginning.
        expect(whole.failed).toBe(true)
        expect(doc.extend(text, source(text))).toBe(false)
        continue
      }
      expect(doc.extend(text, source(text))).toBe(true)
      while (!doc.step(-1));
      expect(summary(doc), `cut at ${cut}`).toEqual(summary(whole))
    }
  })

  it('runs in slices until the end of the beginning, and on after extend', async () => {
    const head = records.slice(0, Math.floor(records.length / 2))
    const doc = openLazyJson(head, source(head), { partial: true })
    let reports = 0
    await new Promise((resolve) => {
      scanInSlices(doc, () => {
        reports++
        if (doc.waiting) resolve()
      }, { slice: -1 })
    })
    const countAtHead = doc.count
    expect(countAtHead).toBeGreaterThan(100)
    expect(countAtHead).toBeLessThan(300)
    // Nothing more is scheduled while it waits.
    const before = reports
    await new Promise((r) => setTimeout(r, 20))
    expect(reports).toBe(before)
    doc.extend(records, source(records))
    await new Promise((resolve) => scanInSlices(doc, () => doc.done && resolve(), { slice: -1 }))
    expect(doc.count).toBe(300)
    expect(lazyRows(doc)).toEqual(fullRows(JSON.parse(records)))
  })
})

describe('LazyJson edits', () => {
  const base = '[\n  {"id": 1, "tags": ["a"]},\n  [1, 2],\n  "s",\n  {"id": 4}\n]\n'
  // [description, text to find, its replacement, what the index does: "member"
  // (that member parsed again), "broken" (that member noted as not parsing)
  // or "again" (the document must be indexed again)]
  const edits = [
    ['a scalar changed inside a member', '"id": 1', '"id": 100', 'member'],
    ['a member gains rows', '["a"]', '["a", {"b": [1, 2, 3]}]', 'member'],
    ['a member loses rows', '[1, 2]', '[]', 'member'],
    ['a string member becomes an object', '"s"', '{"x": {"y": 1}}', 'member'],
    ['a new member (a comma at the top level)', '"s"', '"s", "t"', 'again'],
    ['a member split in two from inside it', '[1, 2]', '[1], [2]', 'again'],
    ['a member broken', '"id": 4', '"id" 4', 'broken'],
    ['a string left open inside a member', '"s"', '"s', 'broken'],
    ['a bracket left open inside a member', '[1, 2]', '[1, [2]', 'broken'],
    ['a member closing the top level early', '[1, 2]', '[1], 2]', 'broken'],
    ['the closing bracket removed', '}\n]', '}\n', 'again'],
  ]

  it.each(edits)('%s', (_, find, replace, how) => {
    const doc = indexed(base)
    const from = base.indexOf(find)
    const text = base.slice(0, from) + replace + base.slice(from + find.length)
    const handled = doc.edit(source(text), { from, to: from + replace.length })
    expect(handled).toBe(how !== 'again')
    let parsed
    try {
      parsed = JSON.parse(text)
    } catch {
      parsed = undefined
    }
    if (how === 'member') {
      expect(doc.broken).toBe(-1)
      expect(lazyRows(doc)).toEqual(fullRows(parsed))
      // The members after it are read from their moved text.
      doc.cache.clear()
      expect(lazyRows(doc)).toEqual(fullRows(parsed))
    } else if (how === 'broken') {
      expect(parsed).toBeUndefined()
      expect(doc.broken).toBeGreaterThanOrEqual(0)
      expect(doc.starts[doc.broken]).toBeLessThanOrEqual(from)
    } else {
      // Indexed again from the edited text, as the view does.
      const again = indexed(text)
      expect(again.failed).toBe(parsed === undefined)
      if (parsed !== undefined) expect(lazyRows(again)).toEqual(fullRows(parsed))
    }
  })

  it('follows a value typed into a member key by key, through every state that does not parse', () => {
    let text = base
    const doc = indexed(text)
    let at = text.indexOf('"id": 4') + '"id": 4'.length
    let broken = 0
    for (const ch of ', "name": "甲 [x]", "n": [1, {"k": null}]') {
      text = text.slice(0, at) + ch + text.slice(at)
      expect(doc.edit(source(text), { from: at, to: at + 1 })).toBe(true)
      at++
      let parsed
      try {
        parsed = JSON.parse(text)
      } catch {
        expect(doc.broken).toBe(3)
        broken++
        continue
      }
      expect(doc.broken).toBe(-1)
      expect(lazyRows(doc)).toEqual(fullRows(parsed))
    }
    expect(broken).toBeGreaterThan(20)
    expect(doc.broken).toBe(-1)
    doc.cache.clear()
    expect(lazyRows(doc)).toEqual(fullRows(JSON.parse(text)))
  })

  it('a second member broken while one is makes the document be indexed again', () => {
    const doc = indexed(base)
    const first = base.indexOf('"id": 1')
    let text = base.slice(0, first) + '"id" 1' + base.slice(first + 7)
    expect(doc.edit(source(text), { from: first, to: first + 6 })).toBe(true)
    const second = text.indexOf('"id": 4')
    text = text.slice(0, second) + '"id" 4' + text.slice(second + 7)
    expect(doc.edit(source(text), { from: second, to: second + 6 })).toBe(false)
  })

  it('matches the parse after many random edits', () => {
    let rnd = 11
    const next = (n) => {
      rnd = (rnd * 1103515245 + 12345) % 2147483648
      return rnd % n
    }
    const inserts = ['7', '"x"', ', 1', '[]', '{"k": [2]}', ' ', '"', ']', '']
    const start = JSON.stringify(JSON.parse(records).slice(0, 20), null, 2)
    let text = start
    let doc = indexed(text)
    expect(doc.done).toBe(true)
    let partial = 0
    for (let i = 0; i < 300; i++) {
      const from = next(text.length)
      const to = Math.min(text.length, from + next(3))
      const insert = inserts[next(inserts.length)]
      text = text.slice(0, from) + insert + text.slice(to)
      if (doc?.edit(source(text), { from, to: from + insert.length })) partial++
      else doc = indexed(text)
      let parsed
      try {
        parsed = JSON.parse(text)
      } catch {
        expect(doc.failed || doc.broken >= 0).toBe(true)
        doc = null
        // Back to a valid text for the next edits.
        text = start
        doc = indexed(text)
        continue
      }
      expect(doc.broken).toBe(-1)
      expect(lazyRows(doc)).toEqual(fullRows(parsed))
    }
    expect(partial).toBeGreaterThan(20)
  })
})
