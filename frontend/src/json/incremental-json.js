// Parsing a large JSON text again after a small edit. A full parse of a few
// MB takes tens of milliseconds (more for text outside Latin-1) and makes a
// whole new tree. Most edits stay inside one member of the top-level array or
// object; then only that member's text is parsed, and the new value shares
// every other member with the old one (so their row counts stay valid too).
// Whenever that does not apply, or the member's text does not parse on its
// own, the whole text is parsed as usual. The result is always what
// `parseOrText(text)` gives.
import { parseOrText } from './tree-value.js'

// Structural characters and string starts, for scanning a valid JSON text.
const STRUCTURE = /["[\]{},:]/g

// Index just past the string whose opening quote is at `open`.
function stringEnd(text, open) {
  let i = open
  for (;;) {
    i = text.indexOf('"', i + 1)
    if (i < 0) return text.length
    // An odd number of backslashes before it escapes the quote.
    let b = i - 1
    while (text.charCodeAt(b) === 92) b--
    if ((i - b) % 2 === 1) return i + 1
  }
}

/**
 * The members of the top-level array or object of `text`, which must be valid
 * JSON: for each member, [start, end) of its value's text, from just after the
 * opening bracket, comma or colon to just before the next comma or closing
 * bracket (surrounding spaces included); and for objects the member's key.
 * Returns null when the top level is not an array or object.
 */
export function topLevelMembers(text) {
  const first = text.search(/\S/)
  const open = text[first]
  if (open !== '[' && open !== '{') return null
  const object = open === '{'
  const spans = []
  const keys = object ? [] : null
  let depth = 0
  let start = -1
  let key = null
  let expectKey = object
  STRUCTURE.lastIndex = first
  for (let m = STRUCTURE.exec(text); m; m = STRUCTURE.exec(text)) {
    const at = m.index
    const t = text[at]
    if (t === '"') {
      const end = stringEnd(text, at)
      if (depth === 1 && expectKey) {
        key = JSON.parse(text.slice(at, end))
        expectKey = false
      }
      STRUCTURE.lastIndex = end
      continue
    }
    if (t === '[' || t === '{') {
      if (depth === 0) start = at + 1
      depth++
    } else if (t === ']' || t === '}') {
      depth--
      if (depth === 0) {
        // An empty container has no member: its only "span" is blank.
        if (spans.length > 0 || text.slice(start, at).trim() !== '') {
          spans.push(start, at)
          if (object) keys.push(key)
        }
        return { object, spans, keys, end: at }
      }
    } else if (depth === 1) {
      if (t === ':') {
        start = at + 1
      } else if (t === ',') {
        spans.push(start, at)
        if (object) keys.push(key)
        start = at + 1
        expectKey = object
      }
    }
  }
  return null
}

/** A source over a plain string (see createJsonTracker). */
export function stringSource(text) {
  return { length: text.length, slice: (a, b) => text.slice(a, b), text: () => text, exact: () => text }
}

/**
 * Tracks one document's parsed value across edits.
 *
 * The document is read through a source: { length, slice(from, to), text(),
 * exact() }, where `text()` is its whole text or one that parses the same
 * (line ends may differ: in JSON they can only be white space), `slice` cuts
 * that text, and `exact()` is the document exactly, shown when it does not
 * parse. `load(source)` parses from scratch; `edit(source, range)` takes the
 * edited document and the range [from, to) of its text that may differ from
 * the previous one (all outside it is unchanged). Both return the value to
 * show: always what `parseOrText` of the document gives.
 */
export function createJsonTracker() {
  let value = {}
  let scanned = '' // the text the member spans are found in, until found
  let length = 0 // length of the text the current spans describe
  let members // topLevelMembers, found when first needed; null: none
  let partial = 0 // edits handled by parsing one member

  function full(source) {
    const text = source.text()
    try {
      value = JSON.parse(text)
    } catch {
      value = source.exact()
    }
    scanned = text
    length = text.length
    members = undefined
    return value
  }

  function membersOf() {
    if (members === undefined) {
      members = value !== null && typeof value === 'object' ? topLevelMembers(scanned) : null
      // Repeated keys: only the last one counts, so a member's text does not
      // decide the value alone.
      if (members?.object && members.keys.length !== Object.keys(value).length) members = null
      scanned = ''
    }
    return members
  }

  function edit(source, range) {
    if (!range || typeof value !== 'object' || value === null) return full(source)
    const m = membersOf()
    if (!m || m.spans.length === 0) return full(source)
    const delta = source.length - length
    const from = range.from
    const oldTo = range.to - delta
    // The member whose value text holds the whole changed range.
    const spans = m.spans
    let lo = 0
    let hi = spans.length / 2 - 1
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1
      if (spans[mid * 2] <= from) lo = mid
      else hi = mid - 1
    }
    const start = spans[lo * 2]
    const end = spans[lo * 2 + 1]
    if (from < start || oldTo > end) return full(source)
    let member
    try {
      member = JSON.parse(source.slice(start, end + delta))
    } catch {
      return full(source)
    }
    if (m.object) {
      value = { ...value, [m.keys[lo]]: member }
    } else {
      value = value.slice()
      value[lo] = member
    }
    for (let i = lo * 2 + 1; i < spans.length; i++) spans[i] += delta
    m.end += delta
    length = source.length
    partial++
    return value
  }

  return {
    load: full,
    edit,
    /** Finds the member spans now (e.g. while idle) rather than at the first edit. */
    prepare() {
      membersOf()
    },
    get value() {
      return value
    },
    /** How many edits were handled by parsing one member only. */
    get partial() {
      return partial
    },
  }
}
