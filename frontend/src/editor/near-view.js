// Marks the top-level blocks of a large preview that are in or near its view
// (NEAR_CLASS). KaTeX draws a formula with dozens of relatively positioned
// spans; the web view keeps a layer for each positioned element and walks all
// of them after every layout, so a 1 MB document with a formula per section
// made every keystroke anywhere on the page cost a walk over ~10,000 layers.
// Relative positioning moves only where a box is painted, never where any box
// is laid out, so the stylesheet (progressive-preview.css) positions the
// formulas' spans only in blocks that carry NEAR_CLASS: the layout is the same
// either way and the blocks far from view hold no layers.

/** Class of a block that is in or near the view. */
export const NEAR_CLASS = 'kivo-near'

// The index of the first element of `els` whose bottom is below `y`
// (elements are in document order, so their tops and bottoms only grow).
function firstBelow(els, y, box) {
  let lo = 0
  let hi = els.length
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (box(els[mid]).bottom <= y) lo = mid + 1
    else hi = mid
  }
  return lo
}

// The element's top and bottom in `scroller`'s content (0 at its content's top).
function boxIn(scroller) {
  const base = scroller.getBoundingClientRect().top - scroller.scrollTop
  return (el) => {
    const r = el.getBoundingClientRect()
    return { top: r.top - base, bottom: r.bottom - base }
  }
}

/**
 * Returns { update(), mark(nodes), dispose() } for the blocks (element
 * children) of `root` shown in the scrolling element `scroller`: `update()`
 * gives NEAR_CLASS to the blocks within `margin` viewport heights above or
 * below the view and takes it from the others marked before; it runs by
 * itself on every scroll of `scroller` (once per frame). `mark(nodes)` gives
 * it to new blocks known to be near (the first screen, an edit's blocks)
 * without asking the layout; an update in the next frame corrects it.
 * `measure(scroller)` returns the function that gives an element's
 * { top, bottom } in the scroller's content (from the layout by default);
 * `elements()` the blocks in document order (by default `root`'s children).
 * Page thread only.
 */
export function createNearView(root, scroller, { margin = 1, measure = boxIn, elements = () => root.children } = {}) {
  let marked = new Set()
  let frame = 0

  function update() {
    frame = 0
    const els = elements()
    const view = scroller.clientHeight
    const from = scroller.scrollTop - view * margin
    const to = scroller.scrollTop + view * (1 + margin)
    const box = measure(scroller)
    const next = new Set()
    for (let i = firstBelow(els, from, box); i < els.length && box(els[i]).top < to; i++) next.add(els[i])
    for (const el of marked) if (!next.has(el)) el.classList.remove(NEAR_CLASS)
    for (const el of next) if (!marked.has(el)) el.classList.add(NEAR_CLASS)
    marked = next
  }

  const onScroll = () => {
    if (!frame) frame = requestAnimationFrame(update)
  }
  scroller.addEventListener('scroll', onScroll, { passive: true })

  function mark(nodes) {
    for (const n of nodes) {
      if (n.nodeType !== Node.ELEMENT_NODE) continue
      n.classList.add(NEAR_CLASS)
      marked.add(n)
    }
    // Blocks may also arrive beyond the margin (a large preview attaches
    // chunks further out than that): the next frame's update takes their
    // mark away again.
    onScroll()
  }

  return {
    update,
    mark,
    dispose() {
      cancelAnimationFrame(frame)
      scroller.removeEventListener('scroll', onScroll)
      for (const el of marked) el.classList.remove(NEAR_CLASS)
      marked = new Set()
    },
  }
}
