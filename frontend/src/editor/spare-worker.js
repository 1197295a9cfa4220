// A Markdown worker started with the page, warmed up and handed to the first
// editor of a large document.
//
// A fresh worker renders its first large document with code the engine has
// not optimised yet: every function starts in the interpreter, and the engine
// compiles the hot ones while the document is rendered, on the same two cores.
// Rendering a sample first (see warm-up.js) gets much of that done before the
// text comes. A worker made when the file's read starts has only the read's
// time for it; this one has had the time since the page started.
//
// The spare gives way to other work: when a large read of another document
// begins (it holds background work, see background-work.js) before an editor
// took the spare, the spare is ended, so that it takes neither a core nor
// memory from that document. (A Markdown editor takes it as its read starts,
// before the read holds background work.) Page thread only.
import MarkdownWorker from './markdown-worker.js?worker'
import { watchBackgroundWorkHolds } from '@/utils/background-work.js'

let spare = null // { worker, failed, stopWatching } until taken or ended

/**
 * Starts the spare worker, which warms up for `warmMs` from now (unless a
 * request comes first), unless there is one already. `create()` makes the
 * worker (by default the Markdown worker). Returns false when workers cannot
 * be made here.
 */
export function startSpareWorker(warmMs, create = () => new MarkdownWorker()) {
  if (spare) return true
  let worker
  try {
    worker = create()
  } catch (err) {
    console.warn('Markdown 预览线程无法预先启动:', err)
    return false
  }
  const mine = { worker, failed: false, stopWatching: null }
  // An error before an editor takes the worker would reach no handler.
  worker.addEventListener('error', () => {
    mine.failed = true
  })
  mine.stopWatching = watchBackgroundWorkHolds(() => {
    if (spare === mine) endSpareWorker()
  })
  worker.postMessage({ type: 'warm', ms: warmMs })
  spare = mine
  return true
}

/**
 * Hands the spare worker over to the caller, who owns it from then on (and
 * must terminate it); null when there is none or its script failed to load.
 */
export function takeSpareWorker() {
  const taken = spare
  if (!taken) return null
  spare = null
  taken.stopWatching()
  if (taken.failed) {
    taken.worker.terminate()
    return null
  }
  return taken.worker
}

/** Ends the spare worker, if there is one. */
export function endSpareWorker() {
  takeSpareWorker()?.terminate()
}
