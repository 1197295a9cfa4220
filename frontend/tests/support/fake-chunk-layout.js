// A layout for ChunkView without a web view: the chunks' elements stacked in
// order, an empty one as high as its style says, one holding blocks
// BLOCK_HEIGHT px per element (a block's top is its chunk's plus that per
// block before it), a group of chunk elements as high as they are together.
// `state` holds the view's top and height.
export const BLOCK_HEIGHT = 40

export function fakeChunkLayout({ top = 0, height = 100 } = {}) {
  const state = { top, height }
  const isGroup = (el) => el.classList?.contains('kivo-chunk-group')
  const heightOf = (el) =>
    isGroup(el)
      ? [...el.children].reduce((sum, c) => sum + heightOf(c), 0)
      : el.style.height
        ? parseFloat(el.style.height)
        : el.children.length * BLOCK_HEIGHT
  return {
    state,
    view: () => ({ top: state.top, height: state.height }),
    top(el) {
      // A block in a chunk: below the blocks before it.
      if (el.parentNode?.classList?.contains('kivo-chunk')) {
        return this.top(el.parentNode) + [...el.parentNode.children].indexOf(el) * BLOCK_HEIGHT
      }
      let y = isGroup(el.parentNode) ? this.top(el.parentNode) : 0
      for (const c of el.parentNode.children) {
        if (c === el) return y
        y += heightOf(c)
      }
      throw new Error('not in the preview')
    },
    height: heightOf,
    scrollBy(dy) {
      state.top += dy
    },
    // The chunk holding `el` in the middle of the view.
    scrollIntoView(el) {
      const chunk = el.closest('.kivo-chunk')
      state.top = Math.max(0, this.top(chunk) + heightOf(chunk) / 2 - state.height / 2)
    },
  }
}
