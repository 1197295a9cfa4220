// pdf.js workers for the PDF views.
//
// Starting a worker costs loading and compiling pdf.js's worker module (over
// 1 MB) in the worker's thread, and a fresh worker then parses a document
// with code the engine has not optimised yet. So the views share one worker
// for the page's whole life: it is started while the page is idle after
// start (startPdfWorkerSoon) and every document is opened on it. A view ends
// its document (the loading task's destroy(), which also stops a document
// still loading), never the shared worker.
//
// The worker is started as a plain module worker running pdf.js's worker
// script, which pdf.js adopts as the port of a PDFWorker; starting it needs
// only the script's address, not the pdf.js library itself.
import { workerStartUrl } from './pdfjs-assets.js'
import { backgroundWorkHeld, whenBackgroundWorkFree } from './background-work.js'

let started = null // the module worker started ahead, until adopted
let plan = null // the planned start ahead ({ timer }) until it runs or is dropped
const shared = new WeakMap() // pdf.js module -> { worker: PDFWorker, port }
// Workers whose script failed to load: never adopted.
const failed = new WeakSet()

function startModuleWorker(src) {
  const url = workerStartUrl(src)
  const worker = new Worker(url, { type: 'module' })
  // pdf.js's worker says "ready" once its module has loaded: the time it
  // took is marked for the benchmark, and the blob: module (if one was
  // needed) has been read by then.
  performance.mark?.('kivo-pdf:worker-start')
  const loaded = () => {
    if (url !== src) URL.revokeObjectURL(url)
  }
  worker.addEventListener(
    'message',
    () => {
      performance.mark?.('kivo-pdf:worker-loaded')
      loaded()
    },
    { once: true },
  )
  worker.addEventListener(
    'error',
    () => {
      failed.add(worker)
      loaded()
    },
    { once: true },
  )
  return worker
}

// Starts the worker for `src` (the worker script's absolute address) unless
// one was started already. `create(src)` makes it; by default a module
// Worker (see workerStartUrl). Returns it, or null when workers cannot be
// made here (then pdf.js starts one its own way). Main thread only.
export function startPdfWorker(src, create = startModuleWorker) {
  if (started) return started
  try {
    started = create(src)
  } catch (error) {
    console.warn('PDF worker:', error)
    started = null
  }
  return started
}

// Starts the worker `delay` ms from now (once the page has had that long to
// settle), unless a start is planned or one was started. While a large
// document is being read (see background-work.js) the start waits for the
// read to end and then for `delay` ms again. Main thread only.
export function startPdfWorkerSoon(src, delay, create) {
  if (started || plan) return
  const mine = { timer: null }
  plan = mine
  const arm = () => {
    mine.timer = setTimeout(() => {
      mine.timer = null
      if (plan !== mine) return
      if (backgroundWorkHeld()) {
        whenBackgroundWorkFree(() => {
          if (plan === mine) arm()
        })
        return
      }
      plan = null
      startPdfWorker(src, create)
    }, delay)
  }
  arm()
}

// Hands the worker started ahead over to the caller, who owns it from then on
// (and must terminate it); null when there is none or its script failed to
// load. Main thread only.
export function takeStartedWorker() {
  const worker = started
  started = null
  if (worker && failed.has(worker)) {
    worker.terminate()
    return null
  }
  return worker
}

// Returns the page's shared pdf.js worker (a PDFWorker of the pdf.js module
// `lib`), made on first use from the worker started ahead when there is one,
// else started by pdf.js (and then a start still planned is dropped); made
// anew if it was destroyed. Main thread only.
export function sharedPdfWorker(lib, take = takeStartedWorker) {
  let entry = shared.get(lib)
  if (!entry || entry.worker.destroyed) {
    const port = take()
    if (!port && plan) {
      // A view came before the planned start: pdf.js starts the worker it
      // shares now, and a second one started later would only sit idle.
      clearTimeout(plan.timer)
      plan = null
    }
    entry = { worker: port ? new lib.PDFWorker({ port }) : new lib.PDFWorker(), port }
    shared.set(lib, entry)
  }
  return entry.worker
}

// Whether the shared worker of `lib` was the one started ahead.
export function sharedWorkerWasStartedAhead(lib) {
  return !!shared.get(lib)?.port
}

// A view's (or a reader's) lease on a pdf.js worker of the module `lib`.
// `get()` returns the worker: the shared one, or with { own: true } a worker
// of the lease's own, made on first use; later calls return the same worker.
// `release()` ends an own worker (the shared one keeps running); later calls
// do nothing. After release(), get() returns an ended worker, so that a
// document that only gets to load after its view has gone fails at once
// instead of loading into a live worker. Main thread only.
export function createViewWorker(lib, { own = false, shared: getShared = sharedPdfWorker } = {}) {
  let worker = null
  let released = false
  return {
    get() {
      if (!worker) {
        if (released) {
          worker = new lib.PDFWorker()
          worker.destroy()
        } else {
          worker = own ? new lib.PDFWorker() : getShared(lib)
        }
      }
      return worker
    },
    release() {
      if (released) return
      released = true
      if (own) worker?.destroy()
      else worker = null
    },
  }
}
