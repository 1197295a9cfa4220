// Heights of a large preview's blocks before they are laid out.
//
// The top-level elements of a large document's preview are laid out and
// painted only near the view (`content-visibility: auto`, see
// progressive-preview.css). Until a block has been laid out once, the web view
// gives it the height in its `contain-intrinsic-size`, estimated here from its
// content, so that the preview's scroll height and the places of blocks far
// down (where scroll sync and find scroll to) come close to the real ones;
// once laid out, a block keeps its real height (the `auto` in the size).
// The estimate counts rows of text, code, table and list; `calibrate` scales
// it to the heights the blocks shown first really have.

// A row of body text, a row of code and the average advance of a character
// (a CJK character counts as two), in CSS pixels at the preview's 16px font.
const ROW = 26
const CODE_ROW = 22.4
const CHAR = 8
const WIDE = /[\u1100-\u115f\u2e80-\ua4cf\uac00-\ud7a3\uf900-\ufaff\ufe30-\ufe4f\uff00-\uff60\uffe0-\uffe6]/g
const HEADING_SCALE = { H1: 2, H2: 1.5, H3: 1.25, H4: 1, H5: 0.875, H6: 0.85 }

function textRows(text, width, scale = 1) {
  const wide = text.match(WIDE)?.length ?? 0
  const advance = (text.length + wide) * CHAR * scale
  return Math.max(1, Math.ceil(advance / Math.max(width, 100)))
}

/**
 * Estimated height in CSS pixels of the preview block `el` (a top-level
 * element of the rendered document) in a preview `width` pixels wide.
 * Reads only the element's tree, never its layout.
 */
export function estimateHeight(el, width) {
  const cls = el.classList
  if (cls.contains('md-editor-code')) {
    const head = 32
    if (el.tagName === 'DETAILS' && !el.hasAttribute('open')) return head
    const rows = el.querySelectorAll('[rn-wrapper] > span').length || (el.querySelector('code')?.textContent.split('\n').length ?? 1)
    return Math.round(head + rows * CODE_ROW + 28)
  }
  if (cls.contains('md-editor-katex-block')) return 60
  if (cls.contains('md-editor-echarts')) return Math.round((width * 3) / 4)
  if (cls.contains('md-editor-mermaid')) return 300
  const scale = HEADING_SCALE[el.tagName]
  if (scale) return Math.round(textRows(el.textContent, width, scale) * ROW * scale)
  if (el.tagName === 'TABLE') return el.querySelectorAll('tr').length * 38 + 2
  if (el.tagName === 'HR') return 1
  if (el.tagName === 'UL' || el.tagName === 'OL') {
    let rows = 0
    for (const li of el.querySelectorAll('li')) {
      // A nested list's text is counted at its own item.
      let own = ''
      for (const n of li.childNodes) if (n.nodeName !== 'UL' && n.nodeName !== 'OL') own += n.textContent
      rows += textRows(own, width - 32)
    }
    return Math.max(1, rows) * ROW
  }
  return textRows(el.textContent, width) * ROW
}

/**
 * Gives every element among `nodes` that has no size yet the estimated one,
 * scaled by `factor`, as its `contain-intrinsic-size` (`auto`, so the real
 * height replaces it once laid out).
 */
export function reserveSizes(nodes, width, factor = 1) {
  for (const n of nodes) {
    if (n.nodeType !== Node.ELEMENT_NODE || n.style.containIntrinsicSize) continue
    n.style.containIntrinsicSize = `auto ${Math.max(1, Math.round(estimateHeight(n, width) * factor))}px`
  }
}

/**
 * The factor that makes the estimates of `elements` (laid out already) add up
 * to their real heights (offsetHeight); 1 when there is nothing to go by.
 * Kept between 0.5 and 2 so one odd screen cannot skew the rest.
 */
export function calibrate(elements, width) {
  let real = 0
  let estimated = 0
  for (const el of elements) {
    if (el.nodeType !== Node.ELEMENT_NODE) continue
    real += el.offsetHeight
    estimated += estimateHeight(el, width)
  }
  if (!real || !estimated) return 1
  return Math.min(2, Math.max(0.5, real / estimated))
}
