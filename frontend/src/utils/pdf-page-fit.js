// Keeps every page of the PDF renderer in proportion.
//
// The renderer sizes each page slot from the first page and draws every page
// into a canvas as tall as the first page's canvas. For a page of another
// shape (a landscape page in a portrait document) it makes the canvas wider or
// narrower but stretches the page's on-screen box by the wrong factor, so
// such pages show squeezed or stretched, and can overflow the band. This
// module corrects those boxes after the renderer has sized them.

// Relative difference of shape below which a box is left as the renderer set
// it (its own rounding stays well inside this).
const SHAPE_TOLERANCE = 0.02

// Returns the on-screen size for a page canvas of canvasWidth x canvasHeight
// pixels: as tall as the slot, in the canvas's proportions, and narrowed
// (keeping proportions) to maxWidth when wider. Sizes are whole pixels.
export function fitPage(canvasWidth, canvasHeight, slotHeight, maxWidth) {
  const shape = canvasWidth / canvasHeight
  let width = shape * slotHeight
  let height = slotHeight
  if (width > maxWidth) {
    width = maxWidth
    height = maxWidth / shape
  }
  return { width: Math.floor(width), height: Math.floor(height) }
}

// Corrects the box of every page canvas in the renderer's band `wrapper`
// whose shape differs from its canvas's. Returns the number of boxes changed.
export function fitPages(wrapper) {
  const maxWidth = wrapper.getBoundingClientRect().width - 20
  let changed = 0
  for (const canvas of wrapper.querySelectorAll('canvas')) {
    const boxWidth = parseFloat(canvas.style.width)
    const boxHeight = parseFloat(canvas.style.height)
    if (!(boxWidth > 0 && boxHeight > 0 && canvas.width > 0 && canvas.height > 0)) continue
    const canvasShape = canvas.width / canvas.height
    if (Math.abs(boxWidth / boxHeight - canvasShape) / canvasShape <= SHAPE_TOLERANCE) continue
    const { width, height } = fitPage(canvas.width, canvas.height, boxHeight, maxWidth)
    canvas.style.width = `${width}px`
    canvas.style.height = `${height}px`
    changed++
  }
  return changed
}
