// Where the page's own copy of pdf.js's worker script, character maps and
// standard fonts is served (see plugins/pdfjs-assets.js). pdf.js resolves these inside a blob:
// worker, where a relative address means nothing, so they are made absolute
// against the document.

import workerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url'

// Returns the absolute address of pdf.js's worker script.
export function pdfjsWorkerUrl(baseUri = document.baseURI) {
  return new URL(workerUrl, baseUri).href
}

// Returns the address a module worker is started from to run the worker
// script at `src`, as pdf.js itself does: the script's own address when it
// has the page's origin, else a small blob: module that imports it (a page
// served from a custom scheme has an opaque origin, and a worker cannot be
// started from another origin's address).
export function workerStartUrl(src, pageUrl = window.location.href) {
  let sameOrigin = false
  try {
    const page = new URL(pageUrl)
    sameOrigin = page.origin !== 'null' && new URL(src, page).origin === page.origin
  } catch {
    sameOrigin = false
  }
  if (sameOrigin) return src
  return URL.createObjectURL(new Blob([`await import(${JSON.stringify(src)});`], { type: 'text/javascript' }))
}

// Returns the absolute address of the folder holding cmaps/ and
// standard_fonts/, ending in "/".
export function pdfjsStaticUrl(baseUri = document.baseURI, base = import.meta.env.BASE_URL) {
  return new URL(`${base}assets/pdfjs/`, baseUri).href
}

// Returns the extra pdf.js document options for the bundled standard fonts
// (the renderer itself takes the character maps from `${staticUrl}cmaps/`).
export function pdfjsDocumentOptions(staticUrl = pdfjsStaticUrl()) {
  return { standardFontDataUrl: `${staticUrl}standard_fonts/` }
}
