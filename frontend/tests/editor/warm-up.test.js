// The Markdown worker's warm-up while the file is read: it stops for the
// first request, keeps to its budget, exercises what documents use, and
// leaves no trace in what is rendered afterwards.
import { afterEach, describe, expect, it, vi } from 'vitest'
import hljs from 'highlight.js/lib/common'
import katex from 'katex'
import { ChunkRenderer, createMarkdown, renderWhole } from '@/editor/markdown-render.js'
import { WARM_SAMPLE, warmUp } from '@/editor/warm-up.js'

afterEach(() => vi.restoreAllMocks())

describe('warmUp', () => {
  // [what, renderings before the request comes, budget (ms), renderings expected]
  it.each([
    ['stops at the first pause after a request came', 2, 1e9, 2],
    ['stops at once when the request came first', 0, 1e9, 0],
    ['keeps to its budget when no request comes', Infinity, 30, 3],
  ])('%s', async (_, before, budgetMs, expected) => {
    // Each rendering takes 10 ms of the clock.
    let now = 1000
    vi.spyOn(performance, 'now').mockImplementation(() => now)
    const texts = []
    let pauses = 0
    const rounds = await warmUp({
      render: (text) => {
        texts.push(text)
        now += 10
      },
      shouldStop: () => texts.length >= before,
      pause: async () => pauses++,
      budgetMs,
    })
    expect(rounds).toBe(expected)
    expect(texts.length).toBe(expected)
    expect(pauses).toBe(expected)
    expect(texts.every((t) => t === WARM_SAMPLE)).toBe(true)
  })

  it('renders code in every language of its sample highlighted, and formulas, lists, tables and quotes', () => {
    const { html } = renderWhole(createMarkdown({}, { hljs, katex }), WARM_SAMPLE)
    const langs = [...WARM_SAMPLE.matchAll(/^```(\w+)$/gm)].map((m) => m[1])
    expect(langs.length).toBeGreaterThan(10)
    for (const lang of langs) {
      expect(hljs.getLanguage(lang), lang).toBeTruthy()
      const code = new RegExp(`<code class="language-${lang}"[^>]*>([\\s\\S]*?)</code>`).exec(html)
      expect(code?.[1], lang).toContain('class="hljs-')
    }
    for (const part of ['class="katex"', 'katex-display', '<table', '<li', 'task-list-item', '<blockquote', '<sub>', '<sup>', '<a href']) {
      expect(html).toContain(part)
    }
  })

  it('leaves what is rendered afterwards as it is without it', async () => {
    const doc = WARM_SAMPLE.replace(/Part/g, 'Chapter') + '\n\n```ruby\nputs 1\n```\n'
    const before = await new ChunkRenderer(createMarkdown({ editorId: 'a' }, { hljs, katex })).render(doc)
    const md = createMarkdown({}, { hljs, katex })
    let n = 0
    await warmUp({ render: (t) => renderWhole(md, t), shouldStop: () => n++ >= 3, pause: async () => {}, budgetMs: 1e9 })
    const after = await new ChunkRenderer(createMarkdown({ editorId: 'a' }, { hljs, katex })).render(doc)
    expect(after.html).toBe(before.html)
    expect(after.heads).toEqual(before.heads)
  })
})
