// The source pane shows long links shortened; after a change only the lines
// it touched are looked at again, which must give the same links as looking
// at the whole text.
import { describe, expect, it } from 'vitest'
import { EditorState } from '@codemirror/state'
import { EditorView } from '@codemirror/view'
import { linkRanges, longLinks } from '@/editor/long-links.js'

const LONG = 'https://example.com/a/very/long/path/to/something?x=1'
const text = [
  `# Title with ${LONG}`,
  'short https://a.b/c stays',
  `in a word:x${LONG} is no link`,
  `<a href="/x">y</a> and //cdn.example.org/library/version/file.min.js`,
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk',
  '',
  `[link](${LONG}) and ${LONG}/second`,
].join('\n')

// The shortened links of `state`: [from, to, shown, title].
function shortened(state) {
  const out = []
  for (const set of state.facet(EditorView.decorations)) {
    const deco = typeof set === 'function' ? null : set
    deco?.between(0, state.doc.length, (from, to, value) => {
      out.push([from, to, value.spec.widget.short, value.spec.widget.raw])
    })
  }
  return out
}

const fresh = (doc, options) => EditorState.create({ doc, extensions: longLinks(options) })

describe('long links in the source', () => {
  it('finds the links the library finds', () => {
    expect(linkRanges(`a ${LONG} b`)).toEqual([[2, 2 + LONG.length]])
    expect(linkRanges('x</a> y')).toEqual([])
    expect(linkRanges('word/path')).toEqual([])
    expect(linkRanges('see /docs/readme.md')).toEqual([[4, 19]])
    const state = fresh(text, { maxLength: 30 })
    const found = shortened(state).map(([from, to, shown, raw]) => [state.doc.lineAt(from).number, shown, raw, to - from])
    expect(found).toEqual([
      [1, '...', LONG, LONG.length],
      // After a non-word character a scheme may start anywhere.
      [3, '...', `x${LONG}`, LONG.length + 1],
      [4, '...', '//cdn.example.org/library/version/file.min.js', 45],
      [5, '...', text.split('\n')[4], text.split('\n')[4].length],
      // A link in Markdown's parentheses ends before them.
      [7, '...', LONG, LONG.length],
      [7, '...', `${LONG}/second`, LONG.length + 7],
    ])
  })

  // [what, change spec (in `text`)]
  const edits = [
    ['typing inside a link', () => ({ from: text.indexOf(LONG) + 10, insert: 'zz' })],
    ['breaking a link with a space', () => ({ from: text.indexOf(LONG) + 12, insert: ' ' })],
    ['joining two lines', () => ({ from: text.indexOf('\n'), to: text.indexOf('\n') + 1 })],
    ['pasting lines with links', () => ({ from: 0, insert: `${LONG}\nplain\n${LONG}x\n` })],
    ['deleting a line with links', () => ({ from: text.lastIndexOf('\n'), to: text.length })],
    ['making a short link long', () => ({ from: text.indexOf('https://a.b/c') + 13, insert: '/more/and/more/and/more' })],
    ['several changes at once', () => [{ from: 0, insert: 'x' }, { from: text.length, insert: ` ${LONG}` }]],
    ['replacing everything', () => ({ from: 0, to: text.length, insert: `only ${LONG}` })],
  ]

  it.each(edits)('%s: the same links as looking at the whole new text', (_what, spec) => {
    const options = { maxLength: 30, shortenText: (raw) => raw.slice(0, 8) + '…' }
    const tr = fresh(text, options).update({ changes: spec() })
    expect(shortened(tr.state)).toEqual(shortened(fresh(tr.state.doc.toString(), options)))
  })

  it('shows an expanded link whole until it is collapsed, through edits elsewhere', () => {
    let state = fresh(text, { maxLength: 30 })
    const before = shortened(state)
    const [from, to] = before[0]
    // A mousedown on the shortened link expands it and puts the caret there.
    let spec = null
    const view = { dispatch: (s) => (spec = s), focus() {} }
    let widget = null
    for (const set of state.facet(EditorView.decorations)) set.between(from, to, (_f, _t, v) => (widget = v.spec.widget))
    widget.toDOM(view).dispatchEvent(new MouseEvent('mousedown', { cancelable: true }))
    state = state.update(spec).state
    expect(state.selection.main.head).toBe(from)
    expect(shortened(state)).toEqual(before.slice(1))
    // A change on another line keeps it expanded, moved with the text.
    state = state.update({ changes: { from: 0, insert: 'abc\n' } }).state
    expect(shortened(state)).toEqual(before.slice(1).map(([f, t, ...rest]) => [f + 4, t + 4, ...rest]))
    // Typing inside it keeps it expanded too.
    state = state.update({ changes: { from: from + 4 + 10, insert: 'zz' } }).state
    expect(shortened(state).length).toBe(before.length - 1)
  })
})
