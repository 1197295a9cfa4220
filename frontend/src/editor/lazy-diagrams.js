// Mermaid diagrams and ECharts charts of a large document's preview are drawn
// when their block first comes into view, not when the document is rendered.
// A diagram's SVG is kept by its source text, so a block rendered again with
// the same diagram shows it at once, and a block that is not rendered again
// keeps its drawing (the same element). The result looks as the editor's own
// drawing does (<p class="md-editor-mermaid" data-processed>svg</p>; a chart
// in its <div>).
//
// The editor itself draws every diagram placeholder in its preview after each
// rendering; placeholders handed to this module are marked data-closed="false"
// (the editor's sign for a block still being typed) until drawn, so the
// editor leaves them alone.

const SELECTOR = 'div.md-editor-mermaid, div.md-editor-echarts'
const svgCache = new Map() // diagram text → inner HTML of the drawn <p>
const SVG_CACHE_MAX = 500

/**
 * Returns { added(nodes), removed(nodes), dispose() } for one preview.
 * `libraries()` returns { mermaid, echarts } (the editor's instances, either
 * may be null); `replace(prev, next)` puts a drawn diagram in place of its
 * placeholder; `theme()` is the editor's theme. Page thread only.
 */
export function createLazyDiagrams({ libraries, replace, theme = () => 'light', onError = console.error }) {
  const charts = new Map() // element → { chart, observer }
  let counter = 0
  const observer = new IntersectionObserver((entries) => {
    for (const e of entries) {
      if (!e.isIntersecting) continue
      observer.unobserve(e.target)
      draw(e.target)
    }
  })

  function candidates(nodes) {
    const found = []
    for (const n of nodes) {
      if (n.nodeType !== Node.ELEMENT_NODE) continue
      if (n.matches(SELECTOR)) found.push(n)
      else found.push(...n.querySelectorAll(SELECTOR))
    }
    return found
  }

  async function drawMermaid(el, mermaid) {
    const text = el.textContent.trim()
    let inner = svgCache.get(text)
    if (inner === undefined) {
      const box = document.createElement('div')
      box.style.cssText = 'width:1366px;height:768px;position:fixed;z-index:-10000;top:-10000px'
      document.body.appendChild(box)
      try {
        const { svg } = await mermaid.render(`kivo-mermaid-${++counter}`, text, box)
        const p = document.createElement('p')
        p.innerHTML = svg
        p.children[0]?.removeAttribute('height')
        inner = p.innerHTML
        if (svgCache.size >= SVG_CACHE_MAX) svgCache.delete(svgCache.keys().next().value)
        svgCache.set(text, inner)
      } finally {
        box.remove()
      }
    }
    // Its chunk left the view while it was drawn: drawn (from the cache)
    // when it comes back.
    if (!el.isConnected) return watch(el)
    const p = document.createElement('p')
    p.className = 'md-editor-mermaid'
    p.setAttribute('data-processed', '')
    p.setAttribute('data-content', text)
    p.innerHTML = inner
    if (el.dataset.line !== undefined) p.dataset.line = el.dataset.line
    replace(el, p)
  }

  function drawChart(el, echarts) {
    const option = JSON.parse(el.textContent)
    el.textContent = ''
    const chart = echarts.init(el, theme())
    chart.setOption(option)
    el.setAttribute('data-processed', '')
    const resize = new ResizeObserver(() => chart.resize())
    resize.observe(el)
    charts.set(el, { chart, resize })
  }

  async function draw(el) {
    if (el.dataset.kivoClosed === '-') delete el.dataset.closed
    else el.dataset.closed = el.dataset.kivoClosed
    delete el.dataset.kivoClosed
    const { mermaid, echarts } = libraries()
    try {
      if (el.classList.contains('md-editor-mermaid')) {
        if (mermaid) await drawMermaid(el, mermaid)
      } else if (echarts) drawChart(el, echarts)
    } catch (err) {
      onError('绘制图表失败:', err)
    }
  }

  // Draws `el` when it comes into view; until then the editor leaves it alone.
  function watch(el) {
    el.dataset.kivoClosed = el.dataset.closed ?? '-'
    el.dataset.closed = 'false'
    observer.observe(el)
  }

  return {
    added(nodes) {
      for (const el of candidates(nodes)) {
        // A block still being typed is shown as its text, as by the editor.
        if (el.dataset.closed === 'false') continue
        watch(el)
      }
    },
    removed(nodes) {
      for (const n of nodes) {
        if (n.nodeType !== Node.ELEMENT_NODE) continue
        for (const el of [n, ...n.querySelectorAll('.md-editor-echarts, .md-editor-mermaid')]) {
          observer.unobserve(el)
          const c = charts.get(el)
          if (c) {
            c.resize.disconnect()
            c.chart.dispose()
            charts.delete(el)
          }
        }
      }
    },
    dispose() {
      observer.disconnect()
      for (const { chart, resize } of charts.values()) {
        resize.disconnect()
        chart.dispose()
      }
      charts.clear()
    },
  }
}
