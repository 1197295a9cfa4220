import { describe, expect, it, vi } from 'vitest'
import { lazyEcharts, lazyMermaid, lazyPrettier, once } from '@/editor/lazy-instances.js'

describe('once', () => {
  it('loads once for any number of callers and retries after a failure', async () => {
    let calls = 0
    const get = once(async () => {
      calls++
      if (calls === 1) throw new Error('offline')
      return 'lib'
    })
    await expect(get()).rejects.toThrow('offline')
    const [a, b] = await Promise.all([get(), get()])
    expect([a, b, calls]).toEqual(['lib', 'lib', 2])
  })
})

describe('lazyMermaid', () => {
  it('loads on the first render and applies the latest settings before it', async () => {
    const log = []
    const real = {
      initialize: (s) => log.push(['init', s.theme]),
      render: async (id, text) => ({ svg: `<svg id="${id}">${text}</svg>` }),
    }
    const load = vi.fn(async () => real)
    const mermaid = lazyMermaid(load)
    mermaid.initialize({ theme: 'default' })
    mermaid.initialize({ theme: 'dark' })
    expect(load).not.toHaveBeenCalled()
    const [one, two] = await Promise.all([mermaid.render('a', 'x'), mermaid.render('b', 'y')])
    expect(one.svg).toBe('<svg id="a">x</svg>')
    expect(two.svg).toBe('<svg id="b">y</svg>')
    expect(load).toHaveBeenCalledTimes(1)
    mermaid.initialize({ theme: 'forest' })
    expect(log).toEqual([
      ['init', 'dark'],
      ['init', 'forest'],
    ])
  })

  it('rejects the render when the library cannot be loaded', async () => {
    const mermaid = lazyMermaid(async () => {
      throw new Error('missing chunk')
    })
    await expect(mermaid.render('a', 'graph TD; A-->B')).rejects.toThrow('missing chunk')
  })
})

describe('lazyEcharts', () => {
  function fakeEcharts() {
    const charts = []
    return {
      charts,
      init(el, theme) {
        const chart = { el, theme, options: [], disposed: false, resized: 0 }
        chart.setOption = (o) => chart.options.push(o)
        chart.resize = () => chart.resized++
        chart.dispose = () => (chart.disposed = true)
        charts.push(chart)
        return chart
      },
    }
  }

  it('creates the chart when loaded and hands it the option set meanwhile', async () => {
    const lib = fakeEcharts()
    const echarts = lazyEcharts(async () => lib)
    const el = document.createElement('div')
    const handle = echarts.init(el, 'light')
    handle.setOption({ series: [] })
    handle.resize()
    await Promise.resolve()
    await Promise.resolve()
    expect(lib.charts).toHaveLength(1)
    expect(lib.charts[0]).toMatchObject({ el, theme: 'light', options: [{ series: [] }] })
    handle.resize()
    handle.dispose()
    expect(lib.charts[0]).toMatchObject({ resized: 1, disposed: true })
  })

  it('never creates a chart for a handle disposed before the load ended', async () => {
    const lib = fakeEcharts()
    let release
    const echarts = lazyEcharts(() => new Promise((r) => (release = () => r(lib))))
    const handle = echarts.init(document.createElement('div'), 'light')
    handle.setOption({})
    handle.dispose()
    release()
    await new Promise((r) => setTimeout(r, 0))
    expect(lib.charts).toHaveLength(0)
  })
})

describe('lazyPrettier', () => {
  it('formats Markdown with the real Prettier loaded on first use', async () => {
    const load = vi.fn(() =>
      Promise.all([import('prettier/standalone'), import('prettier/plugins/markdown')]).then(([p, md]) => [
        p.default ?? p,
        md.default ?? md,
      ]),
    )
    const { prettierInstance, parserMarkdownInstance } = lazyPrettier(load)
    expect(parserMarkdownInstance).toBeTruthy()
    expect(load).not.toHaveBeenCalled()
    // The editor passes its own plugin list; the stand-in supplies the parser.
    const out = await prettierInstance.format('#   Title\n*  a\n*  b\n', {
      parser: 'markdown',
      plugins: [parserMarkdownInstance],
    })
    expect(out).toBe('# Title\n\n- a\n- b\n')
    expect(load).toHaveBeenCalledTimes(1)
  })
})
