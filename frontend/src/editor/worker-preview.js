// Large Markdown documents are rendered in the Markdown worker instead of on
// the page's thread (markdown-worker.js). The page side, per editor:
// - `requestRender(editorId, text, settings)` is called by the view on every
//   change of the text; documents of WORKER_FROM characters or more are sent
//   to the worker at once (a newer text supersedes an older one still being
//   rendered), smaller ones are left to the editor as before.
// - `workerPreviewPlugin` (markdown-it, installed in every editor instance)
//   answers the editor's own rendering of a large document with the worker's
//   HTML for that text when it is ready, and otherwise with the latest HTML
//   there is (the preview follows the worker's results by itself).
// - `watchResults(editorId, listener)` lets the preview follow every result:
//   { src, html, blocks: [{ id, line, html, htmlLine }], heads, complete }
//   (`html`, the whole document's, is joined from the chunks when read).
// - `releaseEditor(editorId)` ends the editor's worker.
import MarkdownWorker from './markdown-worker.js?worker'
import { probeCodeHead } from './markdown-render.js'
import { applyChunkDelta, joinChunks } from './chunk-delta.js'

/** Documents of this many characters or more are rendered in the worker. */
export const WORKER_FROM = 64 * 1024

const editors = new Map()

function stateOf(editorId) {
  let s = editors.get(editorId)
  if (!s) {
    s = {
      md: null, // the editor's markdown-it instance and its own render
      render: null,
      headsRef: null,
      worker: null,
      failed: false,
      active: false,
      gen: 0,
      sources: new Map(), // request id → text, until answered
      src: null, // the text last sent
      result: null,
      blocks: [], // the chunks of the worker's last result: { id, line, html, htmlLine }
      listeners: new Set(),
      settings: () => ({}),
    }
    editors.set(editorId, s)
  }
  return s
}

/** The state of an editor whose large document is rendered in the worker, or null. */
export function activeState(editorId) {
  const s = editors.get(editorId)
  return s?.active ? s : null
}

// Lists `heads` in the editor's catalog, unless it lists them already.
function fillHeads(s, heads) {
  const list = s.headsRef?.value
  if (!list) return
  const same =
    list.length === heads.length &&
    heads.every((h, i) => list[i].text === h.text && list[i].level === h.level && list[i].line === h.line)
  if (!same) list.splice(0, list.length, ...heads.map((h) => ({ ...h })))
}

function startWorker(s, editorId) {
  let options
  try {
    const settings = s.settings()
    const head = probeCodeHead(s.render('```js\nx\n```\n', { srcLines: ['```js', 'x', '```', ''] }))
    if (!head) throw new Error('unexpected code block markup')
    options = { editorId, ...head, ...settings }
    s.worker = new MarkdownWorker()
  } catch (err) {
    console.error('Markdown 预览线程无法启动:', err)
    s.failed = true
    return false
  }
  s.worker.onmessage = ({ data }) => onResult(s, data)
  s.worker.onerror = (event) => {
    console.error('Markdown 预览线程出错:', event.message)
    s.failed = true
    s.active = false
  }
  s.worker.postMessage({ type: 'options', options })
  return true
}


// A result whose whole HTML is made only when asked for (the editor asks
// after its delay; the preview never does).
function resultOf(src, blocks, { heads, complete }) {
  let html = null
  return {
    src,
    blocks,
    heads,
    complete,
    get html() {
      html ??= joinChunks(blocks)
      return html
    },
  }
}

// The worker sends how its chunks changed since its last result; every result
// is applied, shown or not, to stay in step.
function onResult(s, data) {
  s.blocks = applyChunkDelta(s.blocks, data)
  const src = s.sources.get(data.id)
  if (data.complete) for (const id of s.sources.keys()) if (id <= data.id) s.sources.delete(id)
  // Only the answer to the latest request is shown.
  if (data.id !== s.gen || src === undefined) return
  s.result = resultOf(src, s.blocks, data)
  if (data.complete) fillHeads(s, data.heads)
  for (const listener of s.listeners) listener(s.result)
}

/**
 * Hands the editor's text to the worker when it is large. `settings()`
 * returns the editor's switches (noHighlight, noKatex, noMermaid, noEcharts,
 * theme, ...); it is called when the worker starts. Returns true when the
 * text is (or, once the editor exists, will be) rendered by the worker, false
 * when the editor renders it itself (a small text, or the worker could not be
 * started). Page thread only.
 */
export function requestRender(editorId, text, settings = null) {
  const s = stateOf(editorId)
  if (settings) s.settings = settings
  if (text.length < WORKER_FROM || s.failed) {
    s.active = false
    return false
  }
  // Before the editor is created: its first rendering starts the worker.
  if (!s.render) return true
  if (!s.worker && !startWorker(s, editorId)) return false
  s.active = true
  if (s.src === text) return true
  s.src = text
  const id = ++s.gen
  s.sources.set(id, text)
  s.worker.postMessage({ type: 'render', id, src: text, partial: !s.result })
  return true
}

/** Calls `listener(result)` for each new result; returns the function that stops it. */
export function watchResults(editorId, listener) {
  const s = stateOf(editorId)
  s.listeners.add(listener)
  return () => s.listeners.delete(listener)
}

/** Ends the editor's worker and forgets its state. */
export function releaseEditor(editorId) {
  const s = editors.get(editorId)
  s?.worker?.terminate()
  editors.delete(editorId)
}

/** Remembers where the editor keeps its catalog (its heading plugin's list). */
export function noteHeadsRef(editorId, headsRef) {
  stateOf(editorId).headsRef = headsRef
}

/** markdown-it plugin; options: { editorId } as the editor passes them. */
export function workerPreviewPlugin(md, { editorId } = {}) {
  const s = stateOf(editorId)
  const render = md.render.bind(md)
  s.md = md
  s.render = render
  md.render = (src, env) => {
    if (src.length < WORKER_FROM || s.failed) return render(src, env)
    if (!s.active || s.src !== src) requestRender(editorId, src)
    if (!s.active) return render(src, env)
    const r = s.result
    if (r) fillHeads(s, r.heads)
    return r?.html ?? ''
  }
}
