import { describe, expect, it } from 'vitest'
import { EditorState } from '@codemirror/state'
import { lineSeparatorOf, separatorFor, widenRange } from '@/json/text-mirror.js'

describe('line separators', () => {
  it.each([
    ['"\\n" line ends', '{\n  "a": [1, 2]\n}\n'],
    ['"\\r\\n" line ends', '{\r\n  "a": [1, 2]\r\n}\r\n'],
    ['a lone "\\r"', '[1,\r2]\n'],
    ['a lone "\\n" among "\\r\\n"', '[1,\n2]\r\n"x"\r\n'],
  ])('read back exactly after edits: %s', (_, text) => {
    let state = EditorState.create({ doc: text, extensions: [separatorFor(text)] })
    const read = (s) => s.doc.sliceString(0, s.doc.length, s.lineBreak)
    expect(read(state)).toBe(text)
    // Insert a line break and a character at the start, then remove them.
    state = state.update({ changes: { from: 0, insert: `x${state.lineBreak}` } }).state
    expect(read(state)).toBe(`x${lineSeparatorOf(text)}${text}`)
    state = state.update({ changes: { from: 0, to: 2 } }).state
    expect(read(state)).toBe(text)
  })

  it('picks the separator a text uses', () => {
    expect(lineSeparatorOf('a\r\nb')).toBe('\r\n')
    expect(lineSeparatorOf('a\nb')).toBe('\n')
    expect(lineSeparatorOf('ab')).toBe('\n')
  })
})

describe('widenRange', () => {
  it('is exactly the inserted text after one change, and grows only as far as needed', () => {
    expect(widenRange(null, 5, 2, 3)).toEqual({ from: 5, to: 8 })
    // A later change before the range shifts it; one after it extends it.
    expect(widenRange({ from: 5, to: 8 }, 1, 0, 2)).toEqual({ from: 1, to: 10 })
    expect(widenRange({ from: 5, to: 8 }, 20, 1, 0)).toEqual({ from: 5, to: 20 })
    expect(widenRange({ from: 5, to: 8 }, 6, 1, 1)).toEqual({ from: 5, to: 8 })
  })

  // Whatever lies outside the range must be unchanged since the first text.
  it('covers every change of a sequence', () => {
    let rnd = 17
    const next = (n) => {
      rnd = (rnd * 1103515245 + 12345) % 2147483648
      return rnd % n
    }
    for (let round = 0; round < 200; round++) {
      const first = 'abcdefghijklmnopqrstuvwxyz0123456789'
      let text = first
      let range = null
      for (let i = 0, n = 1 + next(5); i < n; i++) {
        const start = next(text.length + 1)
        const removed = Math.min(text.length - start, next(5))
        const inserted = next(4)
        text = text.slice(0, start) + 'XYZW'.slice(0, inserted) + text.slice(start + removed)
        range = widenRange(range, start, removed, inserted)
      }
      const delta = text.length - first.length
      expect(text.slice(0, range.from)).toBe(first.slice(0, range.from))
      expect(text.slice(range.to)).toBe(first.slice(range.to - delta))
      expect(range.from).toBeLessThanOrEqual(range.to)
    }
  })
})
