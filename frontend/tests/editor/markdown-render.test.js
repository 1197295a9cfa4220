import { afterAll, describe, expect, it, vi } from 'vitest'
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { mount } from '@vue/test-utils'
import { MdPreview } from 'md-editor-v3'
import hljs from 'highlight.js/lib/common'
import katex from 'katex'
import { prepareMdEditor } from '@/editor/md-editor-setup.js'
import {
  ChunkRenderer,
  createMarkdown,
  probeCodeHead,
  renderWhole,
  shiftLines,
  splitChunks,
} from '@/editor/markdown-render.js'
import { applyChunkDelta, diffChunks, joinChunks } from '@/editor/chunk-delta.js'

// Mounting the editor library and rendering with highlight.js and KaTeX take
// seconds on a loaded machine.
vi.setConfig({ testTimeout: 60000 })

const sample = readFileSync(path.join(__dirname, '../../../tests/fixtures/markdown/preview-sample.md'), 'utf8')

// The library's preview leaves debounced work (its image zoom set-up) that
// runs after the preview is unmounted and needs the DOM: let it run before
// the file's environment is torn down.
afterAll(() => new Promise((resolve) => setTimeout(resolve, 1000)))

// The HTML the editor library itself renders for `text` (its preview, with
// this page's settings).
async function editorHtml(text, editorId = 'md-test') {
  await prepareMdEditor()
  let html = null
  const wrapper = mount(MdPreview, {
    props: { modelValue: text, id: editorId, onHtmlChanged: (h) => (html = h) },
    attachTo: document.body,
  })
  await new Promise((r) => setTimeout(r, 0))
  wrapper.unmount()
  return html
}

async function pageOptions(editorId) {
  const head = probeCodeHead(await editorHtml('```js\nx\n```\n', editorId))
  expect(head).not.toBeNull()
  return { editorId, ...head }
}

describe('createMarkdown', () => {
  it('renders the sample exactly as the editor does', async () => {
    const options = await pageOptions('md-test')
    const md = createMarkdown(options, { hljs, katex })
    const expected = await editorHtml(sample)
    expect(expected).toContain('md-editor-admonition')
    expect(renderWhole(md, sample).html).toBe(expected)
    // The chunked rendering too (its reference is defined in the last chunk).
    const chunked = await new ChunkRenderer(md).render(sample)
    expect(chunked.html).toBe(expected)
    expect(chunked.heads.map((h) => h.text)).toContain('Setext heading')
  })

  it('lists headings with their level and line', async () => {
    const md = createMarkdown(await pageOptions('md-test'), { hljs, katex })
    const { heads } = renderWhole(md, '# A\n\ntext\n\n## B `c`\n')
    expect(heads).toEqual([
      { text: 'A', level: 1, line: 0 },
      { text: 'B c', level: 2, line: 4 },
    ])
  })
})

// The sample without its reference definition, so that it splits.
const splittable = sample.replace(/\[ref\][^\n]*/g, '').replace(/\[reference link\]/, 'reference link')

describe('splitChunks', () => {
  it('keeps the text and splits only between top-level blocks', () => {
    const chunks = splitChunks(splittable)
    expect(chunks.map((c) => c.text).join('')).toBe(splittable)
    expect(chunks.length).toBeGreaterThan(20)
    const lines = splittable.split('\n')
    for (const c of chunks) expect(lines.slice(c.line).join('\n').startsWith(c.text)).toBe(true)
  })

  it.each([
    ['a fenced block with empty lines', '```\na\n\nb\n```\n\nafter\n', 2],
    ['a loose list', '- a\n\n- b\n\nafter\n', 2],
    ['a math block', '$$\na\n\nb\n$$\n\nafter\n', 2],
    ['an admonition', '!!! note\na\n\nb\n!!!\n\nafter\n', 2],
    ['a raw <pre> block', '<pre>\na\n\nb\n</pre>\n\nafter\n', 2],
    ['an HTML comment', '<!--\na\n\nb\n-->\n\nafter\n', 2],
    ['plain paragraphs', 'a\n\nb\n\nc\n', 3],
    ['a reference definition', 'a [x]\n\n[x]: /u\n\nc\n', 3],
    ['code tabs (named by their place in the whole document)', '```js [id:a]\nx\n```\n\nb\n', 1],
  ])('%s', (_, src, count) => {
    expect(splitChunks(src).length).toBe(count)
  })
})

describe('ChunkRenderer', () => {
  const big = Array.from({ length: 6 }, (_, i) => splittable.replace(/Sample/, `Sample ${i}`)).join('\n')

  it('renders a document in chunks exactly as whole', async () => {
    const md = createMarkdown(await pageOptions('md-test'), { hljs, katex })
    const result = await new ChunkRenderer(md).render(big)
    expect(result.html).toBe(renderWhole(md, big).html)
    expect(result.heads).toEqual(renderWhole(md, big).heads.map(({ text, level, line }) => ({ text, level, line })))
  })

  it('after an edit renders only the changed chunk and keeps the others', async () => {
    const md = createMarkdown(await pageOptions('md-test'), { hljs, katex })
    const renderer = new ChunkRenderer(md)
    const before = await renderer.render(big)
    // A new line in the middle: one chunk changes, those after it move down.
    const at = big.indexOf('Term after list.', big.length / 2)
    const edited = big.slice(0, at) + 'Term\nafter list, edited.' + big.slice(at + 'Term after list.'.length)
    let rendered = 0
    const after = await renderer.render(edited, () => ++rendered)
    expect(rendered).toBe(1)
    expect(after.html).toBe(renderWhole(md, edited).html)
    const oldIds = new Set(before.blocks.map((b) => b.id))
    expect(after.blocks.filter((b) => !oldIds.has(b.id)).length).toBe(1)
    // Blocks after the edit keep their number but carry the new line numbers.
    const last = after.blocks.at(-1)
    expect(last.id).toBe(before.blocks.at(-1).id)
    expect(last.line).toBe(before.blocks.at(-1).line + 1)
  })

  it('resolves references defined in other chunks, the first definition winning', async () => {
    const md = createMarkdown(await pageOptions('md-test'), { hljs, katex })
    const renderer = new ChunkRenderer(md)
    const src = 'see [a] and [b]\n\n[a]: /first\n\npara\n\n[a]: /second\n[b]: /bee\n'
    expect((await renderer.render(src)).html).toBe(renderWhole(md, src).html)
    expect(renderWhole(md, src).html).toContain('href="/first"')
    // Changing a definition renders the chunks that use it again.
    const changed = src.replace('/bee', '/b2')
    expect((await renderer.render(changed)).html).toBe(renderWhole(md, changed).html)
  })

  // Each kind of chunk after a few lines of text, then moved down by an
  // edit above it: its HTML (of its chunks, when it splits) is what its text
  // rendered alone gives, with every line number moved to its place, and the
  // whole is the whole rendering.
  it.each([
    ['a heading and a paragraph', '## Title *em*\n\nwords $x^2$ and `code`\n'],
    ['a code block', '```python\ndef f(a):\n    return a\n```\n'],
    ['a code block of an unknown language', '```nosuchlang\nx = 1\n```\n'],
    ['a table', '| a | b |\n|---|---|\n| 1 | 2 |\n'],
    ['a list with a task', 'Tasks:\n\n- [ ] task\n- item\n  - nested\n'],
    ['a display formula', '$$\n\\sum_i i\n$$\n'],
    ['a diagram (reads its own lines)', '```mermaid\ngraph TD;\n  A-->B;\n```\n'],
    ['a diagram not closed yet', '```mermaid\ngraph TD;\n  A-->B;\n'],
    ['a chart', '```echarts\n{ "series": [] }\n```\n'],
    ['an admonition', '!!! note Title\nbody\n!!!\n'],
    ['a quote', '> quoted\n> more\n'],
    // Text that looks like a line number is moved with the chunk's own, as
    // every move of a chunk does (so this one differs from the whole).
    ['raw HTML whose text looks like a line number', '<pre>\n x data-line="3"\n</pre>\n', false],
  ])('%s', async (_, chunk, asWhole = true) => {
    const md = createMarkdown(await pageOptions('md-test'), { hljs, katex })
    const renderer = new ChunkRenderer(md)
    const before = 'intro\n\n' + 'line one\nline two\n\n'.repeat(3)
    for (const src of [before + chunk, 'moved\ndown\n\n' + before + chunk]) {
      const { blocks, html } = await renderer.render(src)
      const at = src.split('\n').length - chunk.split('\n').length
      const own = blocks.filter((b) => b.line >= at)
      expect(own.length).toBeGreaterThan(0)
      const alone = md.render(chunk, { srcLines: chunk.split('\n'), heads: [] })
      expect(own.map((b) => b.html).join('')).toBe(shiftLines(alone, at))
      if (asWhole) expect(html).toBe(renderWhole(md, src).html)
    }
  })

  it('stops when the step says so and reuses what it rendered', async () => {
    const md = createMarkdown(await pageOptions('md-test'), { hljs, katex })
    const renderer = new ChunkRenderer(md)
    let steps = 0
    expect(await renderer.render(big, () => ++steps < 5)).toBeNull()
    let again = 0
    const result = await renderer.render(big, () => ++again)
    expect(again).toBe(new Set(splitChunks(big).map((c) => c.text)).size - 5)
    expect(result.html).toBe(renderWhole(md, big).html)
  })
})

describe('chunk deltas between the worker and the page', () => {
  const big = Array.from({ length: 6 }, (_, i) => splittable.replace(/Sample/, `Sample ${i}`)).join('\n')

  it('keeps the chunk list of the page equal to the whole rendering through edits that move lines', async () => {
    const md = createMarkdown(await pageOptions('md-test'), { hljs, katex })
    const renderer = new ChunkRenderer(md)
    const at = (text, needle) => text.indexOf(needle, text.length / 2)
    // Each edit: [what, text before -> text after].
    const edits = [
      ['a line added in the middle', (t) => t.slice(0, at(t, 'Term after list.')) + 'Term\nand\n' + t.slice(at(t, 'Term after list.'))],
      ['lines removed at the start', (t) => t.slice(t.indexOf('\n\n') + 2)],
      ['a chunk added at the end', (t) => t + '\n\n## Tail\n\nlast words\n'],
      ['nothing changed', (t) => t],
      ['everything replaced', () => '# Other\n\none\n\ntwo\n'],
    ]
    let sent = []
    let page = []
    let text = big
    for (const [what, edit] of [['first rendering', (t) => t], ...edits]) {
      text = edit(text)
      const { blocks } = await renderer.render(text)
      page = applyChunkDelta(page, diffChunks(sent, blocks))
      sent = blocks
      expect(joinChunks(page), what).toBe(renderWhole(md, text).html)
      expect(page.map((b) => b.id), what).toEqual(blocks.map((b) => b.id))
      // A join leaves every chunk's HTML numbered for its line, and the next
      // join (of the same list or of the list after the next edit) agrees.
      expect(page.every((b) => b.htmlLine === b.line), what).toBe(true)
      expect(joinChunks(page), what).toBe(renderWhole(md, text).html)
    }
  })

  it('applies each change to the same list, keeping the chunk objects of the unchanged parts', async () => {
    const md = createMarkdown(await pageOptions('md-test'), { hljs, katex })
    const renderer = new ChunkRenderer(md)
    const mid = (t) => t.indexOf('\n\n', t.length / 2) + 2
    // Each edit: [what, text before -> text after].
    const edits = [
      ['a word typed', (t) => t.slice(0, mid(t)) + 'word ' + t.slice(mid(t))],
      ['a line break typed', (t) => t.slice(0, mid(t)) + 'a\nb ' + t.slice(mid(t))],
      ['a deletion across chunk boundaries', (t) => t.slice(0, mid(t) - 40) + t.slice(mid(t) + 300)],
      ['many blocks pasted', (t) => t.slice(0, mid(t)) + '# Pasted\n\n' + 'para\n\n- item\n\n'.repeat(40) + t.slice(mid(t))],
      ['blocks added at the start', (t) => '## Top\n\nnew\n\n' + t],
      ['nothing changed', (t) => t],
    ]
    let sent = []
    const page = []
    let text = big
    const history = [text]
    const step = async (what, next) => {
      text = next
      const { blocks } = await renderer.render(text)
      const delta = diffChunks(sent, blocks)
      const kept = [...page.slice(0, delta.start), ...page.slice(page.length - delta.end)]
      expect(applyChunkDelta(page, delta), what).toBe(page)
      sent = blocks
      expect(page.map((b) => [b.id, b.line]), what).toEqual(blocks.map((b) => [b.id, b.line]))
      // The chunks before and after the change are the objects that were there.
      expect([...page.slice(0, delta.start), ...page.slice(page.length - delta.end)], what).toEqual(kept)
      kept.forEach((b, i) => expect(b === (i < delta.start ? page[i] : page[page.length - kept.length + i]), what).toBe(true))
      expect(joinChunks(page), what).toBe(renderWhole(md, text).html)
    }
    await step('first rendering', text)
    for (const [what, edit] of edits) {
      await step(what, edit(text))
      history.push(text)
    }
    // Undone one by one, back to the first text.
    for (let i = history.length - 2; i >= 0; i--) await step(`undo to ${i}`, history[i])
    expect(() => applyChunkDelta(page, { start: page.length, end: 1, middle: [], lineDelta: 0 })).toThrow(RangeError)
  })

  it('sends only the chunks that changed', async () => {
    const md = createMarkdown(await pageOptions('md-test'), { hljs, katex })
    const renderer = new ChunkRenderer(md)
    const first = (await renderer.render(big)).blocks
    const edited = big.replace('Sample 3', 'Sample three')
    const delta = diffChunks(first, (await renderer.render(edited)).blocks)
    expect(delta.middle.length).toBe(1)
    expect(delta.start + delta.end + 1).toBe(first.length)
    expect(delta.lineDelta).toBe(0)
  })
})

describe('shiftLines', () => {
  it('moves line numbers of tags only', () => {
    expect(shiftLines('<p data-line="3">data-line=&quot;3&quot;</p>', 10)).toBe('<p data-line="13">data-line=&quot;3&quot;</p>')
  })
})
