// Changed ranges for the large-document editor.

/**
 * The range [from, to) of a text that holds everything changed since some
 * earlier text, after one more change (`removed` characters at `start`
 * replaced by `inserted` ones). `range` is the range before this change, or
 * null when nothing had changed.
 */
export function widenRange(range, start, removed, inserted) {
  const end = start + inserted
  if (!range) return { from: start, to: end }
  const delta = inserted - removed
  const map = (pos) => (pos <= start ? pos : pos >= start + removed ? pos + delta : end)
  return { from: Math.min(map(range.from), start), to: Math.max(map(range.to), end) }
}
