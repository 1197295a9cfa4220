// pdf.js workers for the PDF views.
//
// Left alone, pdf.js creates a worker for each document and ends it only when
// the document is destroyed after it finished loading. Handing each document
// a worker of the view's own, and ending it when the view goes, releases the
// worker and the whole file on every way out, also while the document still
// loads.
//
// Starting a worker costs loading and compiling pdf.js's worker module (over
// 1 MB) in the worker's thread, which would come first on every open. So one
// spare worker is started ahead of need, while the page is idle: a view takes
// it (and owns it from then on) and the next spare is started after the
// view's first pages are drawn. The spare is a plain module worker running
// pdf.js's worker script; pdf.js adopts it as the port of a PDFWorker. It
// needs only the script's address, not the pdf.js library itself.

import { workerStartUrl } from './pdfjs-assets.js'

let spare = null
let spareTimer = null

// Spare workers whose script failed to load: never handed over.
const failed = new WeakSet()

function startModuleWorker(src) {
  const url = workerStartUrl(src)
  const worker = new Worker(url, { type: 'module' })
  // pdf.js's worker says "ready" once its module has loaded: the time the
  // spare took is marked for the benchmark, and the blob: module (if one was
  // needed) has been read by then.
  performance.mark?.('kivo-pdf:spare-start')
  const loaded = () => {
    if (url !== src) URL.revokeObjectURL(url)
  }
  worker.addEventListener(
    'message',
    () => {
      performance.mark?.('kivo-pdf:spare-ready')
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

// Starts the spare worker for `src` (the worker script's absolute address)
// unless one is waiting already. `create(src)` makes the worker; by default
// a module Worker (see workerStartUrl). Returns the spare, or null when workers cannot be made
// here (then views start their own). Main thread only.
export function startSpareWorker(src, create = startModuleWorker) {
  if (spare) return spare
  try {
    spare = create(src)
  } catch (error) {
    console.warn('PDF worker:', error)
    spare = null
  }
  return spare
}

// Starts the spare worker `delay` ms from now (once the page has had that
// long to settle), unless a start is planned or a spare waits already.
// Main thread only.
export function startSpareWorkerSoon(src, delay, create) {
  if (spare || spareTimer) return
  spareTimer = setTimeout(() => {
    spareTimer = null
    startSpareWorker(src, create)
  }, delay)
}

// Hands the spare worker over to the caller, who owns it from then on (and
// must terminate it); null when there is none or its script failed to load
// (then pdf.js starts a worker its own way). Main thread only.
export function takeSpareWorker() {
  const worker = spare
  spare = null
  if (worker && failed.has(worker)) {
    worker.terminate()
    return null
  }
  return worker
}

// `lib` is the pdf.js module. `get()` returns the view's pdf.js worker
// (PDFWorker), made on first use from the spare worker when one waits
// (`take()`), else started anew; later calls return the same worker. After
// `release()` it returns an ended worker, so that a document that only gets
// to load after the view has gone fails at once instead of starting a worker
// of its own. `release()` ends the worker; later calls do nothing. Main
// thread only.
export function createViewWorker(lib, take = takeSpareWorker) {
  let worker = null
  let port = null // the adopted spare, ended with the worker
  let released = false
  const end = () => {
    worker.destroy()
    port?.terminate()
  }
  return {
    get() {
      if (!worker) {
        port = released ? null : take()
        worker = port ? new lib.PDFWorker({ port }) : new lib.PDFWorker()
        if (released) end()
      }
      return worker
    },
    release() {
      if (released) return
      released = true
      if (worker) end()
    },
  }
}
