// Where the page's own copy of pdf.js's character maps and standard fonts is
// served (see plugins/pdfjs-assets.js). pdf.js resolves these inside a blob:
// worker, where a relative address means nothing, so they are made absolute
// against the document.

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
