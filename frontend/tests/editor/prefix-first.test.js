import { describe, expect, it, vi } from 'vitest'
import MarkdownIt from 'markdown-it'
import { beginningEnd, firstPartEnd, prefixEnd, prefixFirstPlugin, PREFIX_FROM, renderPrefixFirst } from '@/editor/prefix-first.js'
import { splitChunks } from '@/editor/markdown-render.js'

describe('prefixEnd', () => {
  it('cuts after an empty line at or past the size', () => {
    const src = 'para one\nstill one\n\npara two\n\npara three\n'
    expect(src.slice(0, prefixEnd(src, 5))).toBe('para one\nstill one\n\n')
    expect(src.slice(0, prefixEnd(src, 22))).toBe('para one\nstill one\n\npara two\n\n')
    expect(prefixEnd(src, 1000)).toBe(src.length)
  })

  it('never cuts inside a fenced block or before an indented continuation', () => {
    const src = 'a\n\n```js\nx\n\ny\n```\n\n  indented\n\n~~~\n\n~~~\n\nafter\n'
    const end = prefixEnd(src, 3)
    expect(src.slice(end)).toBe('after\n')
  })
})

// [what, text, size]
const firstParts = [
  ['a fence whose marker line a beginning may end inside', 'intro\n\n```js\nlet a\n\nlet b\n```\n\nafter\n\nlast\n', 8],
  ['a tilde fence longer than its opening', 'p\n\n~~~~\nx\n\n~~~\n\n~~~~\n\nq\n\nr\n', 3],
  ['a formula block with an empty line in it', 'a\n\n$$\nx = 1\n\ny = 2\n$$\n\nb\n\nc\n', 6],
  ['a list going on after an empty line', 'a\n\n- one\n\n- two\n\n1. three\n\nb\n\nc\n', 5],
  ['raw HTML with empty lines', 'a\n\n<pre>\nx\n\ny\n</pre>\n\nb\n\nc\n', 9],
  ['a table, then an indented continuation', 'a\n\n| h | i |\n|---|---|\n| 1 | 2 |\n\n  cont\n\nnext\n\nend\n', 3],
  ['CJK and a surrogate pair around the cuts', '中文段落😀\n\n第二段😀😀\n\n## 标题\n\n结尾\n', 4],
]

describe('firstPartEnd', () => {
  it.each(firstParts)('%s: the first chunk boundary at or past the size', (_what, text, size) => {
    const starts = []
    let at = 0
    for (const chunk of splitChunks(text)) {
      starts.push(at)
      at += chunk.text.length
    }
    expect(firstPartEnd(text, size)).toBe(starts.find((s) => s >= size) ?? text.length)
    expect(firstPartEnd(text, text.length + 1)).toBe(text.length)
  })
})

describe('beginningEnd', () => {
  // Every beginning of each text is tried.
  it.each(firstParts)('%s: the whole text\'s cut once the line after it is whole, none before', (_what, text, size) => {
    const whole = firstPartEnd(text, size)
    expect(whole).toBeLessThan(text.length)
    const lineEnd = text.indexOf('\n', whole) + 1
    for (let n = 0; n <= text.length; n++) {
      expect(beginningEnd(text.slice(0, n), size), `beginning of ${n}`).toBe(n >= lineEnd ? whole : 0)
    }
  })
})

describe('prefixFirstPlugin', () => {
  const doc = Array.from({ length: 20000 }, (_, i) => `## Heading ${i}\n\nText ${i} with [ref].\n`).join('\n') + '\n[ref]: https://example.org/\n'

  it('renders a requested large document in part once, then whole again', async () => {
    expect(doc.length).toBeGreaterThan(PREFIX_FROM)
    const md = MarkdownIt().use(prefixFirstPlugin, { editorId: 'e1' })
    const renderAll = vi.fn()
    renderPrefixFirst('e1', renderAll)
    const part = md.render(doc)
    expect(part.length).toBeLessThan(doc.length / 4)
    expect(part).toContain('<h2>Heading 0</h2>')
    expect(part).not.toContain('Heading 19999')
    await new Promise((r) => setTimeout(r, 50))
    expect(renderAll).toHaveBeenCalledTimes(1)
    const whole = md.render(doc)
    expect(whole).toContain('Heading 19999')
    expect(whole).toContain('<a href="https://example.org/">ref</a>')
    expect(part).toContain('Text 0 with [ref].')
  })

  it('renders whole when not asked, for small documents and for other editors', () => {
    const md = MarkdownIt().use(prefixFirstPlugin, { editorId: 'e2' })
    expect(md.render(doc)).toContain('Heading 19999')
    renderPrefixFirst('e3', () => {})
    expect(md.render(doc)).toContain('Heading 19999')
    renderPrefixFirst('e2', () => {})
    expect(md.render('# small\n')).toBe('<h1>small</h1>\n')
  })
})
