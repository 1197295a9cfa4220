import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createLazyDiagrams } from '@/editor/lazy-diagrams.js'

// jsdom has no IntersectionObserver: this one reports what the test says is in view.
class FakeObserver {
  static all = []
  constructor(callback) {
    this.callback = callback
    this.watched = new Set()
    FakeObserver.all.push(this)
  }
  observe(el) {
    this.watched.add(el)
  }
  unobserve(el) {
    this.watched.delete(el)
  }
  disconnect() {
    this.watched.clear()
  }
  show(el) {
    if (this.watched.has(el)) this.callback([{ target: el, isIntersecting: true }])
  }
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('createLazyDiagrams', () => {
  let saved
  beforeEach(() => {
    saved = globalThis.IntersectionObserver
    globalThis.IntersectionObserver = FakeObserver
    FakeObserver.all = []
  })
  afterEach(() => {
    globalThis.IntersectionObserver = saved
  })

  it('draws a diagram whose block left the view while it was drawn once it is back, from the cache', async () => {
    const chunk = document.createElement('div')
    document.body.appendChild(chunk)
    chunk.innerHTML = '<div class="md-editor-mermaid" data-line="3">graph TD; Away-->Back;</div>'
    const el = chunk.firstChild
    let renders = 0
    let finish = null
    const mermaid = {
      render: () => {
        renders++
        return new Promise((resolve) => {
          finish = () => resolve({ svg: '<svg height="10"><g></g></svg>' })
        })
      },
    }
    const diagrams = createLazyDiagrams({
      libraries: () => ({ mermaid, echarts: null }),
      replace: (prev, next) => prev.replaceWith(next),
    })
    const observer = FakeObserver.all[0]
    diagrams.added([el])
    expect(el.dataset.closed).toBe('false') // the editor leaves it alone
    observer.show(el)
    // Its chunk leaves the view before the drawing is done.
    el.remove()
    finish()
    await flush()
    expect(el.dataset.closed).toBe('false')
    expect(observer.watched.has(el)).toBe(true)
    // Back in view: drawn at once from the cache.
    chunk.appendChild(el)
    observer.show(el)
    await flush()
    const drawn = chunk.querySelector('p.md-editor-mermaid')
    expect(drawn?.querySelector('svg')).toBeTruthy()
    expect(drawn.dataset.line).toBe('3')
    expect(renders).toBe(1)
    diagrams.dispose()
  })
})
