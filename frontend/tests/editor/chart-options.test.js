import { describe, expect, it } from 'vitest'
import MarkdownIt from 'markdown-it'
import { chartOptionsPlugin, parseChartOptions } from '@/editor/chart-options.js'

describe('parseChartOptions', () => {
  it('reads an ECharts option written as a JavaScript object literal', () => {
    const text = `{
      // a comment
      title: { text: 'Sales', left: "center" },
      xAxis: { type: 'category', data: ['Mon', 'Tue', 'Wed',], },
      yAxis: { type: 'value', min: -1.5e2, max: .5, hex: 0x1F },
      /* block
         comment */
      series: [{ data: [120, 200, +150], type: 'bar', smooth: true, label: null }],
      'quoted-key': 'it\\'s \\u00e9 \\x41',
      7: false,
    }`
    expect(parseChartOptions(text)).toEqual({
      title: { text: 'Sales', left: 'center' },
      xAxis: { type: 'category', data: ['Mon', 'Tue', 'Wed'] },
      yAxis: { type: 'value', min: -150, max: 0.5, hex: 31 },
      series: [{ data: [120, 200, 150], type: 'bar', smooth: true, label: null }],
      'quoted-key': "it's é A",
      7: false,
    })
  })

  it.each([
    ['a function', "{ formatter: function (p) { return p } }"],
    ['an arrow function', '{ formatter: (p) => p }'],
    ['a call', "{ a: alert('x') }"],
    ['an immediately invoked function', '(function () { window.hit = 1 })()'],
    ['an expression', '{ a: 1 + 1 }'],
    ['a global name', '{ a: window }'],
    ['trailing code', '{ a: 1 }; alert(1)'],
    ['a template string', '{ a: `x${alert(1)}` }'],
    ['an unterminated string', "{ a: 'x }"],
    ['an unterminated object', '{ a: 1'],
    ['an unterminated comment', '{ a: 1 } /*'],
    ['nothing', ''],
  ])('refuses %s', (_, text) => {
    expect(() => parseChartOptions(text)).toThrow(SyntaxError)
  })

  it('drops a __proto__ member instead of turning it into a prototype', () => {
    const value = parseChartOptions("{ __proto__: { polluted: 1 }, a: 1 }")
    expect(value).toEqual({ a: 1 })
    const back = new Function(`return ${JSON.stringify(value)}`)()
    expect(Object.getPrototypeOf(back)).toBe(Object.prototype)
  })
})

describe('chart blocks in a document', () => {
  const md = MarkdownIt().use(chartOptionsPlugin)
  const fences = (text) => md.parse(text, {}).filter((t) => t.type === 'fence')

  it('turns a data block into its JSON text, which evaluates to the same data', () => {
    const [token] = fences("```echarts\n{ xAxis: { data: ['a', 'b'] }, series: [{ type: 'line', data: [1, 2] }] }\n```\n")
    expect(token.info).toBe('echarts')
    const value = new Function(`return ${token.content}`)()
    expect(value).toEqual({ xAxis: { data: ['a', 'b'] }, series: [{ type: 'line', data: [1, 2] }] })
  })

  it('shows a block that holds code as a code block, never as a chart', () => {
    const [token] = fences("```echarts\n(() => { window.hit = 1; return {} })()\n```\n")
    expect(token.info).toBe('javascript')
    expect(token.content).toContain('window.hit = 1')
  })

  it('leaves other fences alone', () => {
    const [token] = fences('```js\nlet a = {}\n```\n')
    expect(token.info).toBe('js')
    expect(token.content).toBe('let a = {}\n')
  })
})
