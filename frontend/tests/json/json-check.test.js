// The check of JSON text without a parse, against JSON.parse itself: the
// same verdict on every text, the value's end, its row count (countRows of
// the parse), and "not known yet" rather than "not JSON" for every text cut
// short of a valid one.
import { describe, expect, it } from 'vitest'
import { checked, checkValue, ENDED, FAILED } from '@/json/json-check.js'
import { countRows } from '@/json/lazy-json.js'

function parses(text) {
  try {
    JSON.parse(text)
    return true
  } catch {
    return false
  }
}

// Whether the whole of `text` is one JSON value by the check (a line feed
// after it ends a number or literal that runs to the text's end).
function checks(text) {
  const padded = text + '\n'
  const end = checkValue(padded, 0)
  return end >= 0 && padded.slice(end).trim() === ''
}

const valid = [
  ['a number', '0'],
  ['negative numbers, fractions and exponents', '[-0, -12.5, 1e5, 1E+5, 2.5e-3, 0.0, 10, 123456789012345678901234567890]'],
  ['literals', '[true, false, null]'],
  ['white space of every kind around everything', ' \t\r\n[ \t\r\n1 \n, \r\n{ "a" \t: \n2 } ]\r\n '],
  ['strings with every escape', '["\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u0041 \\uD83D\\uDE00 \\u00e9"]'],
  ['a lone surrogate, escaped and as it is', '["\\ud800", "\ud800x", "\udfff"]'],
  ['non-ASCII text and a DEL character', '{"数据": "编辑 文件 é \u007f \u00a0"}'],
  ['empty containers', '[[], {}, [[]], {"a": {}}, [ ], { }]'],
  ['deep nesting', '['.repeat(300) + ']'.repeat(300)],
  ['an object of objects with arrays', '{"x": {"y": {"z": [1, {"w": 2}]}}, "v": [], "u": [[1, 2], [3]]}'],
  ['brackets, commas and quotes inside strings', '["a]b", "c\\"}", {"x": "[{,"}, "\\\\", "q\\\\\\"]"]'],
  ['the same key in different objects', '[{"a": 1}, {"a": [2]}, {"b": {"a": 3}, "a": 4}]'],
  ['a record', JSON.stringify({ id: 7, name: 'user-7', tags: ['a', 'b'], address: { city: '北京', zip: null }, ok: true }, null, 2)],
]

const invalid = [
  ['nothing', ''],
  ['white space only', '  \n'],
  ['a leading zero', '01'],
  ['a leading plus', '+1'],
  ['a bare minus', '-'],
  ['a minus before a letter', '-a'],
  ['a point without digits after', '1.'],
  ['a point without digits before', '.5'],
  ['an exponent without digits', '1e'],
  ['an exponent sign without digits', '1e+'],
  ['hexadecimal', '0x10'],
  ['Infinity and NaN', '[Infinity, NaN]'],
  ['a literal cut short', '[tru]'],
  ['a literal in capitals', 'True'],
  ['a literal with more letters', 'nullx'],
  ['single quotes', "['a']"],
  ['an unclosed string', '"abc'],
  ['a bad escape', '"\\x"'],
  ['a short unicode escape', '"\\u12"'],
  ['a unicode escape with a bad digit', '"\\u12G4"'],
  ['a tab in a string', '"a\tb"'],
  ['a line feed in a string', '"a\nb"'],
  ['a NUL in a string', '"a\u0000b"'],
  ['a trailing comma in an array', '[1, 2,]'],
  ['a trailing comma in an object', '{"a": 1,}'],
  ['an empty member', '[1,,2]'],
  ['a leading comma', '[,1]'],
  ['two values', '[1 2]'],
  ['two values at the top', '1 2'],
  ['a key without a colon', '{"a" 1}'],
  ['a key that is not a string', '{a: 1}'],
  ['a number as a key', '{1: 1}'],
  ['a missing value', '{"a": }'],
  ['a colon in an array', '[1: 2]'],
  ['a comma instead of a colon', '{"a", 1}'],
  ['mismatched brackets', '[{"a": 1]}'],
  ['an unclosed array', '[1, [2]'],
  ['an unclosed object', '{"a": {"b": 1}'],
  ['a closing bracket too many', '[1]]'],
  ['a non-breaking space as white space', '[1,\u00a02]'],
  ['a byte-order mark before the value', '\ufeff[1]'],
  ['a comment', '[1 /* no */]'],
]

describe('checkValue', () => {
  it.each([...valid, ...invalid])('%s: the verdict of JSON.parse', (_, text) => {
    expect(checks(text)).toBe(parses(text))
  })

  it.each(valid)('%s: the end of the value and its rows as counted from the parse', (_, text) => {
    const after = ' , 1]'
    const end = checkValue(text + after, 0)
    expect(end).toBe(text.trimEnd().length)
    expect(checked.exact).toBe(true)
    expect(checked.rows).toBe(countRows(JSON.parse(text)))
  })

  it.each(valid)('%s: every beginning cut short is not known yet, never wrong', (_, text) => {
    const value = text.trimEnd()
    for (let cut = 0; cut < value.length; cut++) {
      const head = value.slice(0, cut)
      // A number or literal may be whole at the cut (more digits could follow).
      const end = checkValue(head, 0)
      if (end >= 0) expect(end).toBe(head.length)
      else expect(end, `cut at ${cut}`).toBe(ENDED)
    }
  })

  it('reports objects that may repeat a key as not exact', () => {
    const cases = [
      // [text, exact]
      ['{"a": 1, "a": [2, 3]}', false],
      ['[{"x": {"k": 1, "j": 2, "k": {}}}]', false],
      // The same key in an escaped spelling is the same key.
      ['{"a": 1, "\\u0061": [2]}', false],
      ['{"a": 1, "b": {"a": 2}, "c": [{"a": 3}]}', true],
      ['[{"a": 1}, {"a": 2}]', true],
      [JSON.stringify(Object.fromEntries(Array.from({ length: 300 }, (_, i) => [`k${i}`, i]))), false],
      [JSON.stringify(Object.fromEntries(Array.from({ length: 200 }, (_, i) => [`k${i}`, i]))), true],
    ]
    for (const [text, exact] of cases) {
      expect(checkValue(text, 0), text).toBe(text.length)
      expect(checked.exact, text.slice(0, 40)).toBe(exact)
      if (exact) expect(checked.rows).toBe(countRows(JSON.parse(text)))
    }
  })

  it('starts at the given place and skips white space before the value', () => {
    const text = 'xx  \n {"a": [1]} tail'
    expect(checkValue(text, 2)).toBe(text.indexOf(' tail'))
    expect(checked.rows).toBe(5)
    expect(checkValue(text, 0)).toBe(FAILED)
  })

  it('gives the verdict of JSON.parse on random damage to a valid text', () => {
    let seed = 5
    const next = (n) => {
      seed = (seed * 1103515245 + 12345) % 2147483648
      return seed % n
    }
    const base = JSON.stringify(
      [{ id: 1, s: 'a"b\\c', n: -1.5e3, t: [true, false, null], o: { 数: '据', e: {} } }, [], '\u00e9'],
      null,
      1,
    )
    const pieces = ['"', '\\', '{', '}', '[', ']', ',', ':', ' ', '0', '-', '.', 'e', '+', 'u', 'x', 't', 'n', '\n', '\t', '']
    let different = 0
    for (let k = 0; k < 3000; k++) {
      const at = next(base.length)
      const text = base.slice(0, at) + pieces[next(pieces.length)] + base.slice(at + next(3))
      const ok = parses(text)
      if (!ok) different++
      expect(checks(text), JSON.stringify(text)).toBe(ok)
      if (ok) {
        checkValue(text, 0)
        if (checked.exact) expect(checked.rows).toBe(countRows(JSON.parse(text)))
      }
    }
    // The damage made both kinds of text.
    expect(different).toBeGreaterThan(500)
    expect(different).toBeLessThan(2900)
  })
})
