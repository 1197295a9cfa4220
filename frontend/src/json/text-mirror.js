// Line ends and changed ranges for the large-document editor.
import { EditorState } from '@codemirror/state'

/** The line separator to edit `text` with: "\r\n" when it uses it, else "\n". */
export function lineSeparatorOf(text) {
  return text.includes('\r\n') ? '\r\n' : '\n'
}

/**
 * Editor state extension that keeps the line separator of `text`, so that the
 * document read back with `state.lineBreak` is `text` exactly (a lone "\r" or
 * "\n" that is not the separator stays an ordinary character).
 */
export function separatorFor(text) {
  return EditorState.lineSeparator.of(lineSeparatorOf(text))
}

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
