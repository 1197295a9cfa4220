// The Markdown worker: renders documents for one editor's preview off the
// page's thread (see worker-preview.js for the page's side).
//
// Messages in:  { type: 'options', options }  (once, before any rendering)
//               { type: 'render', id, src, partial, head }
//               { type: 'edit', id, edits, partial }  (edits of the text of
//                 the request before it, see text-edits.js)
//               { type: 'begin', id, src, head }  (the beginning of a text
//                 whose whole comes in a later 'render': only its first part,
//                 cut at about `head` characters, is rendered and sent)
// Messages out: { type: 'result', id, heads, complete, start, end, middle,
//                 lineDelta, took }  (took: ms from the request's arrival;
//                 heads: the document's headings in a complete result, null
//                 when they are those of the complete result sent before it,
//                 [] in a partial one)
//               { type: 'lost', id }  (the edits did not fit the text held:
//                 the page sends the whole text again)
// A result says how its chunks ([{ id, line, html }]) differ from those of
// the result sent before it (see chunk-delta.js).
//
// Only the latest request is worked on: a request that arrives while another
// renders stops the older one at its next pause (a pause follows at most
// about a frame's worth of work). With `partial`, the beginning of the
// document (about PARTIAL_HTML characters of HTML) is sent as soon as it is
// rendered, then what is done every PROGRESS_MS, so the page can show the
// document while the rest is rendered. With `head` (characters), the
// beginning of the document (up to its first chunk boundary at or past
// `head`, firstPartEnd in prefix-first.js) is rendered and sent first, before
// the whole document is even split into chunks, so the first screen of a very
// large document does not wait for work on all of it (link references
// defined further down show as text until the whole is in). A 'begin' does
// the same for a text's beginning that comes before the whole text (the page
// sends the file's first bytes while it decodes the rest); a 'render' of a
// text that starts with the part already sent then goes straight to the
// whole. The page joins the chunks' HTML itself when it needs the whole (see
// worker-preview.js). Until its first request the worker warms up
// (warm-up.js).
import hljs from 'highlight.js/lib/common'
import katex from 'katex'
import { ChunkRenderer, createMarkdown, renderWhole } from './markdown-render.js'
import { diffChunks, sameHeads } from './chunk-delta.js'
import { applyEdits } from './text-edits.js'
import { beginningEnd, firstPartEnd } from './prefix-first.js'
import { warmUp } from './warm-up.js'

const PARTIAL_HTML = 32 * 1024
const PROGRESS_MS = 250
const SLICE_MS = 12
// At most this much of the wait for the first request goes to warming up.
const WARM_MS = 600

let renderer = null
let pending = null
let running = false
let sent = [] // the chunks of the last result sent
let sentHeads = null // the headings of the last complete result sent
let text = null // the text of the latest request (edits apply to it)

let arrived = 0 // performance.now() when the request being worked on came
let firstPart = null // the first part of the document sent for a 'begin' or a 'render' with `head`

function post(id, blocks, heads, complete) {
  const delta = diffChunks(sent, blocks)
  sent = blocks
  if (complete) {
    // A large document has thousands of headings; most edits change none.
    if (sameHeads(sentHeads, heads)) heads = null
    else sentHeads = heads
  }
  self.postMessage({ type: 'result', id, heads, complete, ...delta, took: performance.now() - arrived })
}

const channel = new MessageChannel()
const wakes = [] // one per pause under way, in order
channel.port1.onmessage = () => wakes.shift()?.()
// Lets queued messages in (unlike a timer, without a minimum delay).
const pause = () =>
  new Promise((resolve) => {
    wakes.push(resolve)
    channel.port2.postMessage(0)
  })

async function run() {
  running = true
  while (pending) {
    const { id, src, partial, head, begin } = pending
    arrived = pending.arrived
    pending = null
    // A text whose first part was sent already goes straight to the whole.
    if (head && (begin || firstPart === null || !src.startsWith(firstPart))) {
      // Of a beginning only a cut before its last line end is the whole's cut.
      const end = begin ? beginningEnd(src, head) : firstPartEnd(src, head)
      if (end > 0 && end < src.length) {
        const part = src.slice(0, end)
        const first = await renderer.render(part, async () => {
          await pause()
          return pending === null
        })
        if (!first) continue
        firstPart = part
        post(id, first.blocks, [], false)
      } else if (begin) {
        // No cut in it (one block runs past it): the page is answered with
        // what it shows, and the whole text renders from the start.
        post(id, sent, [], false)
      }
    }
    if (begin) continue
    let sliceStart = performance.now()
    let partialSent = !partial
    let lastPost = 0
    let htmlSoFar = 0
    let counted = 0
    const result = await renderer.render(src, async (blocks) => {
      if (partial) {
        for (; counted < blocks.length; counted++) htmlSoFar += blocks[counted].html.length
        const now = performance.now()
        if ((!partialSent && htmlSoFar >= PARTIAL_HTML) || (partialSent && now - lastPost >= PROGRESS_MS)) {
          partialSent = true
          lastPost = now
          post(id, blocks.slice(), [], false)
        }
      }
      if (performance.now() - sliceStart < SLICE_MS) return true
      await pause()
      sliceStart = performance.now()
      return pending === null
    })
    if (result) post(id, result.blocks, result.heads, true)
  }
  running = false
}

// Until the first request: the sample rendered with the default options and
// both libraries (see warm-up.js), a part of it (one of its sections) per
// step: a step cannot be stopped, and the first ones, in a fresh worker, take
// hundreds of milliseconds each for the whole sample, while the document's
// beginning may be waiting.
let requested = false
const warmMd = createMarkdown({}, { hljs, katex })
let warmStep = 0
const warmParts = (text) => text.split(/(?=^## )/m)
warmUp({
  render: (text) => {
    const parts = warmParts(text)
    return renderWhole(warmMd, parts[warmStep++ % parts.length])
  },
  shouldStop: () => requested,
  pause,
  budgetMs: WARM_MS,
}).catch(() => {})

self.onmessage = ({ data }) => {
  if (data.type !== 'options') requested = true
  if (data.type === 'options') {
    const o = data.options
    renderer = new ChunkRenderer(createMarkdown(o, { hljs: o.noHighlight ? null : hljs, katex: o.noKatex ? null : katex }))
  } else if (data.type === 'begin') {
    pending = { id: data.id, src: data.src, head: data.head, begin: true, arrived: performance.now() }
    if (!running) run()
  } else if (data.type === 'render') {
    text = data.src
    pending = { ...data, arrived: performance.now() }
    if (!running) run()
  } else if (data.type === 'edit') {
    try {
      if (text === null) throw new RangeError('no text to edit')
      text = applyEdits(text, data.edits)
    } catch {
      text = null
      pending = null
      self.postMessage({ type: 'lost', id: data.id })
      return
    }
    pending = { id: data.id, src: text, partial: data.partial, arrived: performance.now() }
    if (!running) run()
  }
}
