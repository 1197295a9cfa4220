// The editor's whole text, made once per node of CodeMirror's text tree, must
// be the very text CodeMirror's own toString() gives.
import { describe, expect, it, vi } from 'vitest'
import { EditorState, Text } from '@codemirror/state'
import { docText, installDocText } from '@/editor/doc-text.js'

const many = Array.from({ length: 5000 }, (_, i) => (i % 7 === 0 ? '' : `行 ${i} 😀 text`)).join('\n')
const docs = [
  ['empty', ''],
  ['one line', 'abc'],
  ['only line breaks', '\n\n\n'],
  ['ending in a line break', 'a\nb\n'],
  ['CJK and surrogate pairs over many leaves', many],
]

describe('the whole text of a document', () => {
  const original = Text.prototype.toString
  it.each(docs)('%s: the same as CodeMirror gives', (_what, text) => {
    const doc = Text.of(text.split('\n'))
    expect(docText(doc)).toBe(original.call(doc))
    expect(docText(doc)).toBe(text)
  })

  it('follows every version of an edited document', () => {
    installDocText()
    let state = EditorState.create({ doc: many })
    for (const change of [{ from: 0, insert: 'x' }, { from: 100, to: 5000 }, { from: 3, insert: '\n\n二\n' }]) {
      const first = state.doc.toString()
      state = state.update({ changes: change }).state
      expect(state.doc.toString()).toBe(original.call(state.doc))
      expect(state.doc.toString()).not.toBe(first)
    }
    expect(String(state.doc)).toBe(original.call(state.doc))
  })

  it('makes the string of every version of a text from its unchanged parts, the same as made anew', () => {
    installDocText()
    const leafJoin = vi.spyOn(Object.getPrototypeOf(Text.of(['a'])), 'sliceString')
    let state = EditorState.create({ doc: many })
    docText(state.doc)
    const leaves = leafJoin.mock.calls.length
    expect(leaves).toBeGreaterThan(20) // the fixture spans many leaves
    const changes = [
      { from: 0, insert: 'x' },
      { from: 100, to: 5000 },
      { from: 3, insert: '\r\n二\n' },
      [{ from: 0, to: 2 }, { from: 50, insert: '😀' }],
      { from: 50000, insert: 'end' },
    ]
    for (const change of changes) {
      state = state.update({ changes: change }).state
      leafJoin.mockClear()
      const text = docText(state.doc)
      // Only the leaves the change made were joined again.
      expect(leafJoin.mock.calls.length).toBeLessThanOrEqual(3)
      expect(text).toBe(original.call(state.doc))
    }
    leafJoin.mockRestore()
  })
})
