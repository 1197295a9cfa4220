import { describe, expect, it } from 'vitest'
import { calibrate, estimateHeight, reserveSizes } from '@/editor/block-size.js'

function parse(html) {
  const t = document.createElement('template')
  t.innerHTML = html
  return Array.from(t.content.children)
}
const el = (html) => parse(html)[0]
const code = (rows, open = true) =>
  `<details class="md-editor-code"${open ? ' open' : ''}><summary class="md-editor-code-head">js</summary>` +
  `<pre><code><span class="md-editor-code-block">x</span><span rn-wrapper>${'<span></span>'.repeat(rows)}</span></code></pre></details>`

describe('estimateHeight', () => {
  // [what, html, width, expected height or [min, max]]
  const cases = [
    ['a short paragraph is one row', '<p>short text</p>', 600, 26],
    ['a long paragraph wraps', `<p>${'word '.repeat(300)}</p>`, 600, [26 * 18, 26 * 22]],
    ['the same paragraph in half the width is twice as high', `<p>${'word '.repeat(300)}</p>`, 300, [26 * 36, 26 * 42]],
    ['CJK characters are twice as wide', `<p>${'文'.repeat(150)}</p>`, 600, [26 * 4, 26 * 4]],
    ['a heading is taller than a row', '<h2>Section 1</h2>', 600, 39],
    ['a code block by its rows', code(10), 600, Math.round(32 + 10 * 22.4 + 28)],
    ['a folded code block is its head', code(40, false), 600, 32],
    ['a table by its rows', '<table><tr><td>a</td></tr><tr><td>b</td></tr><tr><td>c</td></tr></table>', 600, 3 * 38 + 2],
    ['a list by its items, nested ones too', '<ul><li>one</li><li>two<ul><li>three</li></ul></li></ul>', 600, 3 * 26],
    ['a formula', '<p class="md-editor-katex-block">x</p>', 600, 60],
    ['a chart keeps its aspect ratio', '<div class="md-editor-echarts">{}</div>', 800, 600],
    ['a diagram placeholder', '<div class="md-editor-mermaid">graph TD;</div>', 800, 300],
  ]
  it.each(cases)('%s', (_, html, width, expected) => {
    const h = estimateHeight(el(html), width)
    if (Array.isArray(expected)) {
      expect(h).toBeGreaterThanOrEqual(expected[0])
      expect(h).toBeLessThanOrEqual(expected[1])
    } else expect(h).toBe(expected)
  })
})

describe('reserveSizes and calibrate', () => {
  it('gives each element without a size its estimate, scaled, and keeps sizes already given', () => {
    const nodes = parse('<p>a</p><h2>b</h2><p style="contain-intrinsic-size: auto 5px">c</p>')
    const text = document.createTextNode('\n')
    reserveSizes([nodes[0], text, nodes[1], nodes[2]], 600, 2)
    expect(nodes[0].style.containIntrinsicSize).toBe('auto 52px')
    expect(nodes[1].style.containIntrinsicSize).toBe('auto 78px')
    expect(nodes[2].style.containIntrinsicSize).toBe('auto 5px')
  })

  it('scales estimates to real heights, within bounds', () => {
    const withHeight = (html, h) => {
      const e = el(html)
      Object.defineProperty(e, 'offsetHeight', { value: h })
      return e
    }
    // [real heights of two one-row paragraphs, factor]
    const cases = [
      [[39, 39], 1.5],
      [[26, 26], 1],
      [[200, 200], 2],
      [[1, 1], 0.5],
    ]
    for (const [heights, factor] of cases) {
      const els = heights.map((h) => withHeight('<p>row</p>', h))
      expect(calibrate(els, 600)).toBeCloseTo(factor)
    }
    expect(calibrate([], 600)).toBe(1)
  })
})
