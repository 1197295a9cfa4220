// A large JSON document shown without holding its parsed value. A parse of
// 100 MB makes millions of objects that stay alive as long as the tree shows
// them; here only the top-level array or object is indexed: for each member
// the [start, end) of its value's text (typed arrays), its key (objects) and
// its row count when fully expanded. A member's value is parsed from the text
// when its rows are drawn, searched or counted, and kept in a small cache.
//
// The index is built by a scan in slices of the page's time, so the first
// rows can be drawn before the scan has reached the end. It can start on the
// beginning of a text whose rest is still being read (`partial`): the scan
// then waits at the end of what it has, and `extend` gives it the whole text. The scan checks the
// document as it goes: the top level's brackets, commas, keys and colons
// here, every member's own text with json-check.js, which also counts its
// rows without parsing it (a parse of every member left hundreds of MB of
// garbage behind at 100 MB; only a member that may repeat a key inside is
// parsed, to count it as the parse would). A syntax error anywhere ends the
// scan as `failed`; the view then shows the text, as for any text that does
// not parse.
//
// Rows and paths are those of the small-document tree (see tree-rows.js):
// `measureLazy` and `rowsAtLazy` give the same rows as `measure` and `rowsAt`
// of the parsed value, with the member rows taken from the index.
import { childPath, measure, rowsAt } from './tree-rows.js'
import { stringEnd } from './incremental-json.js'
import { checkValue, checked, ENDED } from './json-check.js'
import { nextTask } from '@/utils/next-task.js'

// Time (ms) one slice of the scan may take before the page gets its turn.
const SLICE_MS = 8
// Characters looked at between two looks at the clock.
const SCAN_BATCH = 4096
// Parsed members kept for drawing (the rows in view need a few dozen).
const CACHE_MEMBERS = 512

const KEY = 0 // an object's key (or its end) is next
const COLON = 1 // the colon after a key is next
const VALUE = 2 // a member's value is next
const AFTER = 3 // a member's value has been checked: a comma or the end is next

function isSpace(c) {
  return c === 32 || c === 10 || c === 13 || c === 9
}

// Whether text[from, to) is JSON white space only.
function blank(text, from, to) {
  for (let i = from; i < to; i++) if (!isSpace(text.charCodeAt(i))) return false
  return true
}

function isContainer(value) {
  return value !== null && typeof value === 'object'
}

/** Rows of `value` with every branch expanded (as `measure(value).total`). */
export function countRows(value) {
  let rows = 0
  const stack = [value]
  while (stack.length > 0) {
    const v = stack.pop()
    if (!isContainer(v)) {
      rows += 1
      continue
    }
    rows += 2
    if (Array.isArray(v)) {
      for (let i = 0; i < v.length; i++) {
        const c = v[i]
        if (isContainer(c)) stack.push(c)
        else rows += 1
      }
    } else {
      for (const k in v) {
        const c = v[k]
        if (isContainer(c)) stack.push(c)
        else rows += 1
      }
    }
  }
  return rows
}

function grow(array, size) {
  const next = new array.constructor(size)
  next.set(array)
  return next
}

/**
 * The index of one large document. Made by `openLazyJson`; page thread only.
 *
 * Fields read by the tree and find: `object` (top level is an object),
 * `count` (members indexed so far), `done` (the scan reached the end and the
 * document is valid JSON), `failed` (a syntax error was found: the document is
 * not JSON), `duplicate` (an object with a repeated key: only the last one
 * counts, so a member's text does not decide the value and the document must
 * be parsed whole), `revision` (bumped on every change of the index).
 */
export class LazyJson {
  constructor(text, source) {
    this.text = text // the scanned text, until the scan ends
    this.source = source // { length, slice(from, to) } of the document now
    this.length = text.length
    this.object = false
    this.count = 0
    this.starts = new Uint32Array(1024)
    this.ends = new Uint32Array(1024)
    this.rows = new Float64Array(1024)
    this.keys = null
    this.keySet = null
    this.done = false
    this.failed = false
    this.duplicate = false
    // The member whose value text no longer parses after an edit, or -1: the
    // document does not parse until that member does again.
    this.broken = -1
    this.revision = 0
    this.cache = new Map()
    this.keyIndex = null // key or member path → member index, built when asked
    // The text is the beginning of the document only (see extend); `waiting`:
    // the scan has reached its end and waits for the rest.
    this.partial = false
    this.waiting = false
    // Scan state.
    this.at = 0
    this.depth = 0
    this.expect = VALUE
    this.start = 0
    this.key = null
    this.close = 0
    this.valueRows = 0 // rows of the member value just checked (see addMember)
  }

  /** The text of [from, to) of the document now. */
  read(from, to) {
    return this.text !== null ? this.text.slice(from, to) : this.source.slice(from, to)
  }

  /** The key of member `i` (an array's index for arrays). */
  keyOf(i) {
    return this.object ? this.keys[i] : i
  }

  /** The tree path of member `i`. */
  pathOf(i) {
    return childPath('root', this.keyOf(i))
  }

  /**
   * The parsed value of member `i`, from the cache or parsed now (and cached
   * when `keep`; find looks at every member without pushing the drawn ones
   * out). Throws only if the index does not match the text (a fault).
   */
  member(i, keep = true) {
    const hit = this.cache.get(i)
    if (hit !== undefined) {
      if (keep) {
        this.cache.delete(i)
        this.cache.set(i, hit)
      }
      return hit.value
    }
    const value = JSON.parse(this.read(this.starts[i], this.ends[i]))
    if (keep) this.remember(i, value)
    return value
  }

  remember(i, value) {
    this.cache.delete(i)
    this.cache.set(i, { value })
    if (this.cache.size > CACHE_MEMBERS) this.cache.delete(this.cache.keys().next().value)
  }

  /** The member index of key or index `key`, or -1. */
  indexOf(key) {
    if (!this.object) return Number.isInteger(key) && key >= 0 && key < this.count ? key : -1
    this.buildKeyIndex()
    return this.keyIndex.keys.get(key) ?? -1
  }

  /** The member index whose path is `path` exactly, or -1. */
  indexOfPath(path) {
    if (!this.object) {
      const m = /^root\[(\d+)\]$/.exec(path)
      return m && Number(m[1]) < this.count ? Number(m[1]) : -1
    }
    this.buildKeyIndex()
    return this.keyIndex.paths.get(path) ?? -1
  }

  buildKeyIndex() {
    if (this.keyIndex?.count === this.count) return
    const keys = new Map()
    const paths = new Map()
    for (let i = 0; i < this.count; i++) {
      keys.set(this.keys[i], i)
      paths.set(childPath('root', this.keys[i]), i)
    }
    this.keyIndex = { count: this.count, keys, paths }
  }

  fail() {
    this.failed = true
    this.text = null
    this.cache.clear()
  }

  finish() {
    this.done = true
    this.text = null
    this.keySet = null
  }

  // Adds the member whose value text is [start, end), checked by the scan
  // (its rows in `valueRows`, -1 when an object in it may repeat a key: the
  // parse then counts them, as only the last of such keys counts).
  addMember(start, end) {
    let rows = this.valueRows
    if (rows < 0) {
      try {
        rows = countRows(JSON.parse(this.text.slice(start, end)))
      } catch {
        this.fail()
        return false
      }
    }
    if (this.object) {
      if (this.keySet.has(this.key)) {
        this.duplicate = true
        this.fail()
        return false
      }
      this.keySet.add(this.key)
    }
    const i = this.count
    if (i === this.starts.length) {
      const size = i * 2
      this.starts = grow(this.starts, size)
      this.ends = grow(this.ends, size)
      this.rows = grow(this.rows, size)
    }
    this.starts[i] = start
    this.ends[i] = end
    this.rows[i] = rows
    if (this.object) this.keys.push(this.key)
    this.count = i + 1
    return true
  }

  /**
   * Scans until `performance.now()` passes `deadline` or the scan ends.
   * Returns true once it has ended (done or failed).
   */
  step(deadline) {
    if (this.done || this.failed) return true
    if (this.waiting) return false
    const text = this.text
    const length = text.length
    const partial = this.partial
    let i = this.at
    let lookAt = i + SCAN_BATCH
    const changed = this.count
    // Stops at `at` until the rest of the text is given (see extend).
    const wait = (at) => {
      this.at = at
      this.waiting = true
      if (this.count !== changed) this.revision++
      return false
    }
    while (i < length) {
      if (i >= lookAt) {
        lookAt = i + SCAN_BATCH
        if (performance.now() > deadline) {
          this.at = i
          if (this.count !== changed) this.revision++
          return false
        }
      }
      const c = text.charCodeAt(i)
      // With only the text's beginning, the top level must not end (what
      // follows it is not known) nor a string be taken as closed by the end.
      if (partial && this.depth === 1 && c === this.close) return wait(i)
      if (this.depth === 1) {
        if (isSpace(c)) {
          i++
          continue
        }
        if (this.expect === KEY) {
          if (c === 34) {
            const end = stringEnd(text, i)
            if (partial && end === length) return wait(i)
            try {
              this.key = JSON.parse(text.slice(i, end))
            } catch {
              this.fail()
              return true
            }
            this.expect = COLON
            i = end
            continue
          }
          // `{}` ends here; a "}" after a comma does not.
          if (c === this.close && this.count === 0 && blank(text, this.start, i)) {
            this.end(i + 1)
            return true
          }
          this.fail()
          return true
        }
        if (this.expect === COLON) {
          if (c !== 58) {
            this.fail()
            return true
          }
          this.expect = VALUE
          this.start = i + 1
          i++
          continue
        }
        if (this.expect === VALUE) {
          // `[]` ends here with no member.
          if (c === this.close && !this.object && this.count === 0) {
            this.end(i + 1)
            return true
          }
          // The member's value, checked without parsing it (json-check.js).
          const end = checkValue(text, i)
          if (end === ENDED && partial) return wait(i)
          if (end < 0) {
            this.fail()
            return true
          }
          this.valueRows = checked.exact ? checked.rows : -1
          this.expect = AFTER
          i = end
          continue
        }
        // After a member's value: a comma and the next member, or the end.
        if (c === 44) {
          if (!this.addMember(this.start, i)) return true
          this.start = i + 1
          this.expect = this.object ? KEY : VALUE
        } else if (c === this.close) {
          if (!this.addMember(this.start, i)) return true
          this.end(i + 1)
          return true
        } else {
          this.fail()
          return true
        }
      } else if (!isSpace(c)) {
        // Only an array or object is indexed (see openLazyJson).
        this.object = c === 123
        this.close = this.object ? 125 : 93
        this.depth = 1
        this.start = i + 1
        this.expect = this.object ? KEY : VALUE
        if (this.object) {
          this.keys = []
          this.keySet = new Set()
        }
      }
      i++
    }
    if (partial) return wait(i)
    // The text ended inside the top level (or inside a string).
    this.fail()
    return true
  }

  /**
   * Gives a scan started on the beginning of a document (`partial`) the
   * whole of it: `text` must begin with the text scanned so far, and
   * `source` is the document's. The scan goes on from where it stopped (run
   * `step` again). False when the scan has already failed (the document is
   * not JSON in its beginning already).
   */
  extend(text, source) {
    if (this.failed) return false
    this.text = text
    this.source = source
    this.length = text.length
    this.partial = false
    this.waiting = false
    return true
  }

  // The top level closed just before `after`: only white space may follow.
  end(after) {
    const text = this.text
    for (let i = after; i < text.length; i++) {
      if (!isSpace(text.charCodeAt(i))) {
        this.fail()
        return
      }
    }
    this.revision++
    this.finish()
  }

  /**
   * Takes an edit: `source` is the edited document and [range.from,
   * range.to) the part of its text that may differ from the one before. When
   * the change lies inside one member's value text, only that member is
   * parsed again and the index follows; returns true. When that text no
   * longer parses, the member is noted as `broken`: the document does not
   * parse until an edit inside it makes it parse again (see
   * parsesAsMembers), so typing through a half-written value never indexes
   * the whole text again. Returns false when the document must be indexed
   * again: the change reaches outside one member, the member's text now
   * holds several members, or a second member breaks.
   */
  edit(source, range) {
    if (!this.done || !range || this.count === 0) return false
    const delta = source.length - this.length
    const from = range.from
    const oldTo = range.to - delta
    const starts = this.starts
    const ends = this.ends
    let lo = 0
    let hi = this.count - 1
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1
      if (starts[mid] <= from) lo = mid
      else hi = mid - 1
    }
    if (from < starts[lo] || oldTo > ends[lo]) return false
    let value
    let parsed = true
    try {
      value = JSON.parse(source.slice(starts[lo], ends[lo] + delta))
    } catch {
      parsed = false
    }
    if (!parsed) {
      if (this.broken >= 0 && this.broken !== lo) return false
      const text = source.slice(starts[lo], ends[lo] + delta)
      // The new text may hold several members now (a value split in two):
      // the document parses, and its index must be made again.
      if (parsesAsMembers(text, this.object)) return false
    }
    ends[lo] += delta
    for (let i = lo + 1; i < this.count; i++) {
      starts[i] += delta
      ends[i] += delta
    }
    if (parsed) {
      this.rows[lo] = countRows(value)
      this.remember(lo, value)
      if (this.broken === lo) this.broken = -1
    } else {
      this.cache.delete(lo)
      this.broken = lo
    }
    this.source = source
    this.length = source.length
    this.revision++
    return true
  }
}

// Whether `text`, put where one member's value was, makes a list of two or
// more members that parses (values; for an object's member the first is
// the value and the others "key": value pairs).
//
// When it does not, and the value alone does not parse, the document cannot
// parse whatever surrounds it: the text around was a valid document with a
// value here. If `text` leaves a string open, the document holds an odd
// number of quotes that delimit strings (escapes are decided by the
// backslashes before a quote alone, the same in any reading, and a backslash
// at its end escapes the "," "]" "}" or white space that must follow, which
// is no escape); if it leaves a bracket open or closes one it did not open,
// the document's brackets cannot match; otherwise the text after it reads as
// before, and the list in between is not one of values.
function parsesAsMembers(text, object) {
  if (!text.includes(',')) return false
  try {
    JSON.parse(object ? `{"":${text}}` : `[${text}]`)
    return true
  } catch {
    return false
  }
}

/**
 * Starts indexing `text`, the text of `source` ({ length, slice(from, to) },
 * positions as in `text`). Returns null when the top level is not an array
 * or object (such a document is parsed whole). The caller runs `step`
 * (directly or through `scanInSlices`).
 */
export function openLazyJson(text, source, { partial = false } = {}) {
  let i = 0
  while (i < text.length && isSpace(text.charCodeAt(i))) i++
  const c = text.charCodeAt(i)
  if (c !== 91 && c !== 123) return null
  const doc = new LazyJson(text, source)
  doc.partial = partial
  return doc
}

/**
 * Runs `doc`'s scan in slices of `slice` ms, one per task (`later(fn)` runs
 * `fn` in a later task), calling `progress(doc)` after each slice, until it
 * ends or waits for the rest of a partial text (run it again after
 * `extend`). Returns a function that stops it.
 */
export function scanInSlices(doc, progress, { slice = SLICE_MS, later = nextTask } = {}) {
  let stopped = false
  const run = () => {
    if (stopped) return
    const ended = doc.step(performance.now() + slice)
    progress(doc)
    if (!ended && !doc.waiting) later(run)
  }
  run()
  return () => {
    stopped = true
  }
}

export function isLazy(value) {
  return value instanceof LazyJson
}

// Path of the top-level member above `path`, or '' (`path` is that member's
// own or one below it: followed by "." or "[").
function memberPathIndex(doc, path) {
  for (let cut = path.length; cut > 4; cut--) {
    if (cut < path.length) {
      const next = path[cut]
      if (next !== '.' && next !== '[') continue
    }
    const i = doc.indexOfPath(path.slice(0, cut))
    if (i >= 0) return i
  }
  return -1
}

/**
 * Counts the rows of the tree of `doc` with the `collapsed` paths collapsed.
 * Returns { total, lazy: true, prefix, below } where prefix[i] is the rows of
 * members before member i and `below` maps the members with collapsed
 * branches inside (parsed and measured) to their `measure` result.
 */
export function measureLazy(doc, collapsed) {
  const below = new Map()
  if (collapsed.has('root')) return { total: 1, lazy: true, rootCollapsed: true, prefix: null, below }
  for (const path of collapsed) {
    const i = memberPathIndex(doc, path)
    if (i < 0 || below.has(i)) continue
    below.set(i, measure(doc.member(i), collapsed, new WeakMap(), doc.pathOf(i)))
  }
  const prefix = new Float64Array(doc.count + 1)
  let sum = 0
  for (let i = 0; i < doc.count; i++) {
    prefix[i] = sum
    const m = below.get(i)
    sum += m ? m.total : doc.rows[i]
  }
  prefix[doc.count] = sum
  // The closing row comes once the scan has found it.
  return { total: 1 + sum + (doc.done ? 1 : 0), lazy: true, rootCollapsed: false, prefix, below }
}

// Measured member rows for drawing: with its collapsed branches, or fully
// expanded (kept per parsed value).
const expandedMeasures = new WeakMap()
function memberMeasure(doc, measured, i, value) {
  const m = measured.below.get(i)
  if (m) return m
  if (!isContainer(value)) return { total: 1, counts: new WeakMap() }
  let e = expandedMeasures.get(value)
  if (!e) {
    e = measure(value)
    expandedMeasures.set(value, e)
  }
  return e
}

/** As `rowsAt` (tree-rows.js) for the tree of `doc` measured by `measureLazy`. */
export function rowsAtLazy(doc, measured, start, end) {
  const out = []
  const size = doc.count
  // The root's own rows show an empty array or object (for its brackets).
  const root = doc.object ? {} : []
  if (measured.rootCollapsed) {
    if (start <= 0 && end > 0) {
      out.push({ index: 0, depth: 0, key: undefined, kind: 'collapsed', value: root, comma: false, path: 'root', size })
    }
    return out
  }
  if (start <= 0 && end > 0) {
    out.push({ index: 0, depth: 0, key: undefined, kind: 'open', value: root, comma: false, path: 'root', size })
  }
  const prefix = measured.prefix
  // First member whose rows reach past `start`.
  let lo = 0
  let hi = size
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (1 + prefix[mid + 1] <= start) lo = mid + 1
    else hi = mid
  }
  for (let i = lo; i < size && 1 + prefix[i] < end; i++) {
    const base = 1 + prefix[i]
    const value = doc.member(i)
    const m = memberMeasure(doc, measured, i, value)
    const key = doc.object ? doc.keys[i] : undefined
    const comma = i < size - 1 || !doc.done
    for (const row of rowsAt(value, m, start - base, end - base, doc.pathOf(i))) {
      row.index += base
      if (row.depth === 0) {
        row.comma = comma
        if (row.kind !== 'close') row.key = key
      }
      row.depth += 1
      out.push(row)
    }
  }
  const closeAt = 1 + prefix[size]
  if (doc.done && closeAt >= start && closeAt < end) {
    out.push({ index: closeAt, depth: 0, key: undefined, kind: 'close', value: root, comma: false, path: 'root', size })
  }
  return out
}

/**
 * Row index of the node reached by `keys` (member names and array indexes
 * from the root) in the tree of `doc` measured by `measureLazy`, with its
 * ancestors expanded; -1 when there is no such member.
 */
export function rowIndexLazy(doc, measured, keys, rowIndexOf) {
  if (keys.length === 0) return 0
  const i = doc.indexOf(keys[0])
  if (i < 0 || measured.rootCollapsed) return -1
  const value = doc.member(i)
  const m = memberMeasure(doc, measured, i, value)
  return 1 + measured.prefix[i] + rowIndexOf(value, keys.slice(1), m.counts)
}
