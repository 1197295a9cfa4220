import { describe, expect, it } from 'vitest'
import MarkdownIt from 'markdown-it'
import { filterHtml, htmlFilterPlugin } from '@/editor/html-filter.js'

// The editor's preview renders with raw HTML on, line breaks and bare links.
function render(markdown) {
  return MarkdownIt({ html: true, breaks: true, linkify: true })
    .use(htmlFilterPlugin)
    .render(markdown)
}

// Parses rendered HTML the way the preview does (innerHTML) and reports what
// could run: script elements, on* attributes and script URLs.
function activeParts(html) {
  const root = document.createElement('div')
  root.innerHTML = html
  const found = []
  for (const el of root.querySelectorAll('*')) {
    const tag = el.tagName.toLowerCase()
    if (['script', 'iframe', 'object', 'embed', 'style', 'svg'].includes(tag)) found.push(tag)
    for (const attr of el.attributes) {
      if (attr.name.toLowerCase().startsWith('on')) found.push(`${tag}[${attr.name}]`)
      if (/^\s*(javascript|vbscript|data:text)/i.test(attr.value)) found.push(`${tag}[${attr.name}=${attr.value}]`)
    }
  }
  return found
}

describe('raw HTML in a document', () => {
  it.each([
    ['script element in an HTML block', '<script>window.hit = 1</script>\n\ntext'],
    ['script element inline', 'before <script>window.hit = 1</script> after'],
    ['onerror attribute', '<img src="x.png" onerror="window.hit = 1">'],
    ['onerror attribute inline', 'see <img src=x onerror=alert(1)> here'],
    ['event handler in a block', '<div onclick="window.hit = 1" onmouseover="x()">hover</div>'],
    ['javascript: link', '<a href="javascript:window.hit=1">click</a>'],
    ['javascript: link, mixed case and entities', '<a href="JaVa&#115;cript:alert(1)">x</a>'],
    ['javascript: link with leading space', '<a href=" javascript:alert(1)">x</a>'],
    ['svg with onload', '<svg onload="window.hit=1"><circle r="4"/></svg>'],
    ['iframe', '<iframe src="javascript:alert(1)"></iframe>'],
    ['data: document link', '<a href="data:text/html,<script>alert(1)</script>">x</a>'],
    ['style element', '<style>body{display:none}</style>'],
  ])('%s is neutralised', (_, markdown) => {
    const html = render(markdown)
    expect(activeParts(html)).toEqual([])
  })

  it('shows a script element as text and keeps the HTML around it', () => {
    const html = render('<div>\n<b>kept</b>\n<script>alert(1)</script>\n</div>\n')
    expect(html).toContain('<b>kept</b>')
    expect(html).toContain('&lt;script&gt;alert(1)&lt;/script&gt;')
  })

  it('drops only the handler from an image and keeps its source', () => {
    const html = render('<img src="https://example.org/a.png" alt="a" onerror="alert(1)">')
    expect(html).toContain('<img src="https://example.org/a.png" alt="a">')
  })

  it('drops a script URL but keeps the link text', () => {
    expect(render('<a href="javascript:alert(1)" title="t">click me</a>')).toContain('<a title="t">click me</a>')
    expect(render('<img src="javascript:alert(1)" alt="a">')).toContain('<img alt="a">')
    // An empty href would reload the page when clicked.
    expect(render('<a href="">x</a>')).toContain('<a>x</a>')
  })

  it.each([
    ['<b>bold</b> and <i>it</i> and <u>under</u>', ['<b>bold</b>', '<i>it</i>', '<u>under</u>']],
    ['<details open><summary>more</summary>body</details>', ['<details open>', '<summary>more</summary>']],
    ['<table border="1"><tr><td colspan="2">c</td></tr></table>', ['<table border="1">', '<td colspan="2">']],
    ['<a href="https://example.org/" target="_blank">ext</a>', ['<a href="https://example.org/" target="_blank">ext</a>']],
    ['<p align="center"><img src="./logo.png" width="80"></p>', ['<p align="center">', '<img src="./logo.png" width="80">']],
    ['H<sub>2</sub>O x<sup>2</sup> <kbd>Ctrl</kbd> <mark>m</mark>', ['<sub>2</sub>', '<sup>2</sup>', '<kbd>Ctrl</kbd>', '<mark>m</mark>']],
  ])('keeps allowed tags: %s', (markdown, expected) => {
    const html = render(markdown)
    for (const part of expected) expect(html).toContain(part)
  })

  it('leaves the HTML that Markdown syntax produces alone', () => {
    const html = render('# Title\n\n[link](https://example.org)\n\n```js\nlet a = "<b>"\n```\n')
    expect(html).toContain('<h1>Title</h1>')
    expect(html).toContain('<a href="https://example.org">link</a>')
    expect(html).toContain('<code class="language-js">')
    expect(html).toContain('&lt;b&gt;')
  })

  it('filters fragments the same way outside markdown-it', () => {
    expect(filterHtml('<img src=x onerror=alert(1)>')).toBe('<img>')
    expect(filterHtml('<script>x</script>')).toBe('&lt;script&gt;x&lt;/script&gt;')
  })
})
