// A large document's chunks rendered by two workers at once (the first
// worker's ChunkRenderer and a helper serving a MessagePort): the HTML,
// headings and chunk list must be exactly those of one whole rendering,
// whatever lands on which side of the split.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { readFileSync } from 'node:fs'
import path from 'node:path'
import hljs from 'highlight.js/lib/common'
import katex from 'katex'
import { ChunkRenderer, createMarkdown, renderWhole, splitChunks } from '@/editor/markdown-render.js'
import { HelperClient, serveChunks } from '@/editor/parallel-render.js'

vi.setConfig({ testTimeout: 60000 })

const options = { editorId: 'md-par', copyTips: 'copy', copyIcon: '', collapseTips: '' }
const sample = readFileSync(path.join(__dirname, '../../../tests/fixtures/markdown/preview-sample.md'), 'utf8')

const stops = []
afterEach(() => {
  while (stops.length) stops.pop()()
})

// A renderer with a helper on the other end of a port; `helperMd.render` is
// spied to see what the helper rendered.
function pair(md = createMarkdown(options, { hljs, katex }), parallelFrom = 0) {
  const { port1, port2 } = new MessageChannel()
  const helperMd = createMarkdown(options, { hljs, katex })
  const helped = vi.spyOn(helperMd, 'render')
  stops.push(serveChunks(port2, helperMd))
  stops.push(() => {
    port1.close()
    port2.close()
  })
  const client = new HelperClient(port1)
  return { md, renderer: new ChunkRenderer(md, client, parallelFrom), helped, client }
}

const section = (i) =>
  `## Part ${i}\n\nText ${i} with **bold**, $x_${i}$ and \`code\`.\n\n` +
  `| a | b |\n|---|---|\n| ${i} | ${i * 2} |\n\n\`\`\`js\nconst v${i} = ${i}\n\`\`\`\n\n`
const sections = (from, to) => Array.from({ length: to - from }, (_, k) => section(from + k)).join('')

// [what, document]: each puts the case near the middle, where the work is
// split, and at both ends.
const documents = [
  ['references defined after their use, in the other half', `see [far] and [near]\n\n${sections(0, 12)}[near]: /n\n\n${sections(12, 24)}use [far] [near]\n\n[far]: /f "Far"\n`],
  ['a label defined twice, the first definition winning', `[x]\n\n[x]: /first\n\n${sections(0, 20)}[x]: /second\n\n[x] again\n`],
  ['footnote-like labels', `Note[^1] here.\n\n${sections(0, 16)}[^1]: the note\n\nAnd [^1] again.\n`],
  ['a code fence with empty lines across the middle', `${sections(0, 10)}\`\`\`\nfirst\n\n\n## not a heading\n\nlast\n\`\`\`\n\n${sections(10, 20)}`],
  ['an HTML block with empty lines across the middle', `${sections(0, 10)}<pre>\na\n\n<b>b</b>\n\n</pre>\n\n<div>\n\nmarkdown *in* html\n\n</div>\n\n${sections(10, 20)}`],
  ['a loose list across the middle', `${sections(0, 10)}- one\n\n- two\n\n  continued\n\n- three\n\n1. a\n\n2. b\n\n${sections(10, 20)}`],
  ['front matter', `---\ntitle: Doc\ntags: [a, b]\n---\n\n${sections(0, 20)}`],
  ['CRLF line ends', `${sections(0, 20)}[r]: /crlf\n\nuse [r]\n`.replace(/\n/g, '\r\n')],
  ['repeated chunks in both halves', `${section(1).repeat(8)}${sections(2, 12)}${section(1).repeat(8)}`],
  ['the preview sample (admonitions, math, diagrams, tables)', `${sample}\n\n${sample.replace(/Sample/g, 'Second')}`],
]

describe('rendering with a helper', () => {
  it.each(documents)('%s: the same as one whole rendering', async (_what, src) => {
    const { md, renderer, helped } = pair()
    const whole = renderWhole(md, src)
    const result = await renderer.render(src)
    expect(result.html).toBe(whole.html)
    expect(result.heads).toEqual(whole.heads.map(({ text, level, line }) => ({ text, level, line })))
    // The chunk list covers the document in order with lines moved in place.
    expect(result.blocks.map((b) => b.line)).toEqual(splitChunks(src).map((c) => c.line))
    // The helper did its part, and only a part.
    const chunks = new Set(splitChunks(src).map((c) => c.text)).size
    expect(helped.mock.calls.length).toBeGreaterThan(0)
    expect(helped.mock.calls.length).toBeLessThan(chunks)
  })

  it('gives the helper nothing below its threshold, and after an edit renders only the changed chunk', async () => {
    const md = createMarkdown(options, { hljs, katex })
    const src = sections(0, 30)
    const { renderer, helped } = pair(md, src.length + 1)
    expect((await renderer.render(src)).html).toBe(renderWhole(md, src).html)
    expect(helped).not.toHaveBeenCalled()
    const { renderer: parallel, helped: helped2 } = pair(md)
    const first = await parallel.render(src)
    const calls = helped2.mock.calls.length
    const edited = src.replace('Text 20 with', 'Text twenty with')
    let fresh = 0
    const after = await parallel.render(edited, () => ++fresh)
    expect(fresh).toBe(1)
    expect(helped2.mock.calls.length).toBe(calls)
    expect(after.html).toBe(renderWhole(md, edited).html)
    // Chunks rendered by the helper keep their numbers across the edit.
    expect(after.blocks.at(-1).id).toBe(first.blocks.at(-1).id)
  })

  it('a cancelled rendering resolves with null, and the next one is right and reuses what was done', async () => {
    const { md, renderer, helped } = pair()
    const src = sections(0, 40)
    let steps = 0
    // Cancelled while this side renders its half (as a newer request does).
    const stopped = await renderer.render(src, () => {
      if (++steps === 3) renderer.cancel()
      return true
    })
    expect(stopped).toBeNull()
    const edited = src.replace('Text 35 with', 'Text thirty-five with')
    let fresh = 0
    const result = await renderer.render(edited, () => ++fresh)
    expect(result.html).toBe(renderWhole(md, edited).html)
    // The chunks this side finished before the cancel were kept.
    expect(fresh).toBeLessThan(splitChunks(edited).length - 1)
    expect(helped).toHaveBeenCalled()
  })

  it('a chunk the helper fails to render is rendered by the first worker, and the helper goes on', async () => {
    const { md, renderer, helped } = pair()
    const src = sections(0, 30)
    const real = helped.getMockImplementation() ?? ((text, env) => md.render(text, env))
    helped.mockImplementation((text, env) => {
      if (text.includes('Part 25')) throw new Error('plugin failed')
      return real(text, env)
    })
    expect((await renderer.render(src)).html).toBe(renderWhole(md, src).html)
    expect(helped.mock.calls.some(([text]) => text.includes('Part 27'))).toBe(true)
  })

  it('a step that stops the rendering also stops the helper, whose late results are ignored', async () => {
    const { md, renderer, client } = pair()
    const src = sections(0, 40)
    expect(await renderer.render(src, () => false)).toBeNull()
    expect(client.active).toBeNull()
    // The next job's results are not mixed with the stopped one's.
    const other = sections(100, 140)
    expect((await renderer.render(other)).html).toBe(renderWhole(md, other).html)
  })
})
