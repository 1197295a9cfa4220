import { describe, expect, it, vi } from 'vitest'
import { createJsonTracker, memberScanner, stringSource, topLevelMembers } from '@/json/incremental-json.js'
import { parseOrText } from '@/json/tree-value.js'

describe('topLevelMembers', () => {
  it('finds member spans of an array, ignoring brackets and commas in strings', () => {
    const text = ' [1, "a,]b", {"x": [2, 3]} , [] ]\n'
    const m = topLevelMembers(text)
    const parts = []
    for (let i = 0; i < m.spans.length; i += 2) parts.push(text.slice(m.spans[i], m.spans[i + 1]))
    expect(parts).toEqual(['1', ' "a,]b"', ' {"x": [2, 3]} ', ' [] '])
    expect(m.object).toBe(false)
  })

  it('finds keys and value spans of an object, escaped quotes included', () => {
    const text = '{"a": 1, "b\\"q": {"c": "}"}, "d":[]}'
    const m = topLevelMembers(text)
    expect(m.keys).toEqual(['a', 'b"q', 'd'])
    const parts = []
    for (let i = 0; i < m.spans.length; i += 2) parts.push(text.slice(m.spans[i], m.spans[i + 1]))
    expect(parts).toEqual([' 1', ' {"c": "}"}', '[]'])
  })

  it.each([['[]'], ['{ }'], ['5'], ['"x"'], ['null']])('gives no members for %s', (text) => {
    const m = topLevelMembers(text)
    expect(m === null || m.spans.length === 0).toBe(true)
  })
})

// Random edits, each checked against a full parse of the new text.
function run(initial, seed, edits = 400) {
  let rnd = seed
  const next = (n) => {
    rnd = (rnd * 1103515245 + 12345) % 2147483648
    return rnd % n
  }
  const inserts = ['1', 'x', '"', ',', ' ', ']', '}', '{', '[', ':', '"k": 2', '\\', '0', '-', 'e', 'null', '\n']
  const tracker = createJsonTracker()
  let text = initial
  expect(tracker.load(stringSource(text))).toEqual(parseOrText(text))
  for (let i = 0; i < edits; i++) {
    let from, to, insert
    if (next(5) < 3) {
      // A "7" before a digit keeps a valid text valid (in numbers and strings).
      const digits = [...text.matchAll(/\d/g)]
      from = to = digits.length ? digits[next(digits.length)].index : 0
      insert = '7'
    } else {
      from = next(text.length + 1)
      to = Math.min(text.length, from + (next(4) === 0 ? next(6) : 0))
      insert = next(3) === 0 ? '' : inserts[next(inserts.length)]
    }
    const removed = text.slice(from, to)
    text = text.slice(0, from) + insert + text.slice(to)
    expect(tracker.edit(stringSource(text), { from, to: from + insert.length })).toEqual(parseOrText(text))
    if (insert !== '7' && next(2) === 0) {
      // Undo it (the way a user fixes a typo), back to the earlier text.
      text = text.slice(0, from) + removed + text.slice(from + insert.length)
      expect(tracker.edit(stringSource(text), { from, to: from + removed.length })).toEqual(parseOrText(text))
    }
  }
  return tracker.partial
}

describe('createJsonTracker', () => {
  const records = JSON.stringify(
    Array.from({ length: 40 }, (_, i) => ({ id: i, name: `n${i}`, tags: ['a', 'b,]'], ok: i % 2 === 0 })),
    null,
    2,
  )

  it('gives what a full parse gives after every random edit of an array', () => {
    expect(run(records, 3)).toBeGreaterThan(40)
  })

  it('gives what a full parse gives after every random edit of an object', () => {
    expect(
      run(JSON.stringify({ a: [1, 2, { b: 'c' }], 'd e': 'f}', g: 0, h: { i: { j: [3] } } }, null, 1), 5),
    ).toBeGreaterThan(20)
  })

  it('parses a member alone and shares the others', () => {
    const tracker = createJsonTracker()
    const text = '[{"a": 1}, {"b": 2}, {"c": 3}]'
    const before = tracker.load(stringSource(text))
    const edited = text.replace('"b": 2', '"b": 25')
    const from = text.indexOf('2}')
    const after = tracker.edit(stringSource(edited), { from: from + 1, to: from + 2 })
    expect(after).toEqual([{ a: 1 }, { b: 25 }, { c: 3 }])
    expect(after[0]).toBe(before[0])
    expect(after[2]).toBe(before[2])
    expect(after[1]).not.toBe(before[1])
  })

  it('falls back to a full parse for repeated keys, where the last one wins', () => {
    const tracker = createJsonTracker()
    const text = '{"a": 1, "a": 2}'
    expect(tracker.load(stringSource(text))).toEqual({ a: 2 })
    const edited = '{"a": 13, "a": 2}'
    expect(tracker.edit(stringSource(edited), { from: 7, to: 8 })).toEqual({ a: 2 })
    const edited2 = '{"a": 13, "a": 24}'
    expect(tracker.edit(stringSource(edited2), { from: 16, to: 17 })).toEqual({ a: 24 })
  })

  it('shows the text itself once it stops parsing, and recovers', () => {
    const tracker = createJsonTracker()
    tracker.load(stringSource('[1, 2]'))
    expect(tracker.edit(stringSource('[1, 2,]'), { from: 5, to: 6 })).toBe('[1, 2,]')
    expect(tracker.edit(stringSource('[1, 2]'), { from: 5, to: 5 })).toEqual([1, 2])
  })
})

describe('the member scan in slices', () => {
  const records = JSON.stringify(
    Array.from({ length: 30000 }, (_, i) => ({ id: i, name: `n${i}`, tags: ['a', 'b,]"'], o: { k: '}' } })),
    null,
    1,
  )

  it('ends with what a scan in one go gives, whatever the slices', () => {
    const whole = topLevelMembers(records)
    // The clock moves 1 ms per look: a deadline a few looks away cuts the scan often.
    let now = 0
    const clock = vi.spyOn(performance, 'now').mockImplementation(() => now++)
    try {
      const scanner = memberScanner(records)
      let steps = 0
      let found
      while ((found = scanner.step(now + 2)) === undefined) steps++
      expect(steps).toBeGreaterThan(3)
      expect(found).toEqual(whole)
      expect(scanner.step(0)).toBe(found)
    } finally {
      clock.mockRestore()
    }
  })

  function slicedTracker() {
    const queued = []
    let now = 0
    const clock = vi.spyOn(performance, 'now').mockImplementation(() => (now += 1))
    const tracker = createJsonTracker({ slice: 2, later: (fn) => queued.push(fn) })
    return { tracker, queued, restore: () => clock.mockRestore() }
  }

  it('prepare() scans in later tasks, and the first edit after it parses one member', () => {
    const { tracker, queued, restore } = slicedTracker()
    try {
      const value = tracker.load(stringSource(records))
      tracker.prepare()
      expect(tracker.prepared).toBe(false)
      expect(queued.length).toBe(1)
      let tasks = 0
      while (queued.length) {
        queued.shift()()
        tasks++
      }
      expect(tasks).toBeGreaterThan(2)
      expect(tracker.prepared).toBe(true)
      const at = records.indexOf('"n20000"') + 2
      const edited = records.slice(0, at) + '7' + records.slice(at)
      const after = tracker.edit(stringSource(edited), { from: at, to: at + 1 })
      expect(after[20000].name).toBe('n720000')
      expect(after[0]).toBe(value[0])
      expect(tracker.partial).toBe(1)
    } finally {
      restore()
    }
  })

  it.each([
    ['an edit during the scan finishes it at once', 'edit'],
    ['a new text during the scan drops it', 'load'],
  ])('%s', (_, kind) => {
    const { tracker, queued, restore } = slicedTracker()
    try {
      tracker.load(stringSource(records))
      tracker.prepare()
      queued.shift()()
      expect(tracker.prepared).toBe(false)
      const at = records.indexOf('"n29999"') + 2
      const edited = records.slice(0, at) + '7' + records.slice(at)
      if (kind === 'edit') {
        expect(tracker.edit(stringSource(edited), { from: at, to: at + 1 })[29999].name).toBe('n729999')
        expect(tracker.partial).toBe(1)
      } else {
        tracker.load(stringSource('[1, 2]'))
      }
      // The slices still queued change nothing.
      while (queued.length) queued.shift()()
      if (kind === 'load') {
        expect(tracker.prepared).toBe(false)
        expect(tracker.edit(stringSource('[1, 25]'), { from: 5, to: 6 })).toEqual([1, 25])
        expect(tracker.partial).toBe(1)
      } else {
        // The spans the edit finished with stay right for the next edit.
        const at2 = edited.indexOf('"n5"') + 2
        const edited2 = edited.slice(0, at2) + '8' + edited.slice(at2)
        const after = tracker.edit(stringSource(edited2), { from: at2, to: at2 + 1 })
        expect(after).toEqual(JSON.parse(edited2))
        expect(tracker.partial).toBe(2)
      }
    } finally {
      restore()
    }
  })
})

describe('createJsonTracker with an editor document', () => {
  it('parses the same through "\\n" text and shows the exact "\\r\\n" text when broken', async () => {
    const { EditorState } = await import('@codemirror/state')
    const original = '[\r\n  {"a": 1},\r\n  {"b": 2}\r\n]\r\n'
    let state = EditorState.create({ doc: original, extensions: [EditorState.lineSeparator.of('\r\n')] })
    const source = (s) => ({
      length: s.doc.length,
      slice: (a, b) => s.doc.sliceString(a, b),
      text: () => s.doc.toString(),
      exact: () => s.doc.sliceString(0, s.doc.length, s.lineBreak),
    })
    const tracker = createJsonTracker()
    expect(tracker.load(source(state))).toEqual([{ a: 1 }, { b: 2 }])
    const at = state.doc.toString().indexOf('2}')
    state = state.update({ changes: { from: at, insert: '3' } }).state
    expect(tracker.edit(source(state), { from: at, to: at + 1 })).toEqual([{ a: 1 }, { b: 32 }])
    expect(tracker.partial).toBe(1)
    state = state.update({ changes: { from: at, insert: ',' } }).state
    expect(tracker.edit(source(state), { from: at, to: at + 1 })).toBe(
      '[\r\n  {"a": 1},\r\n  {"b": ,32}\r\n]\r\n',
    )
  })
})
