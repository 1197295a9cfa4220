// A pdf.js worker owned by one PDF view.
//
// The PDF renderer loads pdf.js itself (as window.pdfjsLib) and, left alone,
// lets each document create its own worker, which it releases only once the
// document has finished loading. A view discarded while its document still
// loads would leave that worker and the whole file in memory. Handing the
// renderer a worker of the view's own, and ending it when the view goes,
// releases everything on every way out.
//
// The renderer also gives pdf.js its worker script as a data: URL of about
// 2.6 MB. The web view takes half a minute to import a data: URL that large
// into a worker, but starts the same script from a blob: URL in about two
// seconds, so the script is moved into a blob once per page.

// Returns a blob: URL holding the script of the data: URL `src`, or null when
// `src` is not a data: URL.
export function dataUrlToBlobUrl(src, url = URL) {
  if (typeof src !== 'string' || !src.startsWith('data:')) return null
  const comma = src.indexOf(',')
  if (comma < 0) return null
  const meta = src.slice(5, comma)
  const body = src.slice(comma + 1)
  let bytes
  if (/;base64$/i.test(meta)) {
    const text = atob(body)
    bytes = new Uint8Array(text.length)
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i)
  } else {
    bytes = new TextEncoder().encode(decodeURIComponent(body))
  }
  return url.createObjectURL(new Blob([bytes], { type: 'text/javascript' }))
}

// Points pdf.js at a blob: copy of its worker script when it was given a
// data: URL. Does nothing on later calls.
function useBlobWorkerScript(lib) {
  const options = lib.GlobalWorkerOptions
  const blobUrl = options && dataUrlToBlobUrl(options.workerSrc)
  if (blobUrl) options.workerSrc = blobUrl
}

// `get()` creates the worker on first use, once pdf.js is present (the
// renderer reads its document options only after it has loaded pdf.js), and
// returns the same worker afterwards; before pdf.js is loaded it returns
// undefined. After `release()` it returns an ended worker, so that a renderer
// that only gets to load its document after the view has gone fails at once
// instead of starting a worker of its own. `release()` ends the worker; later
// calls do nothing. Main thread only.
export function createViewWorker(win = window) {
  let worker = null
  let released = false
  return {
    get() {
      if (!worker && win.pdfjsLib) {
        useBlobWorkerScript(win.pdfjsLib)
        worker = new win.pdfjsLib.PDFWorker()
        if (released) worker.destroy()
      }
      return worker ?? undefined
    },
    release() {
      if (released) return
      released = true
      worker?.destroy()
    },
  }
}
