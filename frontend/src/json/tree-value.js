// How the JSON view turns its raw text into the value its tree shows. The tree
// value is derived data only; the raw text is what the view saves.

/** Parses `text` as JSON; when it does not parse, the text itself is the value. */
export function parseOrText(text) {
  try {
    return JSON.parse(text)
  } catch {
    return text
  }
}

/**
 * Tree value after the file has been read: an empty file leaves `current` (the
 * empty object the view starts with) in place; anything else goes through
 * `parseOrText`.
 */
export function treeValueAfterLoad(text, current) {
  return text === '' ? current : parseOrText(text)
}

/**
 * Tree value after an edit. Unlike the load there is no emptiness test: an
 * emptied text gives the empty string.
 */
export function treeValueAfterEdit(text) {
  return parseOrText(text)
}

/**
 * Counts the nodes of a parsed value (every object, array and scalar), giving
 * up as soon as the count exceeds `limit`; returns min(count, limit + 1).
 */
export function countNodes(value, limit) {
  let count = 0
  const stack = [value]
  while (stack.length > 0) {
    const v = stack.pop()
    if (++count > limit) return count
    if (v !== null && typeof v === 'object') {
      if (Array.isArray(v)) {
        for (let i = v.length - 1; i >= 0; i--) stack.push(v[i])
      } else {
        for (const k in v) stack.push(v[k])
      }
    }
  }
  return count
}

/**
 * Runs `work` after edits. Edits of a text shorter than `deferFrom` are handled
 * at once, in the caller's turn; for longer ones `work` runs in a later task,
 * and edits that arrive before it runs are merged into that one run, so fast
 * typing in a large document never queues up one full parse per keystroke.
 * `request(length)` takes the length of the edited text.
 */
export function createLatestRunner(work, { deferFrom, defer = (fn) => setTimeout(fn, 0) }) {
  let scheduled = false
  const run = () => {
    scheduled = false
    work()
  }
  return {
    request(length) {
      // A short text waits behind a pending long one so that order is kept.
      if (length < deferFrom && !scheduled) {
        work()
        return
      }
      if (!scheduled) {
        scheduled = true
        defer(run)
      }
    },
  }
}
