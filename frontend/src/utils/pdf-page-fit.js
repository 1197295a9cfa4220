// The on-screen box of a PDF page shaped unlike the first page.
//
// Every page slot is as tall as the first page; a page of another shape (a
// landscape page in a portrait document) keeps its own proportions within its
// slot and the band's width.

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
