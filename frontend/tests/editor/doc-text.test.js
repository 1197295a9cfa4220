// The editor's whole text joined once per version must be the very text
// CodeMirror's own toString() gives.
import { describe, expect, it } from 'vitest'
import { EditorState, Text } from '@codemirror/state'
import { carryDocText, docText, installDocText } from '@/editor/doc-text.js'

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

  it('carries the string of a text through changes, the same as made anew', () => {
    let state = EditorState.create({ doc: many })
    docText(state.doc)
    const changes = [
      { from: 0, insert: 'x' },
      { from: 100, to: 5000 },
      { from: 3, insert: '\r\n二\n' },
      [{ from: 0, to: 2 }, { from: 50, insert: '😀' }],
    ]
    for (const change of changes) {
      const tr = state.update({ changes: change })
      carryDocText(state.doc, tr.state.doc, tr.changes)
      state = tr.state
      expect(docText(state.doc)).toBe(original.call(state.doc))
    }
    // Without the string of the text before, nothing is made ahead.
    const loose = Text.of(['a', 'b'])
    const next = loose.replace(0, 1, Text.of(['c']))
    carryDocText(loose, next, EditorState.create({ doc: loose }).update({ changes: { from: 0, to: 1, insert: 'c' } }).changes)
    expect(docText(next)).toBe('c\nb')
  })
})
