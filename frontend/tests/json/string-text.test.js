// The string-backed editor document must behave exactly as CodeMirror's own
// document of the same text, through look-ups, cuts, walks and edits.
import { describe, expect, it } from 'vitest'
import { EditorState, Text } from '@codemirror/state'
import { isStringText, lineStarts, lineStartsBuilder, lineStartsInSlices, stringText } from '@/json/string-text.js'

// A small deterministic generator (the tests must not vary between runs).
function random(seed) {
  let s = seed >>> 0
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0
    return s / 2 ** 32
  }
}

function makeText(lines, seed, { longLines = false } = {}) {
  const rnd = random(seed)
  const words = ['{', '}', '"name": "user-1",', '  "notes": "中文词语 and more",', '', '\r', '[1, 2, 3]', '😀x']
  const out = []
  for (let i = 0; i < lines; i++) {
    let line = words[Math.floor(rnd() * words.length)]
    if (longLines && rnd() < 0.05) line = line.repeat(200)
    out.push(line)
  }
  return out.join('\n')
}

const texts = [
  ['empty', ''],
  ['one line', 'abc'],
  ['only line ends', '\n\n\n'],
  ['ends with a line end', 'a\nb\n'],
  ['exactly 32 lines', makeText(32, 1)],
  ['33 lines', makeText(33, 2)],
  ['1,025 lines', makeText(1025, 3)],
  ['40,000 lines, some long', makeText(40000, 4, { longLines: true })],
  ['lone carriage returns stay characters', 'a\rb\r\nc\n\rd'],
]

function expectSame(doc, ref) {
  expect(doc.length).toBe(ref.length)
  expect(doc.lines).toBe(ref.lines)
  expect(doc.toString()).toBe(ref.toString())
}

describe('lineStarts', () => {
  it.each(texts)('%s: the starts of the lines split at "\\n"', (_, text) => {
    const { starts, count, crlf } = lineStarts(text)
    const lines = text.split('\n')
    expect(count).toBe(lines.length)
    expect(crlf).toBe(text.includes('\r\n'))
    let at = 0
    lines.forEach((line, i) => {
      expect(starts[i]).toBe(at)
      at += line.length + 1
    })
  })

  it('built in many small steps gives the same index as in one', () => {
    const text = makeText(30000, 5)
    const whole = lineStarts(text)
    const builder = lineStartsBuilder(text)
    let steps = 0
    // A deadline already passed: each step does one batch of lines only.
    while (!builder.step(-1)) steps++
    expect(steps).toBeGreaterThan(5)
    expect(Array.from(builder.result.starts)).toEqual(Array.from(whole.starts))
  })

  it('in slices resolves with the index, or with null once aborted', async () => {
    const text = makeText(30000, 6)
    const tasks = []
    const later = (fn) => tasks.push(fn)
    const done = lineStartsInSlices(text, { slice: -1, later })
    while (tasks.length) tasks.shift()()
    expect(Array.from((await done).starts)).toEqual(Array.from(lineStarts(text).starts))

    const signal = { aborted: false }
    const stopped = lineStartsInSlices(text, { slice: -1, later, signal })
    tasks.shift()()
    signal.aborted = true
    while (tasks.length) tasks.shift()()
    expect(await stopped).toBe(null)
  })
})

describe('stringText', () => {
  it.each(texts)('%s: look-ups and cuts as CodeMirror\'s own document', (_, text) => {
    const doc = stringText(text)
    const ref = Text.of(text.split('\n'))
    expectSame(doc, ref)
    for (let n = 1; n <= ref.lines; n += Math.max(1, Math.floor(ref.lines / 97))) {
      expect(doc.line(n)).toEqual(ref.line(n))
    }
    expect(doc.line(ref.lines)).toEqual(ref.line(ref.lines))
    const rnd = random(text.length + 7)
    for (let k = 0; k < 60; k++) {
      const pos = Math.floor(rnd() * (ref.length + 1))
      expect(doc.lineAt(pos)).toEqual(ref.lineAt(pos))
      const to = Math.min(ref.length, pos + Math.floor(rnd() * 500))
      expect(doc.sliceString(pos, to)).toBe(ref.sliceString(pos, to))
      expect(doc.sliceString(pos, to, '\r\n')).toBe(ref.sliceString(pos, to, '\r\n'))
      expect(doc.slice(pos, to).toString()).toBe(ref.slice(pos, to).toString())
      expect([...doc.iterRange(pos, to)]).toEqual([...ref.iterRange(pos, to)])
      expect([...doc.iterRange(to, pos)]).toEqual([...ref.iterRange(to, pos)])
    }
    expect(doc.toJSON()).toEqual(ref.toJSON())
    expect([...doc.iterLines()]).toEqual([...ref.iterLines()])
    expect([...doc.iter(-1)].join('')).toBe([...ref.iter(-1)].join(''))
    expect(doc.eq(ref)).toBe(true)
    expect(ref.eq(doc)).toBe(true)
  })

  it('is a document over the one string until edited', () => {
    const text = makeText(5000, 8)
    const doc = stringText(text)
    expect(isStringText(doc)).toBe(true)
    expect(doc.toString()).toBe(text)
    expect(isStringText(doc.replace(10, 11, Text.of(['x'])))).toBe(false)
  })

  it.each([
    ['typing into a line', 'type'],
    ['inserting and removing line ends', 'lines'],
    ['replacing large ranges', 'large'],
    ['a mix of all three', 'mix'],
  ])('%s: each edit leaves the same document as CodeMirror\'s own', (_, kind) => {
    const text = makeText(20000, kind.length)
    let doc = stringText(text)
    let ref = Text.of(text.split('\n'))
    const rnd = random(kind.length * 31)
    const pieces = { type: ['a', 'b', '中'], lines: ['\n', '', 'x\ny'], large: ['', 'q\n'.repeat(300)], mix: ['z', '\n', '', 'k\n'.repeat(50)] }[kind]
    for (let k = 0; k < 150; k++) {
      const from = Math.floor(rnd() * (ref.length + 1))
      const span = kind === 'large' || (kind === 'mix' && k % 7 === 0) ? Math.floor(rnd() * 20000) : Math.floor(rnd() * 3)
      const to = Math.min(ref.length, from + span)
      const insert = Text.of(pieces[Math.floor(rnd() * pieces.length)].split('\n'))
      doc = doc.replace(from, to, insert)
      ref = ref.replace(from, to, insert)
      expect(doc.length).toBe(ref.length)
      expect(doc.lines).toBe(ref.lines)
      const at = Math.min(ref.length, from + 1)
      expect(doc.lineAt(at)).toEqual(ref.lineAt(at))
      expect(doc.sliceString(Math.max(0, from - 100), from + 100)).toBe(ref.sliceString(Math.max(0, from - 100), from + 100))
    }
    expectSame(doc, ref)
    expect(doc.eq(ref)).toBe(true)
    for (let n = 1; n <= ref.lines; n += 53) expect(doc.line(n)).toEqual(ref.line(n))
  })

  it('takes transactions in an editor state like a document made from lines', () => {
    const text = makeText(3000, 9)
    let state = EditorState.create({ doc: stringText(text), extensions: [EditorState.lineSeparator.of('\n')] })
    let ref = EditorState.create({ doc: text, extensions: [EditorState.lineSeparator.of('\n')] })
    const changes = [
      () => ({ from: 0, insert: '[' }),
      () => ({ from: 500, to: 900, insert: 'x\ny\n' }),
      (length) => ({ from: length - 5, to: length - 1 }),
    ]
    for (const change of changes) {
      state = state.update({ changes: change(state.doc.length) }).state
      ref = ref.update({ changes: change(ref.doc.length) }).state
    }
    expect(state.doc.toString()).toBe(ref.doc.toString())
    expect(state.doc.lines).toBe(ref.doc.lines)
  })
})
