// The Markdown worker: renders documents for one editor's preview off the
// page's thread (see worker-preview.js for the page's side).
//
// Messages in:  { type: 'options', options }  (once, before any rendering)
//               { type: 'render', id, src, partial }
// Messages out: { type: 'result', id, html, heads, complete, start, end,
//                 middle, lineDelta }
// A result says how its chunks ([{ id, line, html }]) differ from those of
// the result sent before it: the first `start` and last `end` are the same
// chunks (the last ones `lineDelta` lines further down), `middle` replaces
// the ones between.
//
// Only the latest request is worked on: a request that arrives while another
// renders stops the older one at its next pause (a pause follows at most
// about a frame's worth of work). With `partial`, the beginning of the
// document (about PARTIAL_HTML characters of HTML) is sent as soon as it is
// rendered, before the rest.
import hljs from 'highlight.js/lib/common'
import katex from 'katex'
import { ChunkRenderer, createMarkdown } from './markdown-render.js'

const PARTIAL_HTML = 32 * 1024
const SLICE_MS = 12

let renderer = null
let pending = null
let running = false
let sent = [] // the chunks of the last result sent

function post(id, blocks, html, heads, complete) {
  const max = Math.min(sent.length, blocks.length)
  let start = 0
  while (start < max && sent[start].id === blocks[start].id) start++
  let end = 0
  while (end < max - start && sent[sent.length - 1 - end].id === blocks[blocks.length - 1 - end].id) end++
  const lineDelta = end > 0 ? blocks[blocks.length - end].line - sent[sent.length - end].line : 0
  const middle = blocks.slice(start, blocks.length - end)
  sent = blocks
  self.postMessage({ type: 'result', id, html, heads, complete, start, end, middle, lineDelta })
}

const channel = new MessageChannel()
let wake = null
channel.port1.onmessage = () => wake?.()
// Lets queued messages in (unlike a timer, without a minimum delay).
const pause = () =>
  new Promise((resolve) => {
    wake = resolve
    channel.port2.postMessage(0)
  })

async function run() {
  running = true
  while (pending) {
    const { id, src, partial } = pending
    pending = null
    let sliceStart = performance.now()
    let partialSent = !partial
    let htmlSoFar = 0
    let counted = 0
    const result = await renderer.render(src, async (blocks) => {
      if (!partialSent) {
        for (; counted < blocks.length; counted++) htmlSoFar += blocks[counted].html.length
        if (htmlSoFar >= PARTIAL_HTML) {
          partialSent = true
          const part = blocks.slice()
          post(id, part, part.map((b) => b.html).join(''), [], false)
        }
      }
      if (performance.now() - sliceStart < SLICE_MS) return true
      await pause()
      sliceStart = performance.now()
      return pending === null
    })
    if (result) post(id, result.blocks, result.html, result.heads, true)
  }
  running = false
}

self.onmessage = ({ data }) => {
  if (data.type === 'options') {
    const o = data.options
    renderer = new ChunkRenderer(createMarkdown(o, { hljs: o.noHighlight ? null : hljs, katex: o.noKatex ? null : katex }))
  } else if (data.type === 'render') {
    pending = data
    if (!running) run()
  }
}
