import { describe, expect, it, vi } from 'vitest'
import MarkdownIt from 'markdown-it'
import { prefixEnd, prefixFirstPlugin, PREFIX_FROM, renderPrefixFirst } from '@/editor/prefix-first.js'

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
