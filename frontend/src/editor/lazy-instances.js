// Stand-ins for the editor's heavier run-time libraries (Mermaid, ECharts,
// Prettier). The editor takes each library's instance once, when an editor is
// created; these stand-ins let it start at once and fetch the real library
// (a chunk of the page's own assets) only when a document first needs it.

/** The diagram libraries (stand-ins) the editors use; set by `prepareMdEditor`. */
export const diagramLibraries = { mermaid: null, echarts: null }

/** Returns `load` wrapped so that it runs once; a failed load may be retried. */
export function once(load) {
  let pending = null
  return () => {
    pending ??= load().catch((err) => {
      pending = null
      throw err
    })
    return pending
  }
}

/**
 * Mermaid stand-in: `initialize` records the settings (and forwards them once
 * loaded); `render` loads Mermaid, applies the latest settings and renders.
 */
export function lazyMermaid(load) {
  const get = once(load)
  let settings = null
  let real = null
  return {
    initialize(options) {
      settings = options
      real?.initialize(options)
    },
    async render(...args) {
      if (!real) {
        const mermaid = await get()
        if (!real) {
          real = mermaid
          if (settings) real.initialize(settings)
        }
      }
      return real.render(...args)
    },
  }
}

/**
 * ECharts stand-in: `init` returns a chart handle at once; the real chart is
 * created on the same element when ECharts has loaded, and receives the last
 * option set meanwhile. A handle disposed before that never creates a chart.
 */
export function lazyEcharts(load, onError = (err) => console.error('加载图表失败:', err)) {
  const get = once(load)
  return {
    init(element, theme, options) {
      let chart = null
      let option = null
      let disposed = false
      get().then(
        (echarts) => {
          if (disposed) return
          chart = echarts.init(element, theme, options)
          if (option) chart.setOption(option)
        },
        (err) => onError(err),
      )
      return {
        setOption(next, ...rest) {
          option = next
          chart?.setOption(next, ...rest)
        },
        resize(...args) {
          chart?.resize(...args)
        },
        dispose() {
          disposed = true
          chart?.dispose()
          chart = null
        },
      }
    },
  }
}

/**
 * Prettier stand-in: the editor formats with
 * `prettierInstance.format(text, { parser: 'markdown', plugins: [parser] })`;
 * the stand-in loads Prettier and its Markdown parser on the first format.
 * `load` resolves with `[prettier, markdownParserPlugin]`.
 */
export function lazyPrettier(load) {
  const get = once(load)
  return {
    prettierInstance: {
      async format(text, options = {}) {
        const [prettier, markdown] = await get()
        return prettier.format(text, { ...options, plugins: [markdown] })
      },
    },
    // The editor only checks that a Markdown parser is present.
    parserMarkdownInstance: { lazy: true },
  }
}
