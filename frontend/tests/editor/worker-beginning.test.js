// Opening a very large Markdown file: the worker is given the beginning of
// the file's text (its first bytes, decoded while the rest is) and then the
// whole text. What it shows first must be exactly the first part of the whole
// document, and what it ends with exactly the whole document, wherever the
// beginning was cut.
import { beforeAll, describe, expect, it, vi } from 'vitest'
import { ChunkRenderer, createMarkdown } from '@/editor/markdown-render.js'
import { applyChunkDelta, joinChunks } from '@/editor/chunk-delta.js'
import { firstPartEnd } from '@/editor/prefix-first.js'
import { decodeHead } from '@/composables/read-document.js'

vi.setConfig({ testTimeout: 60000 })

const options = { editorId: 'md-begin', copyTips: 'copy', copyIcon: '', collapseTips: '', noHighlight: true }
const out = []
beforeAll(async () => {
  self.postMessage = (message) => out.push(message)
  await import('@/editor/markdown-worker.js')
  self.onmessage({ data: { type: 'options', options } })
})

// A document whose first screens hold a code fence, a formula block, a
// table and CJK text with characters outside the BMP.
const section = (i) =>
  `## 第 ${i} 节 Section ${i}\n\n` +
  `Text 😀 of ${i} with $x_${i}^2$ and **bold**.\n\n` +
  '```js\n' + `const a${i} = 1\n\nconst b${i} = 2\n` + '```\n\n' +
  `$$\nf_${i}(x) = \\frac{1}{x}\n\n$$\n\n` +
  `| 列 | col |\n|---|---|\n| ${i} | 中文${i} |\n\n` +
  `> quoted ${i}\n\n`
const documentOf = (title, n = 400) => `# ${title}\n\n` + Array.from({ length: n }, (_, i) => section(i)).join('')

const md = createMarkdown(options, { katex: (await import('katex')).default })
const rendered = async (text) => (await new ChunkRenderer(md).render(text)).html

// The page's chunk list, kept across cases as the page keeps it.
let page = []
let nextId = 1
// Sends `messages` in turn (each at once, as if it arrived while the one
// before was being worked on); resolves with every answer, by request id,
// once an answer to `until` came (its complete answer with `complete`).
async function exchange(messages, until = messages.at(-1).id, complete = true) {
  for (const message of messages) self.onmessage({ data: message })
  const answers = new Map()
  for (let i = 0; i < 12000; i++) {
    for (const m of out.splice(0)) {
      expect(m.type).toBe('result')
      page = applyChunkDelta(page, m)
      if (!answers.has(m.id)) answers.set(m.id, [])
      answers.get(m.id).push({ complete: m.complete, html: joinChunks(page) })
      if (m.id === until && (m.complete || !complete)) return answers
    }
    await new Promise((r) => setTimeout(r, 5))
  }
  throw new Error('the worker never answered')
}

// Checks that every answer short of the complete one shows the whole
// document's beginning, and that the complete one shows the whole.
function expectWholeAfter(answers, whole, what) {
  const list = [...answers.values()].flat()
  for (const answer of list.filter((a) => !a.complete)) expect(whole.startsWith(answer.html), what).toBe(true)
  expect(list.at(-1), what).toEqual({ complete: true, html: whole })
}

describe('the worker given a beginning, then the whole text', () => {
  const size = 2048
  // [what, where the beginning ends (in the whole text)]
  const cuts = [
    ['inside a code fence', (t) => t.indexOf('const b3') + 3],
    ["inside a fence's marker line", (t) => t.indexOf('```js', t.indexOf('## 第 3 节')) + 2],
    ['inside a formula block', (t) => t.indexOf('\n\n$$', t.indexOf('f_4(x)')) + 1],
    ['inside a table', (t) => t.indexOf('| 5 |') + 3],
    ['just after a character outside the BMP', (t) => t.indexOf('😀', t.indexOf('## 第 6 节')) + 2],
    ["before the line after the first part's cut is whole", (t) => firstPartEnd(t, size) + 3],
    ['near the start (nothing to show from it)', () => 40],
  ]

  it.each(cuts)('cut %s: first the first part, then exactly the whole', async (what, at) => {
    const text = documentOf(what)
    const whole = await rendered(text)
    const end = at(text)
    const cut = firstPartEnd(text, size)
    const holdsCut = text.indexOf('\n', cut) + 1 <= end
    const shownBefore = joinChunks(page)
    const begin = nextId++
    const first = await exchange([{ type: 'begin', id: begin, src: text.slice(0, end), head: size }], begin, false)
    // The first part of the whole document, or (no cut in the beginning) what was shown.
    expect(first.get(begin)).toEqual([{ complete: false, html: holdsCut ? await rendered(text.slice(0, cut)) : shownBefore }])
    const render = nextId++
    const answers = await exchange([{ type: 'render', id: render, src: text, partial: true, head: 32 * 1024 }])
    expectWholeAfter(answers, whole, what)
    // Without a first part from the beginning, the whole text's own comes first.
    if (!holdsCut) expect(answers.get(render)[0].html).toBe(await rendered(text.slice(0, firstPartEnd(text, 32 * 1024))))
  })

  it('the whole text arriving while the beginning is rendered: the first part, then the whole', async () => {
    const text = documentOf('at once')
    const begin = nextId++
    const render = nextId++
    const answers = await exchange([
      { type: 'begin', id: begin, src: text.slice(0, 20000), head: size },
      { type: 'render', id: render, src: text, partial: true, head: size },
    ])
    expect(answers.get(begin)).toBeUndefined()
    expect(answers.get(render)[0].html).toBe(await rendered(text.slice(0, firstPartEnd(text, size))))
    expectWholeAfter(answers, await rendered(text), 'at once')
  })

  it('takes a beginning decoded from bytes cut inside a multi-byte character', async () => {
    const text = documentOf('bytes')
    const bytes = new TextEncoder().encode(text)
    // A byte count inside 😀 (four bytes) and one inside 中 (three).
    const inside = [bytes.indexOf(0xf0, 4000) + 2, bytes.indexOf(0xe4, 6000) + 1]
    for (const count of inside) {
      const beginning = decodeHead(bytes.buffer, count)
      expect(text.startsWith(beginning)).toBe(true)
      const begin = nextId++
      const first = await exchange([{ type: 'begin', id: begin, src: beginning, head: 1024 }], begin, false)
      expect(first.get(begin)[0].html).toBe(await rendered(text.slice(0, firstPartEnd(text, 1024))))
      const answers = await exchange([{ type: 'render', id: nextId++, src: text, partial: true, head: 32 * 1024 }])
      expectWholeAfter(answers, await rendered(text), `${count} bytes`)
    }
  })
})
