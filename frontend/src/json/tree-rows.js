// Rows of a JSON tree for drawing only the visible part of a large value.
//
// The tree shows the same rows as the small-document tree: an object or array
// takes an opening row, its members' rows and a closing row, or one row
// ("{...}" / "[...]") when collapsed; any other value takes one row. Instead
// of flattening the whole value into row objects on every change, `measure`
// counts the rows under each object and array once (one pass, no allocation
// per scalar), and `rowsAt` walks down to the rows asked for, skipping whole
// members by their counts.
//
// Paths name nodes as the small tree does: "root", root.key, root["odd key"],
// root[3]. Collapsed nodes are kept by path, so a collapse survives edits that
// keep its path.

const IDENTIFIER = /^[a-zA-Z_]\w*$/

/** The path of member `key` (a string key, or a number for arrays) of `parent`. */
export function childPath(parent, key) {
  if (typeof key === 'number') return `${parent}[${key}]`
  return IDENTIFIER.test(key) ? `${parent}.${key}` : `${parent}["${key}"]`
}

function isContainer(value) {
  return value !== null && typeof value === 'object'
}

/**
 * Counts rows. Returns { total, counts } where `counts` maps every object and
 * array that is drawn expanded to its number of rows. `collapsed` is a Set of
 * paths; an empty set skips building paths altogether. `counts` may be the
 * counts of an earlier value measured with the same `collapsed` set whose
 * unchanged members are shared with this one (same objects at the same
 * paths): their counts are taken as they are. `previous` (optional) is that
 * earlier value with its measured `{ value, total }`: when both are arrays
 * of the same length or objects with the same keys in the same order, only
 * the members that are not the same objects are counted (an edit inside one
 * member of a large array then costs that member, not a look at every one).
 */
export function measure(value, collapsed = new Set(), counts = new WeakMap(), rootPath = 'root', previous = null) {
  const withPaths = collapsed.size > 0
  const count = (v, path) => {
    if (!isContainer(v)) return 1
    if (withPaths && collapsed.has(path)) return 1
    const known = counts.get(v)
    if (known !== undefined) return known
    let n = 2
    if (Array.isArray(v)) {
      for (let i = 0; i < v.length; i++) {
        const c = v[i]
        n += isContainer(c) ? count(c, withPaths ? childPath(path, i) : '') : 1
      }
    } else {
      for (const k in v) {
        const c = v[k]
        n += isContainer(c) ? count(c, withPaths ? childPath(path, k) : '') : 1
      }
    }
    counts.set(v, n)
    return n
  }
  // Rows of an earlier member as counted then; undefined when not known.
  const rowsBefore = (v, path) => {
    if (!isContainer(v)) return 1
    if (withPaths && collapsed.has(path)) return 1
    return counts.get(v)
  }
  // The root's rows from the earlier root's, or undefined when that does not apply.
  const fromPrevious = () => {
    const before = previous?.value
    if (!isContainer(value) || !isContainer(before) || value === before) return undefined
    if (withPaths && collapsed.has(rootPath)) return undefined
    if (counts.get(before) !== previous.total) return undefined
    const array = Array.isArray(value)
    if (array !== Array.isArray(before)) return undefined
    let keys = null
    if (array) {
      if (value.length !== before.length) return undefined
    } else {
      keys = Object.keys(value)
      const old = Object.keys(before)
      if (keys.length !== old.length) return undefined
      for (let i = 0; i < keys.length; i++) if (keys[i] !== old[i]) return undefined
    }
    let n = previous.total
    const size = array ? value.length : keys.length
    for (let i = 0; i < size; i++) {
      const k = array ? i : keys[i]
      const now = value[k]
      const then = before[k]
      if (now === then) continue
      const path = withPaths ? childPath(rootPath, k) : ''
      const old = rowsBefore(then, path)
      if (old === undefined) return undefined
      n += count(now, path) - old
    }
    return n
  }
  const shortcut = fromPrevious()
  if (shortcut !== undefined) {
    counts.set(value, shortcut)
    return { total: shortcut, counts }
  }
  const total = count(value, rootPath)
  return { total, counts }
}

/**
 * The rows from index `start` (inclusive) to `end` (exclusive), each
 * { index, depth, key, kind, value, comma, path, size } where `kind` is
 * "value", "open", "close" or "collapsed", `key` is the member name (absent
 * for array elements and the root), and `size` is a container's member count.
 */
export function rowsAt(value, measured, start, end, rootPath = 'root') {
  const out = []
  const { counts } = measured
  const rowsOf = (v) => {
    if (!isContainer(v)) return 1
    return counts.get(v) ?? 1
  }
  // Returns the row index after node `v`, whose first row is `pos`.
  const visit = (v, key, depth, path, comma, pos) => {
    const n = rowsOf(v)
    if (pos + n <= start || pos >= end) return pos + n
    if (!isContainer(v)) {
      out.push({ index: pos, depth, key, kind: 'value', value: v, comma, path })
      return pos + 1
    }
    const array = Array.isArray(v)
    const keys = array ? null : Object.keys(v)
    const size = array ? v.length : keys.length
    if (!counts.has(v)) {
      out.push({ index: pos, depth, key, kind: 'collapsed', value: v, comma, path, size })
      return pos + 1
    }
    if (pos >= start) out.push({ index: pos, depth, key, kind: 'open', value: v, comma, path, size })
    pos += 1
    for (let i = 0; i < size && pos < end; i++) {
      const k = array ? i : keys[i]
      pos = visit(v[k], array ? undefined : k, depth + 1, childPath(path, k), i < size - 1, pos)
    }
    if (pos >= end) return pos
    if (pos >= start) out.push({ index: pos, depth, key: undefined, kind: 'close', value: v, comma, path, size })
    return pos + 1
  }
  visit(value, undefined, 0, rootPath, false, 0)
  return out
}

// Browsers cap an element's height (WebKit at about 33.5 million pixels), so a
// holder of rows × row height would cut off the end of a tree of more than
// 1.6 million rows of 20 pixels. Beyond this height the scroll range is scaled
// down instead: the scroll bar's full travel still spans every row. The cap
// keeps well clear of the engines' limits (Firefox's is near 17.9 million) while
// trees under 800,000 rows scroll unscaled; past it a wheel step moves through
// proportionally more rows.
export const MAX_SCROLL_HEIGHT = 16_000_000

/**
 * The scroll geometry of `total` rows of `rowHeight` pixels shown in a
 * viewport `viewport` pixels tall, with the scrollable height capped at
 * `maxHeight`. Returns:
 *   height      the height to give the scrolled holder (≤ maxHeight);
 *   scaled      true when that height is less than the rows' own height;
 *   maxScroll   the largest scroll offset;
 *   offset(s)   the position within the rows (pixels from the first row's
 *               top) shown at the viewport's top for scroll offset s; the
 *               largest scroll offset shows the last rows at the bottom;
 *   rowTop(i,s) where to place row i inside the holder at scroll offset s,
 *               so that it appears at its position relative to offset(s);
 *   scrollFor(p) the scroll offset that shows row position p at the top.
 * Pure; any thread.
 */
export function scrollGeometry(total, rowHeight, viewport, maxHeight = MAX_SCROLL_HEIGHT) {
  const content = Math.max(0, total) * rowHeight
  const view = Math.max(0, viewport)
  // A cap below the viewport's height would leave nothing to scroll.
  const height = Math.min(content, Math.max(maxHeight, 2 * view))
  const scaled = height < content
  const maxScroll = Math.max(0, height - view)
  const contentRange = Math.max(0, content - view)
  const ratio = scaled && maxScroll > 0 ? contentRange / maxScroll : 1
  const clamp = (s) => Math.min(Math.max(0, s), maxScroll)
  const offset = (s) => (scaled ? clamp(s) * ratio : s)
  return {
    height,
    scaled,
    maxScroll,
    offset,
    rowTop: (i, s) => (scaled ? clamp(s) + i * rowHeight - offset(s) : i * rowHeight),
    scrollFor: (p) => (scaled ? clamp(p / ratio) : p),
  }
}

/**
 * A row shows at most this many characters of a string (a large document
 * that does not parse is one string of megabytes; laying out all of it on
 * one line takes seconds).
 */
export const MAX_SHOWN_CHARS = 10000
