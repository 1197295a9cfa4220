// A pdf.js worker owned by one PDF view.
//
// Left alone, pdf.js creates a worker for each document and ends it only when
// the document is destroyed after it finished loading. Handing each document
// a worker of the view's own, and ending it when the view goes, releases the
// worker and the whole file on every way out, also while the document still
// loads.

// `lib` is the pdf.js module. `get()` creates the worker on first use and
// returns the same worker afterwards. After `release()` it returns an ended
// worker, so that a document that only gets to load after the view has gone
// fails at once instead of starting a worker of its own. `release()` ends the
// worker; later calls do nothing. Main thread only.
export function createViewWorker(lib) {
  let worker = null
  let released = false
  return {
    get() {
      if (!worker) {
        worker = new lib.PDFWorker()
        if (released) worker.destroy()
      }
      return worker
    },
    release() {
      if (released) return
      released = true
      worker?.destroy()
    },
  }
}
