// Typing in a large Markdown text sends the worker the edits of each editor
// transaction instead of the whole text: the edits must give the worker the
// editor's text exactly, and the page must never send an older whole text
// over edits the worker already holds.
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { EditorState } from '@codemirror/state'
import { applyEdits, coveringChange, editsOf } from '@/editor/text-edits.js'
import { ChunkRenderer, createMarkdown } from '@/editor/markdown-render.js'
import { applyChunkDelta, joinChunks } from '@/editor/chunk-delta.js'
import { WORKER_FROM } from '@/editor/worker-preview.js'
import { prefixEnd } from '@/editor/prefix-first.js'

vi.setConfig({ testTimeout: 60000 })

const posts = []
vi.mock('@/editor/markdown-worker.js?worker', () => ({
  default: class {
    postMessage(message) {
      posts.push(message)
    }
    terminate() {}
  },
}))

const line = (i) => `## 标题 ${i}\n\nText 😀 with **bold** and \`code\` ${i}.\n\n`
const large = (n = 3000) => Array.from({ length: n }, (_, i) => line(i)).join('')

// [what, text before, CodeMirror change spec]
const cases = [
  ['insert at the start', 'abc\ndef', { from: 0, insert: 'X' }],
  ['insert at the end', 'abc\ndef', { from: 7, insert: '\nlast' }],
  ['delete at the end', 'abc\ndef', { from: 5, to: 7 }],
  ['replace in the middle', 'abc\ndef', { from: 2, to: 5, insert: 'ZZ' }],
  ['CJK and a surrogate pair', '中文😀字\n二行', { from: 2, to: 4, insert: '漢😀' }],
  ['a CRLF typed or pasted becomes a line feed', 'a\nb', { from: 1, insert: 'x\r\ny\rz' }],
  ['several ranges at once', 'one two three four', [
    { from: 0, to: 3, insert: '1' },
    { from: 8, to: 13, insert: '3333' },
    { from: 18, insert: '!' },
  ]],
  ['everything replaced', 'old\ntext', { from: 0, to: 8, insert: 'new' }],
  ['everything deleted', 'old\ntext', { from: 0, to: 8 }],
  ['into an empty text', '', { from: 0, insert: '# 新\n' }],
]

describe('edits of an editor transaction', () => {
  it.each(cases)('%s: applied to the text before, they give the editor\'s text', (_what, before, spec) => {
    const tr = EditorState.create({ doc: before }).update({ changes: spec })
    const edits = editsOf(tr.changes)
    const after = tr.newDoc.toString()
    expect(applyEdits(before, edits)).toBe(after)
    // One covering range says where the text may differ, as the document takes it.
    const c = coveringChange(edits)
    expect(before.slice(0, c.from) + after.slice(c.from, c.from + c.inserted) + before.slice(c.to)).toBe(after)
  })

  it('refuses edits that do not fit the text', () => {
    for (const edits of [
      [{ from: 5, to: 9, insert: '' }],
      [{ from: 2, to: 3, insert: 'a' }, { from: 1, to: 2, insert: 'b' }],
      [{ from: 3, to: 2, insert: '' }],
    ]) {
      expect(() => applyEdits('abcdef', edits), JSON.stringify(edits)).toThrow(RangeError)
    }
    expect(coveringChange([])).toBeNull()
  })
})

describe('the Markdown worker fed with edits', () => {
  const options = { editorId: 'md-edits', copyTips: 'copy', copyIcon: '', collapseTips: '' }
  const out = []
  beforeAll(async () => {
    self.postMessage = (message) => out.push(message)
    await import('@/editor/markdown-worker.js')
    self.onmessage({ data: { type: 'options', options: { ...options, noHighlight: true, noKatex: true } } })
  })

  // Sends `message`; resolves with the page's chunk list once its complete
  // answer came.
  let page = []
  const firstOf = {} // request id → the first answer to it
  const completeOf = {} // request id → its complete answer
  async function answer(message) {
    self.onmessage({ data: message })
    for (let i = 0; i < 6000; i++) {
      for (const m of out.splice(0)) {
        if (m.type === 'lost') return m
        firstOf[m.id] ??= m
        if (m.complete) completeOf[m.id] = m
        page = applyChunkDelta(page, m)
        if (m.complete && m.id === message.id) return page
      }
      await new Promise((r) => setTimeout(r, 5))
    }
    throw new Error('the worker never answered')
  }

  it('renders the same document as the whole text would, through a series of edits', async () => {
    let state = EditorState.create({ doc: large() })
    await answer({ type: 'render', id: 1, src: state.doc.toString(), partial: false })
    const specs = cases.filter(([, before]) => before.length > 0).map(([, , spec]) => spec)
    let id = 1
    for (const spec of specs) {
      // The same spec lands far down the document and near its start.
      for (const at of [state.doc.length - 20, 3]) {
        const shift = (s) => ({ ...s, from: s.from + at, to: s.to === undefined ? undefined : s.to + at })
        const tr = state.update({ changes: Array.isArray(spec) ? spec.map(shift) : shift(spec) })
        state = tr.state
        await answer({ type: 'edit', id: ++id, edits: editsOf(tr.changes), partial: false })
      }
    }
    const whole = await new ChunkRenderer(createMarkdown({ ...options, noHighlight: true, noKatex: true }, {})).render(
      state.doc.toString(),
    )
    expect(joinChunks(page)).toBe(whole.html)
  })

  it('sends the beginning of a document first when asked, then the whole', async () => {
    const text = large()
    // The page's list changes in place: what it was is kept apart.
    const before = page.map((b) => ({ ...b }))
    const final = await answer({ type: 'render', id: 50, src: text, partial: true, head: 4096 })
    const md = createMarkdown({ ...options, noHighlight: true, noKatex: true }, {})
    const whole = await new ChunkRenderer(md).render(text)
    expect(joinChunks(final)).toBe(whole.html)
    expect(firstOf[50]).toBeDefined()
    const firstPage = applyChunkDelta(before, firstOf[50])
    const cut = prefixEnd(text, 4096)
    expect(cut).toBeLessThan(text.length / 10)
    expect(joinChunks(firstPage)).toBe((await new ChunkRenderer(md).render(text.slice(0, cut))).html)
  })

  it('sends the headings with a complete result only when they changed', async () => {
    const doc = (title) => `# ${title}\n\nintro\n\n` + large(40)
    const headsOf = async (text) =>
      (await new ChunkRenderer(createMarkdown({ ...options, noHighlight: true, noKatex: true }, {})).render(text)).heads
    let state = EditorState.create({ doc: doc('First') })
    await answer({ type: 'render', id: 60, src: state.doc.toString(), partial: false })
    let heads = completeOf[60].heads
    expect(heads).toEqual(await headsOf(state.doc.toString()))
    // [what, change, whether the headings change]
    const steps = [
      ['a paragraph edited', (d) => ({ from: d.line(3).to, insert: ' more' }), false],
      ['the title typed into', (d) => ({ from: d.line(1).to, insert: 'z' }), true],
      ['a line added above every heading', () => ({ from: 0, insert: 'top line\n\n' }), true],
      ['a word deleted in a paragraph', (d) => ({ from: d.line(5).to - 4, to: d.line(5).to }), false],
      ['a heading deleted', (d) => ({ from: d.line(7).from, to: d.line(9).from }), true],
    ]
    let id = 60
    for (const [what, change, changed] of steps) {
      const tr = state.update({ changes: change(state.doc) })
      state = tr.state
      await answer({ type: 'edit', id: ++id, edits: editsOf(tr.changes), partial: false })
      const sentHeads = completeOf[id].heads
      expect(sentHeads === null, what).toBe(!changed)
      heads = sentHeads ?? heads
      expect(heads, what).toEqual(await headsOf(state.doc.toString()))
    }
  })

  it('answers edits that do not fit its text with "lost", and takes a whole text again', async () => {
    const lost = await answer({ type: 'edit', id: 100, edits: [{ from: 1e9, to: 1e9 + 1, insert: 'x' }], partial: false })
    expect(lost).toEqual({ type: 'lost', id: 100 })
    // No text is held after that: even an edit that would fit is refused.
    const again = await answer({ type: 'edit', id: 101, edits: [{ from: 0, to: 0, insert: 'x' }], partial: false })
    expect(again.type).toBe('lost')
    const pageAfter = await answer({ type: 'render', id: 102, src: '# Again\n', partial: false })
    expect(joinChunks(pageAfter)).toContain('Again')
  })
})

describe('the page side of change requests', () => {
  let wp
  const editorId = 'md-requests'
  beforeAll(async () => {
    wp = await import('@/editor/worker-preview.js')
  })
  afterEach(() => {
    wp.releaseEditor(editorId)
    posts.length = 0
  })

  // An editor whose markdown-it renders a code block as the editor library does.
  function editorWith(current) {
    const md = { render: () => '<span class="md-editor-copy-button" data-tips="copy">c</span>\n' }
    wp.workerPreviewPlugin(md, { editorId })
    wp.setTextSource(editorId, current)
    return md
  }
  const kinds = () => posts.filter((m) => m.type !== 'options').map((m) => m.type)

  it('sends edits only while the worker holds the text they apply to', () => {
    const text = large()
    editorWith(() => text)
    expect(wp.requestChanges(editorId, [{ from: 0, to: 0, insert: 'x' }], text.length + 1)).toBe(false)
    expect(kinds()).toEqual([])
    expect(wp.requestRender(editorId, text)).toBe(true)
    const next = 'x' + text
    expect(wp.requestChanges(editorId, [{ from: 0, to: 0, insert: 'x' }], next.length)).toBe(true)
    expect(kinds()).toEqual(['render', 'edit'])
    // The view names the text once it has it: asking for it sends nothing.
    wp.noteText(editorId, next)
    wp.requestRender(editorId, next)
    expect(kinds()).toEqual(['render', 'edit'])
    // A text that became small is the editor's own again; edits stop.
    expect(wp.requestChanges(editorId, [{ from: 0, to: next.length, insert: 'small' }], 5)).toBe(false)
    expect(wp.requestChanges(editorId, [{ from: 0, to: 0, insert: 'y' }], WORKER_FROM + 10)).toBe(false)
    expect(kinds()).toEqual(['render', 'edit'])
  })

  it("never sends the editor's older text over edits the worker holds", () => {
    const text = large()
    let current = text
    const md = editorWith(() => current)
    md.render(text, {})
    current = text + 'typed'
    wp.requestChanges(editorId, [{ from: text.length, to: text.length, insert: 'typed' }], current.length)
    // The editor library renders its model, which still is the text before.
    md.render(text, {})
    expect(kinds()).toEqual(['render', 'edit'])
    expect(posts.find((m) => m.type === 'render').src).toBe(text)
  })

  it('asks for results as they come until the whole document was rendered once', () => {
    const text = large(30000)
    editorWith(() => text)
    wp.requestRender(editorId, text)
    const state = wp.activeState(editorId)
    const edit = (at) => wp.requestChanges(editorId, [{ from: at, to: at, insert: 'x' }], text.length + 1)
    const answer = (complete) =>
      state.worker.onmessage({ data: { type: 'result', id: state.gen, heads: [], complete, start: 0, end: 0, middle: [], lineDelta: 0 } })
    edit(0)
    answer(false)
    edit(1)
    answer(true)
    edit(2)
    expect(posts.filter((m) => m.type !== 'options').map((m) => [m.type, m.partial, m.head ?? null])).toEqual([
      // A text this large is first shown from its beginning.
      ['render', true, 32 * 1024],
      ['edit', true, null],
      ['edit', true, null],
      ['edit', false, null],
    ])
  })

  it('sends the whole text as the editor has it now when the worker lost its text', () => {
    const text = large()
    let current = text
    editorWith(() => current)
    wp.requestRender(editorId, text)
    current = text + '!'
    wp.requestChanges(editorId, [{ from: text.length, to: text.length, insert: '!' }], current.length)
    const worker = wp.activeState(editorId).worker
    worker.onmessage({ data: { type: 'lost', id: wp.activeState(editorId).gen } })
    expect(kinds()).toEqual(['render', 'edit', 'render'])
    expect(posts.at(-1).src).toBe(current)
    // In step again: the next edit travels as an edit.
    expect(wp.requestChanges(editorId, [{ from: 0, to: 0, insert: '#' }], current.length + 1)).toBe(true)
  })
})
