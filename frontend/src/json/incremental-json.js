// Parsing a large JSON text again after a small edit. A full parse of a few
// MB takes tens of milliseconds (more for text outside Latin-1) and makes a
// whole new tree. Most edits stay inside one member of the top-level array or
// object; then only that member's text is parsed, and the new value shares
// every other member with the old one (so their row counts stay valid too).
// Whenever that does not apply, or the member's text does not parse on its
// own, the whole text is parsed as usual. The result is always what
// `parseOrText(text)` gives.
import { parseOrText } from './tree-value.js'

// Time (ms) a slice of the member scan may take before the page gets its turn.
const SLICE_MS = 8

/**
 * Index just past the JSON string whose opening quote is at `open` in
 * `text` (the text's length when it is not closed).
 */
export function stringEnd(text, open) {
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
  return memberScanner(text).step(Infinity)
}

// Characters looked at between two looks at the clock.
const SCAN_BATCH = 4096

/**
 * `topLevelMembers` in steps, so a text of many MB is scanned without holding
 * the page's thread: `step(deadline)` scans until `performance.now()` passes
 * `deadline` and returns undefined, or returns what `topLevelMembers` gives
 * once the scan has ended (and again on later calls).
 */
export function memberScanner(text) {
  const first = text.search(/\S/)
  const open = text[first]
  let result = open === '[' || open === '{' ? undefined : null
  const object = open === '{'
  const spans = []
  const keys = object ? [] : null
  let depth = 0
  let start = -1
  let key = null
  let expectKey = object
  let at = first
  // A loop over character codes (strings skipped by indexOf): several times
  // faster than a regular expression's matches, and nothing allocated per
  // character.
  function scan(deadline) {
    const length = text.length
    let batch = 0
    for (let i = at; i < length; i++) {
      const c = text.charCodeAt(i)
      if (c === 34) {
        // '"': a string; a key when at depth 1 of an object.
        const end = stringEnd(text, i)
        if (depth === 1 && expectKey) {
          key = JSON.parse(text.slice(i, end))
          expectKey = false
        }
        i = end - 1
      } else if (c === 91 || c === 123) {
        // '[' or '{'
        if (depth === 0) start = i + 1
        depth++
      } else if (c === 93 || c === 125) {
        // ']' or '}'
        depth--
        if (depth === 0) {
          // An empty container has no member: its only "span" is blank.
          if (spans.length > 0 || text.slice(start, i).trim() !== '') {
            spans.push(start, i)
            if (object) keys.push(key)
          }
          return { object, spans, keys, end: i }
        }
      } else if (depth === 1) {
        if (c === 58) {
          // ':'
          start = i + 1
        } else if (c === 44) {
          // ','
          spans.push(start, i)
          if (object) keys.push(key)
          start = i + 1
          expectKey = object
        }
      }
      if (++batch === SCAN_BATCH) {
        batch = 0
        if (performance.now() > deadline) {
          at = i + 1
          return undefined
        }
      }
    }
    return null
  }

  return {
    step(deadline) {
      if (result === undefined) result = scan(deadline)
      return result
    },
  }
}

/** A source over a plain string (see createJsonTracker). */
export function stringSource(text) {
  return {
    length: text.length,
    slice: (a, b) => text.slice(a, b),
    text: () => text,
    exact: () => text,
    exactStart: (n) => text.slice(0, n),
  }
}

/**
 * Tracks one document's parsed value across edits.
 *
 * The document is read through a source: { length, slice(from, to), text(),
 * exact(), exactStart(n) }, where `text()` is its whole text or one that
 * parses the same (line ends may differ: in JSON they can only be white space), `slice` cuts
 * that text, `exact()` is the document exactly, shown when it does not
 * parse, and `exactStart(n)` its first n characters (a line end counted as
 * one). `load(source)` parses from scratch; `edit(source, range)` takes the
 * edited document and the range [from, to) of its text that may differ from
 * the previous one (all outside it is unchanged). Both return the value to
 * show: always what `parseOrText` of the document gives.
 *
 * Options: `slice`, the milliseconds one slice of prepare()'s scan may take;
 * `later(fn)`, runs `fn` in a later task (the next slice). Page thread only.
 */
export function createJsonTracker({ slice = SLICE_MS, later = (fn) => setTimeout(fn, 0) } = {}) {
  let value = {}
  let scanned = '' // the text the member spans are found in, until found
  let length = 0 // length of the text the current spans describe
  let members // topLevelMembers, found when first needed; null: none
  let scanner = null // the scan prepare() runs in slices, until it ends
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
    scanner = null
    return value
  }

  function takeMembers(found) {
    members = found
    // Repeated keys: only the last one counts, so a member's text does not
    // decide the value alone.
    if (members?.object && members.keys.length !== Object.keys(value).length) members = null
    scanned = ''
    scanner = null
  }

  function membersOf() {
    if (members === undefined) {
      if (value === null || typeof value !== 'object') takeMembers(null)
      else takeMembers((scanner ?? memberScanner(scanned)).step(Infinity))
    }
    return members
  }

  // One slice of the scan prepare() started; the next one in a later task.
  function scanSlice(own) {
    if (scanner !== own) return // superseded by a new text, or finished by an edit
    const found = own.step(performance.now() + slice)
    if (found === undefined) later(() => scanSlice(own))
    else takeMembers(found)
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
    /**
     * Finds the member spans before the first edit needs them, in slices of
     * the page's time (an edit before the end finishes the scan at once).
     */
    prepare() {
      if (members !== undefined || scanner) return
      if (value === null || typeof value !== 'object') return takeMembers(null)
      scanner = memberScanner(scanned)
      scanSlice(scanner)
    },
    /** True once the member spans are known (or known not to apply). */
    get prepared() {
      return members !== undefined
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
