// A pdf.js worker owned by one PDF view.
//
// The PDF renderer loads pdf.js itself (as window.pdfjsLib) and, left alone,
// lets each document create its own worker, which it releases only once the
// document has finished loading. A view discarded while its document still
// loads would leave that worker and the whole file in memory. Handing the
// renderer a worker of the view's own, and ending it when the view goes,
// releases everything on every way out.
//
// `get()` creates the worker on first use, once pdf.js is present (the
// renderer reads its document options only after it has loaded pdf.js), and
// returns the same worker afterwards; it returns undefined before pdf.js is
// loaded and after `release()`. `release()` ends the worker; later calls do
// nothing. Main thread only.
export function createViewWorker(win = window) {
  let worker = null
  let released = false
  return {
    get() {
      if (!worker && !released && win.pdfjsLib) worker = new win.pdfjsLib.PDFWorker()
      return worker ?? undefined
    },
    release() {
      released = true
      worker?.destroy()
      worker = null
    },
  }
}
