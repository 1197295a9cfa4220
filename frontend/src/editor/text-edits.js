// Edits of a text as they travel from the source editor to the Markdown
// worker: instead of the whole text after every keystroke, only what a
// CodeMirror transaction changed. An edit is { from, to, insert }: the units
// [from, to) of the text before the transaction are replaced by `insert`.

/**
 * The edits of a CodeMirror ChangeSet, in ascending order, every position in
 * the text before the change (ranges never overlap). Any thread.
 */
export function editsOf(changes) {
  const edits = []
  changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    edits.push({ from: fromA, to: toA, insert: inserted.toString() })
  })
  return edits
}

/**
 * `text` with `edits` (as editsOf gives them) applied. Throws a RangeError
 * when an edit does not fit the text (out of order, overlapping or past its
 * end), so a text out of step is never silently rendered. Any thread.
 */
export function applyEdits(text, edits) {
  const parts = []
  let pos = 0
  for (const { from, to, insert } of edits) {
    if (!(from >= pos && to >= from && to <= text.length)) {
      throw new RangeError(`edit [${from}, ${to}) does not fit a text of ${text.length} at ${pos}`)
    }
    parts.push(text.slice(pos, from), insert)
    pos = to
  }
  parts.push(text.slice(pos))
  return parts.join('')
}

/**
 * One range covering all `edits`, as the document's `edited` takes it:
 * { from, to, inserted } where the units [from, to) of the text before were
 * replaced by `inserted` units; null for no edit.
 */
export function coveringChange(edits) {
  if (edits.length === 0) return null
  const from = edits[0].from
  const to = edits[edits.length - 1].to
  let inserted = 0
  let removed = 0
  for (const e of edits) {
    inserted += e.insert.length
    removed += e.to - e.from
  }
  return { from, to, inserted: to - from - removed + inserted }
}
