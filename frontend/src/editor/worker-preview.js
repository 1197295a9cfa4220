// Large Markdown documents are rendered in the Markdown worker instead of on
// the page's thread (markdown-worker.js). The page side, per editor:
// - `requestRender(editorId, text, settings)` is called by the view with the
//   whole text (opening, reloading, or when the worker is not in step);
//   documents of WORKER_FROM characters or more are sent to the worker at once
//   (a newer text supersedes an older one still being rendered), smaller ones
//   are left to the editor as before.
// - `requestBeginning(editorId, text, settings)` may come before that with the
//   beginning of a very large text (the file's first bytes, decoded while the
//   rest is): the worker renders the first screens from it meanwhile.
// - `requestChanges(editorId, edits, length)` is called by the view on every
//   edit of a large text: only the edits travel (text-edits.js), the worker
//   applies them to the text it holds. `noteText(editorId, text)` then tells
//   which string that text is, once the view has it, so the whole text is not
//   sent again.
// - `workerPreviewPlugin` (markdown-it, installed in every editor instance)
//   answers the editor's own rendering of a large document with the worker's
//   HTML for that text when it is ready, and otherwise with the latest HTML
//   there is (the preview follows the worker's results by itself).
// - `watchResults(editorId, listener)` lets the preview follow every result:
//   { src, html, blocks: [{ id, line, html, htmlLine }], heads, complete }
//   (`blocks` is the editor's one list, changed in place by later results)
//   (`html`, the whole document's, is joined from the chunks when read).
// - `releaseEditor(editorId)` ends the editor's worker.
import MarkdownWorker from './markdown-worker.js?worker'
import { probeCodeHead } from './markdown-render.js'
import { applyChunkDelta, joinChunks, sameHeads } from './chunk-delta.js'
import { nextTick, toRaw } from 'vue'
import { traced, traceMark, tracing } from './md-trace.js'
import { PREFIX_SIZE } from './prefix-first.js'

/** Documents of this many characters or more are rendered in the worker. */
export const WORKER_FROM = 64 * 1024
/**
 * Documents of this many characters or more are first shown from their
 * beginning (about PREFIX_SIZE characters, see markdown-worker.js) when opened.
 */
export const HEAD_FIRST_FROM = 1024 * 1024

/**
 * The first part of a beginning handed over by requestBeginning is cut at
 * about this many characters: a few screens, so that it is quickly rendered.
 */
export const BEGINNING_PART = 8 * 1024

const editors = new Map()

function stateOf(editorId) {
  let s = editors.get(editorId)
  if (!s) {
    s = {
      editorId,
      md: null, // the editor's markdown-it instance and its own render
      render: null,
      headsRef: null,
      worker: null,
      started: false, // the worker was sent its options
      failed: false,
      active: false,
      gen: 0,
      sources: new Map(), // request id → text (null: not known here), until answered
      src: null, // the text the worker holds, when known as a string here
      synced: false, // the worker holds the editor's text (all edits sent)
      result: null,
      completed: false, // a complete result came (the whole document was rendered once)
      blocks: [], // the chunks of the worker's last result: { id, line, html, htmlLine }
      heads: [], // the headings of the worker's last complete result
      headsFilled: null, // the headings last put in the editor's catalog
      headsFilledFrom: null, // the worker's headings they were made from
      listeners: new Set(),
      settings: () => ({}),
      current: null, // the editor's text now (see setTextSource)
      waiting: null, // a large text handed over before the editor existed
      waitingBeginning: null, // the same for a text's beginning
      beginning: null, // a beginning the worker was sent, while its whole text was not
      whenStarted: [], // called once the worker was started (or could not be)
      deferred: null, // a whole text to post once the beginning's first part is shown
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

// Lists `heads` in the editor's catalog, unless it lists them already. The
// list is replaced, not refilled: a large document has thousands of
// headings, and the catalog's list is reactive item by item.
function fillHeads(s, heads) {
  const ref = s.headsRef
  const list = ref?.value
  if (!list) return
  const raw = toRaw(list)
  if (raw === s.headsFilled && s.headsFilledFrom === heads) return
  if (!sameHeads(raw, heads)) ref.value = heads.map((h) => ({ text: h.text, level: h.level, line: h.line }))
  s.headsFilled = toRaw(ref.value)
  s.headsFilledFrom = heads
}

// Creates the editor's worker so that it loads while the editor is being
// made. Returns false when that failed.
function spawn(s) {
  if (s.worker) return true
  try {
    s.worker = new MarkdownWorker()
  } catch (err) {
    console.error('Markdown 预览线程无法启动:', err)
    s.worker = null
    s.failed = true
    return false
  }
  s.worker.onmessage = ({ data }) => traced(`md.${data.type}`, () => onResult(s, data))
  s.worker.onerror = (event) => {
    console.error('Markdown 预览线程出错:', event.message)
    s.failed = true
    s.active = false
  }
  return true
}

function startWorker(s, editorId) {
  const started = tryStartWorker(s, editorId)
  for (const call of s.whenStarted.splice(0)) call()
  return started
}

function tryStartWorker(s, editorId) {
  let options
  try {
    const settings = s.settings()
    const head = probeCodeHead(s.render('```js\nx\n```\n', { srcLines: ['```js', 'x', '```', ''] }))
    if (!head) throw new Error('unexpected code block markup')
    options = { editorId, ...head, ...settings }
  } catch (err) {
    console.error('Markdown 预览线程无法启动:', err)
    s.failed = true
    return false
  }
  if (!spawn(s)) return false
  s.worker.postMessage({ type: 'options', options })
  s.started = true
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
  if (data.type === 'lost') {
    // The worker could not apply the edits: it gets the whole text again.
    s.synced = false
    s.src = null
    const text = s.current?.()
    if (text != null) requestRender(s.editorId, text)
    return
  }
  traceMark(data.complete ? 'md.worker.complete' : 'md.worker.part', data.took)
  s.blocks = traced('md.result.delta', () => applyChunkDelta(s.blocks, data))
  // Headings come with complete results only, and only when they changed.
  if (data.complete && data.heads) s.heads = data.heads
  const src = s.sources.get(data.id)
  if (data.complete) for (const id of s.sources.keys()) if (id <= data.id) s.sources.delete(id)
  // Only the answer to the latest request is shown.
  if (data.id !== s.gen || src === undefined) return
  s.result = resultOf(src, s.blocks, { heads: data.complete ? s.heads : data.heads, complete: data.complete })
  // The whole text held back goes once this is painted (before the editor
  // takes the text, see firstResultShown).
  if (s.deferred) requestAnimationFrame(() => setTimeout(() => flushDeferred(s), 0))
  if (data.complete) {
    s.completed = true
    traced('md.result.heads', () => fillHeads(s, s.heads))
  }
  traced('md.result.show', () => {
    for (const listener of s.listeners) listener(s.result)
  })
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
  s.waiting = null
  // A beginning still waiting for the editor goes first when this text
  // starts with it; one sent already is waited for.
  const beginning = s.waitingBeginning
  const sent = s.beginning
  s.waitingBeginning = null
  s.beginning = null
  if (text.length < WORKER_FROM || s.failed) {
    s.active = false
    s.synced = false
    return false
  }
  // Before the editor is created: the worker loads meanwhile, and the
  // editor's first rendering starts it with this text (whatever text that
  // rendering is of: the view may hold a very large one back until the
  // preview shows its beginning).
  if (!s.render) {
    if (!spawn(s)) return true
    s.waiting = text
    if (beginning !== null && text.startsWith(beginning)) s.waitingBeginning = beginning
    return true
  }
  if (!s.started && !startWorker(s, editorId)) return false
  if (beginning !== null && !s.result && text.startsWith(beginning)) postBeginning(s, beginning)
  else if (sent !== null && !s.result && text.startsWith(sent)) s.beginning = sent
  s.active = true
  if (s.src === text) return true
  s.src = text
  s.synced = true
  s.deferred = text
  // While the worker renders the first part of a beginning of this text, the
  // whole text (a copy of megabytes on the page's thread and the worker's)
  // waits until that part is shown.
  if (s.beginning === null || s.result) flushDeferred(s)
  return true
}

// Posts the whole text held back by requestRender, if any.
function flushDeferred(s) {
  const text = s.deferred
  if (text === null) return
  s.deferred = null
  s.beginning = null
  const id = ++s.gen
  s.sources.set(id, text)
  // Until the whole document was rendered once, the worker sends what it has
  // as it goes, for every request (an edit in the part shown shows at once).
  const partial = !s.completed
  const head = !s.result && text.length >= HEAD_FIRST_FROM ? PREFIX_SIZE : 0
  traced('md.post', () => s.worker.postMessage({ type: 'render', id, src: text, partial, head }))
}

/**
 * Hands the worker `text`, the beginning of a very large text that a later
 * `requestRender` gives whole, so that it renders the first screens while
 * the rest is read: its first part (cut as for the whole, within complete
 * lines) is rendered and shown; the whole text then continues from there.
 * `settings` as for requestRender. Before the editor exists the beginning
 * waits for its first rendering. Does nothing (returns false) once the
 * worker was given a whole text, or when the worker cannot start. Page
 * thread only.
 */
export function requestBeginning(editorId, text, settings = null) {
  const s = stateOf(editorId)
  if (s.failed || s.src !== null || s.result || s.waiting !== null || text.length < WORKER_FROM) return false
  if (settings) s.settings = settings
  if (!s.render) {
    if (!spawn(s)) return false
    s.waitingBeginning = text
    return true
  }
  s.waitingBeginning = null
  if (!s.started && !startWorker(s, editorId)) return false
  postBeginning(s, text)
  return true
}

function postBeginning(s, text) {
  s.active = true
  s.beginning = text
  const id = ++s.gen
  s.sources.set(id, null)
  traced('md.postBeginning', () => s.worker.postMessage({ type: 'begin', id, src: text, head: BEGINNING_PART }))
}

/**
 * Forgets a beginning handed over by `requestBeginning` whose whole text
 * never came (the read failed): the preview shows nothing again. Page
 * thread only.
 */
export function dropBeginning(editorId) {
  const s = editors.get(editorId)
  if (!s) return
  s.waitingBeginning = null
  if (s.beginning === null) return
  s.beginning = null
  s.deferred = null
  // Later answers to it are still applied to the chunk list (it stays in
  // step with the worker's), but never shown.
  s.gen++
  const empty = resultOf(null, [], { heads: [], complete: false })
  for (const listener of s.listeners) listener(empty)
  s.result = null
  s.active = false
}

/**
 * Hands the edits of one editor transaction ([{ from, to, insert }] in
 * ascending order, positions in the text before it; see text-edits.js) to
 * the worker, which applies them to the text it holds; `length` is the
 * text's length after them. Returns true when sent; false when the worker
 * does not hold the text they apply to (not started, the text is small, or
 * an earlier edit was not sent), after which the next `requestRender` sends
 * the whole text. Page thread only.
 */
export function requestChanges(editorId, edits, length) {
  const s = editors.get(editorId)
  if (!s) return false
  if (!s.active || !s.synced || !s.started || length < WORKER_FROM) {
    traceMark('md.editRefused', 0)
    if (s.synced) s.src = null
    s.synced = false
    return false
  }
  flushDeferred(s)
  s.src = null
  const id = ++s.gen
  s.sources.set(id, null)
  s.worker.postMessage({ type: 'edit', id, edits, partial: !s.completed })
  return true
}

/**
 * Says that `text` is the editor's text after every edit handed to
 * `requestChanges` so far, so a `requestRender` of it sends nothing. Does
 * nothing when the worker is not in step. Page thread only.
 */
export function noteText(editorId, text) {
  const s = editors.get(editorId)
  if (!s?.synced || s.src !== null) return
  s.src = text
  if (s.sources.has(s.gen)) s.sources.set(s.gen, text)
}

/**
 * Gives the way to read the editor's text as it is now (`getText()`), used
 * when the worker must be sent the whole text again while the view's copy
 * may lag behind the editor. Page thread only.
 */
export function setTextSource(editorId, getText) {
  stateOf(editorId).current = getText
}

/**
 * Creates the editor's worker for a file of `size` bytes when it is large,
 * so that it loads while the file is read (a worker's script loads through
 * the page's thread, which is busy once the editor takes the text). Page
 * thread only.
 */
export function prepareWorker(editorId, size) {
  if (size >= WORKER_FROM) spawn(stateOf(editorId))
}

/**
 * Resolves once the worker's first result for the editor's text was shown
 * to the preview and painted, or `timeout` ms after the worker was given
 * the text, or at once when the worker is not rendering the text and will
 * not (a small text, or the worker failed). A text handed over before the
 * editor existed counts as rendered: the editor's first rendering starts
 * the worker with it (the time counts from then). Page thread only.
 */
export function firstResultShown(editorId, timeout) {
  const s = editors.get(editorId)
  if (!s || s.failed) return Promise.resolve()
  // A result shown just before (of the text's beginning) may not be painted yet.
  if (s.result) return new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)))
  if (!(s.active && s.started) && s.waiting === null && s.waitingBeginning === null) return Promise.resolve()
  return new Promise((resolve) => {
    let timer = 0
    const stop = watchResults(editorId, () => {
      stop()
      clearTimeout(timer)
      // After the frame that paints it, then a task.
      requestAnimationFrame(() => setTimeout(resolve, 0))
    })
    const startTimer = () => {
      if (s.failed) {
        stop()
        resolve()
        return
      }
      timer = setTimeout(() => {
        stop()
        resolve()
      }, timeout)
    }
    if (s.started || s.failed) startTimer()
    else s.whenStarted.push(startTimer)
  })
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
  if (s) s.waiting = s.waitingBeginning = null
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
    // The editor exists now: a text handed over before goes to the worker.
    if (s.waiting !== null && !s.started) requestRender(editorId, s.waiting)
    else if (s.waitingBeginning !== null && !s.started) requestBeginning(editorId, s.waitingBeginning)
    if (src.length < WORKER_FROM || s.failed) return render(src, env)
    // While the worker holds the editor's text it is never sent `src`: the
    // view hands the editor its text only when typing pauses, so `src` may be
    // older than what the worker has.
    if (!s.active || !s.synced) requestRender(editorId, s.current?.() || src)
    if (!s.active) return render(src, env)
    const r = s.result
    if (r) fillHeads(s, r.heads)
    if (tracing()) {
      // What the new HTML sets off (the library's watchers, the preview's).
      const t0 = performance.now()
      nextTick(() => traceMark('md.editorRenderWatchers', performance.now() - t0))
    }
    return traced('md.editorRender', () => r?.html ?? '')
  }
}
