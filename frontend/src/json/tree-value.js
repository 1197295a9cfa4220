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
 * Runs `work` for the latest text handed to `request`. Texts shorter than
 * `deferFrom` are handled at once, in the caller's turn; longer ones are
 * handled in a later task, and requests that arrive before it runs are merged
 * into one (only the newest text is handled), so fast typing in a large
 * document never queues up one full parse per keystroke.
 */
export function createLatestRunner(work, { deferFrom, defer = (fn) => setTimeout(fn, 0) }) {
  let scheduled = false
  let latest = ''
  const run = () => {
    scheduled = false
    work(latest)
  }
  return {
    request(text) {
      // A short text waits behind a pending long one so that order is kept.
      if (text.length < deferFrom && !scheduled) {
        work(text)
        return
      }
      latest = text
      if (!scheduled) {
        scheduled = true
        defer(run)
      }
    },
  }
}
