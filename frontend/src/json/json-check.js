// Checks JSON text without parsing it: whether a value there is valid JSON,
// where it ends and how many rows its tree has, with nothing allocated per
// character, string or value. The large-document index (lazy-json.js) looks
// at every member of a 100 MB text once; parsing each member for that made
// millions of objects and strings that lived on as garbage, hundreds of MB
// of the web process's memory until the collector got to them.
//
// The verdict is JSON.parse's: the JSON grammar (white space is space, tab,
// line feed and carriage return; strings hold no character below U+0020 and
// only the escapes \" \\ \/ \b \f \n \r \t \uXXXX; numbers
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; lone surrogates are fine).
// The row count is `countRows` of the parsed value, unless an object in it
// may repeat a key (then only the last of them counts, which a count of the
// text cannot tell): such a value is reported as not `exact`, and its caller
// parses it to count. A key is taken as maybe repeated when it holds an
// escape, its object has more than MAX_KEYS keys, or its hash matches an
// earlier key's of the same object.

/** checkValue: the text is not a JSON value there. */
export const FAILED = -1
/** checkValue: the text ends before the value does. */
export const ENDED = -2

// Keys of one object compared with each other (beyond that: not exact).
const MAX_KEYS = 256

const ARRAY = 1
const OBJECT = 2

// Open containers (kind, and where its keys' hashes begin), and the hashes
// of the keys of the open objects; reused by every call, grown as needed.
let kinds = new Uint8Array(64)
let bases = new Int32Array(64)
let hashes = new Int32Array(1024)

/**
 * The result of the last successful `checkValue`: `rows` (the value's rows
 * with every branch expanded) and `exact` (false: an object in it may repeat
 * a key, and `rows` is not known).
 */
export const checked = { rows: 0, exact: true }

function isSpace(c) {
  return c === 32 || c === 10 || c === 13 || c === 9
}

function isHex(c) {
  return (c >= 48 && c <= 57) || (c >= 65 && c <= 70) || (c >= 97 && c <= 102)
}

// Set by stringEnd: whether the string holds an escape.
let escaped = false

// The end (after the closing quote) of the string whose opening quote is at
// `open`, FAILED or ENDED.
function stringEnd(text, open) {
  const n = text.length
  escaped = false
  let i = open + 1
  for (;;) {
    if (i >= n) return ENDED
    const c = text.charCodeAt(i)
    if (c === 34) return i + 1
    if (c < 32) return FAILED
    if (c === 92) {
      escaped = true
      if (i + 1 >= n) return ENDED
      const e = text.charCodeAt(i + 1)
      if (e === 117) {
        for (let k = 2; k < 6; k++) {
          if (i + k >= n) return ENDED
          if (!isHex(text.charCodeAt(i + k))) return FAILED
        }
        i += 6
        continue
      }
      // " \ / b f n r t
      if (e !== 34 && e !== 92 && e !== 47 && e !== 98 && e !== 102 && e !== 110 && e !== 114 && e !== 116) return FAILED
      i += 2
      continue
    }
    i++
  }
}

// The end of the number starting at `from`, FAILED or ENDED (the text ends
// where more digits could follow).
function numberEnd(text, from) {
  const n = text.length
  let i = from
  if (text.charCodeAt(i) === 45) i++
  if (i >= n) return ENDED
  let c = text.charCodeAt(i)
  if (c === 48) {
    i++
  } else if (c >= 49 && c <= 57) {
    while (++i < n && (c = text.charCodeAt(i)) >= 48 && c <= 57);
  } else {
    return FAILED
  }
  if (i >= n) return ENDED
  c = text.charCodeAt(i)
  if (c === 46) {
    i++
    if (i >= n) return ENDED
    c = text.charCodeAt(i)
    if (c < 48 || c > 57) return FAILED
    while (++i < n && (c = text.charCodeAt(i)) >= 48 && c <= 57);
    if (i >= n) return ENDED
  }
  if (c === 101 || c === 69) {
    i++
    if (i >= n) return ENDED
    c = text.charCodeAt(i)
    if (c === 43 || c === 45) {
      i++
      if (i >= n) return ENDED
      c = text.charCodeAt(i)
    }
    if (c < 48 || c > 57) return FAILED
    while (++i < n && (c = text.charCodeAt(i)) >= 48 && c <= 57);
    if (i >= n) return ENDED
  }
  return i
}

// The end of the literal `word` expected at `from`, FAILED or ENDED.
function literalEnd(text, from, word) {
  for (let k = 0; k < word.length; k++) {
    if (from + k >= text.length) return ENDED
    if (text.charCodeAt(from + k) !== word.charCodeAt(k)) return FAILED
  }
  return from + word.length
}

// A hash of text[from, to).
function hashOf(text, from, to) {
  let h = 0x811c9dc5
  for (let i = from; i < to; i++) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193)
  return h
}

/**
 * Checks the JSON value that starts at `text[from]`, white space before it
 * allowed. Returns the index just after the value (what follows it is not
 * looked at), FAILED when the text there is not a JSON value, or ENDED when
 * the text ends before the value does (a longer text may make it one). On
 * success `checked` holds the value's rows. Any thread; not reentrant.
 */
export function checkValue(text, from) {
  const n = text.length
  let i = from
  let depth = 0
  let rows = 0
  let keyTop = 0
  let exact = true
  for (;;) {
    // A value is expected at i.
    while (i < n && isSpace(text.charCodeAt(i))) i++
    if (i >= n) return ENDED
    let c = text.charCodeAt(i)
    let end
    if (c === 91 || c === 123) {
      rows += 2
      if (depth === kinds.length) {
        const k = new Uint8Array(depth * 2)
        k.set(kinds)
        kinds = k
        const b = new Int32Array(depth * 2)
        b.set(bases)
        bases = b
      }
      const object = c === 123
      kinds[depth] = object ? OBJECT : ARRAY
      bases[depth] = keyTop
      depth++
      i++
      while (i < n && isSpace(text.charCodeAt(i))) i++
      if (i >= n) return ENDED
      c = text.charCodeAt(i)
      if (c === (object ? 125 : 93)) {
        depth--
        keyTop = bases[depth]
        end = i + 1
      } else if (object) {
        // The first key: the value after its colon comes next.
        i = keyEnd(text, i)
        if (i < 0) return i
        if (!keyFits) exact = false
        keyTop = keyPushed(keyTop)
        continue
      } else {
        continue
      }
    } else if (c === 34) {
      end = stringEnd(text, i)
      rows++
    } else if (c === 45 || (c >= 48 && c <= 57)) {
      end = numberEnd(text, i)
      rows++
    } else if (c === 116) {
      end = literalEnd(text, i, 'true')
      rows++
    } else if (c === 102) {
      end = literalEnd(text, i, 'false')
      rows++
    } else if (c === 110) {
      end = literalEnd(text, i, 'null')
      rows++
    } else {
      return FAILED
    }
    if (end < 0) return end
    i = end
    // After a value: close containers, or a comma and the next member.
    for (;;) {
      if (depth === 0) {
        checked.rows = rows
        checked.exact = exact
        return i
      }
      while (i < n && isSpace(text.charCodeAt(i))) i++
      if (i >= n) return ENDED
      c = text.charCodeAt(i)
      const object = kinds[depth - 1] === OBJECT
      if (c === 44) {
        i++
        if (object) {
          while (i < n && isSpace(text.charCodeAt(i))) i++
          if (i >= n) return ENDED
          i = keyEnd(text, i, bases[depth - 1], keyTop)
          if (i < 0) return i
          if (!keyFits) exact = false
          keyTop = keyPushed(keyTop)
        }
        break
      }
      if (c === (object ? 125 : 93)) {
        depth--
        keyTop = bases[depth]
        i++
        continue
      }
      return FAILED
    }
  }
}

// Set by keyEnd: false when the key may equal an earlier one of its object
// (see the top of this file); keyHash: its hash, pushed by keyPushed.
let keyFits = true
let keyHash = 0

// The end of `"key" :` at `at` (the opening quote expected there), FAILED or
// ENDED; compares the key with the object's keys hashed at [base, top).
function keyEnd(text, at, base = 0, top = 0) {
  if (text.charCodeAt(at) !== 34) return FAILED
  const end = stringEnd(text, at)
  if (end < 0) return end
  keyHash = hashOf(text, at + 1, end - 1)
  keyFits = !escaped && top - base < MAX_KEYS
  for (let k = base; k < top && keyFits; k++) if (hashes[k] === keyHash) keyFits = false
  let i = end
  const n = text.length
  while (i < n && isSpace(text.charCodeAt(i))) i++
  if (i >= n) return ENDED
  if (text.charCodeAt(i) !== 58) return FAILED
  return i + 1
}

// Records the last key's hash at `top`; returns the new top.
function keyPushed(top) {
  if (top === hashes.length) {
    const h = new Int32Array(top * 2)
    h.set(hashes)
    hashes = h
  }
  hashes[top] = keyHash
  return top + 1
}
