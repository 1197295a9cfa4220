// Geometry of the PDF view: how large pages are drawn, where each page sits in
// the band, and which pages are drawn for a scroll offset.
//
// The band is the grey strip that holds the pages: 30 px of space above and
// below, pages 10 px apart, every page slot as tall as the first page. Sizes
// in CSS pixels; page sizes in PDF points (the page's size at scale 1).

export const BAND_PADDING = 30
export const PAGE_GAP = 10
// Space the band keeps free beside a page: the available width is the band's
// width less this.
export const SIDE_SPACE = 20
// Largest canvas drawn for one page, in device pixels. Larger pages are drawn
// with fewer pixels per CSS pixel, so that a deep zoom cannot ask for a
// canvas the web view refuses or that fills the memory.
export const MAX_CANVAS_PIXELS = 4096 * 4096

// Zoom limits, in CSS pixels per PDF point.
export const MIN_ZOOM = 0.1
export const MAX_ZOOM = 8
// Each zoom step multiplies or divides the scale by this.
export const ZOOM_STEP = 1.25

// Device pixels per CSS pixel of scale a page is drawn with: 2, or 1.5 on a
// screen whose device pixel ratio is above 2.
export function pixelFactor(devicePixelRatio = 1) {
  return devicePixelRatio > 2 ? 1.5 : 2
}

// The scale the first page is drawn at in the standard layout, from its width
// at scale 1 and the available width: 0.5 if more than twice as wide, 1 if
// wider, else 2.
export function autoRenderScale(pageWidth, available) {
  if (pageWidth > available * 2) return 0.5
  if (pageWidth > available) return 1
  return 2
}

// Returns the layout of a document whose first page is `first` ({ width,
// height } at scale 1), for the zoom `zoom`:
//   { mode: 'auto' }            the standard layout (the scale rule above,
//                               shrunk to the available width)
//   { mode: 'width' }           first page as wide as the available width
//   { mode: 'page' }            first page wholly visible in a box `boxHeight` tall
//   { mode: 'scale', scale }    `scale` CSS pixels per point
// `available` is the band's width less SIDE_SPACE. The result:
//   scale        CSS pixels per point of the first page as shown
//   renderScale  scale the first page's canvas is drawn at (before the
//                pixel factor)
//   width, height  the first page's box (whole CSS pixels); height is the
//                slot height of every page
//   canvasWidth, canvasHeight  the first page's canvas in device pixels
//   bandWidth    the band's width in CSS pixels, or null to fill the box
export function documentLayout(first, { zoom = { mode: 'auto' }, available, boxHeight = 0, dpr = 1 }) {
  const factor = pixelFactor(dpr)
  if (zoom.mode === 'auto') {
    const renderScale = autoRenderScale(first.width, available)
    const w = first.width * renderScale
    const h = first.height * renderScale
    let width = Math.floor(w)
    let height = Math.floor(h)
    if (width > available) {
      height = Math.floor((height * available) / width)
      width = Math.floor(available)
    }
    return {
      scale: width / first.width,
      renderScale,
      width,
      height,
      canvasWidth: Math.floor(w * factor),
      canvasHeight: Math.floor(h * factor),
      bandWidth: null,
    }
  }
  let scale
  if (zoom.mode === 'width') scale = available / first.width
  else if (zoom.mode === 'page')
    scale = Math.min(available / first.width, Math.max(boxHeight - 2 * PAGE_GAP, 1) / first.height)
  else scale = zoom.scale
  scale = clampZoom(scale)
  const width = Math.max(1, Math.floor(first.width * scale))
  const height = Math.max(1, Math.floor(first.height * scale))
  const pixels = canvasPixels(width, height, factor)
  return {
    scale,
    renderScale: scale,
    width,
    height,
    canvasWidth: pixels.width,
    canvasHeight: pixels.height,
    bandWidth: width > available ? width + SIDE_SPACE : null,
  }
}

// Device-pixel size of a canvas for a box of width x height CSS pixels at
// `factor` pixels per CSS pixel, kept under MAX_CANVAS_PIXELS.
export function canvasPixels(width, height, factor) {
  let f = factor
  if (width * height * f * f > MAX_CANVAS_PIXELS) f = Math.sqrt(MAX_CANVAS_PIXELS / (width * height))
  return { width: Math.max(1, Math.floor(width * f)), height: Math.max(1, Math.floor(height * f)) }
}

export function clampZoom(scale) {
  return Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, scale))
}

// The zoom one step in (`direction` 1) or out (-1) from the shown scale.
export function stepZoom(scale, direction) {
  return { mode: 'scale', scale: clampZoom(direction > 0 ? scale * ZOOM_STEP : scale / ZOOM_STEP) }
}

// Slot height: a page and the gap after it.
export function slotHeight(pageHeight) {
  return pageHeight + PAGE_GAP
}

// The band's content height for `pages` pages `pageHeight` tall.
export function bandHeight(pageHeight, pages) {
  return slotHeight(pageHeight) * pages - PAGE_GAP
}

// Offset of page `n` (1-based) from the band's top.
export function pageTop(n, pageHeight) {
  return (n - 1) * slotHeight(pageHeight) + BAND_PADDING
}

// Pages drawn at a time for a box `boxHeight` tall.
export function batchSize(boxHeight, pageHeight) {
  return Math.ceil(boxHeight / slotHeight(pageHeight)) + 4
}

// The pages drawn for the scroll offset `scrollTop`: { first, last }, both
// 1-based and inclusive.
export function drawnRange(scrollTop, pageHeight, count, pages) {
  const k = Math.floor(Math.max(scrollTop - BAND_PADDING, 0) / slotHeight(pageHeight))
  const first = Math.max(k - 1, 1)
  return { first, last: Math.min(first + count - 1, pages) }
}

// The page shown at the top of a box scrolled to `scrollTop`: the page whose
// slot holds the box's top, or the next one when less than half of that slot
// is still in view.
export function currentPage(scrollTop, pageHeight, pages) {
  if (pages < 1) return 0
  const slot = slotHeight(pageHeight)
  const n = Math.floor((scrollTop - BAND_PADDING + slot / 2) / slot) + 1
  return Math.min(Math.max(n, 1), pages)
}

// The scroll offset that shows page `n` with PAGE_GAP of grey above it.
export function scrollTopForPage(n, pageHeight) {
  return Math.max(pageTop(n, pageHeight) - PAGE_GAP, 0)
}
