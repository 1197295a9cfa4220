// The editor's whole text as one string, made once per document version.
//
// CodeMirror's `Text.toString()` appends line after line to a string; the
// Markdown editor library calls it twice after every change (its change and
// v-model events) and again when its model changes, which in a text of a
// million characters or more costs tens of milliseconds each time on this
// web view. `installDocText()` makes `toString()` keep the string it made
// for that (immutable) Text value, so each version of the text is joined
// once. `carryDocText` makes the string of a changed text from the string of
// the text before and the change (slices of the old string around what was
// inserted), so in a large text a keystroke costs a copy of the string, not a
// walk over all its lines. The string is the same as before.
import { Text } from '@codemirror/state'
import { applyEdits, editsOf } from './text-edits.js'

const joined = new WeakMap()
const ownToString = Text.prototype.toString
let installed = false

/** The text of `doc` (a CodeMirror Text), joined once per value. Any thread. */
export function docText(doc) {
  let text = joined.get(doc)
  if (text === undefined) {
    text = ownToString.call(doc)
    joined.set(doc, text)
  }
  return text
}

/**
 * Makes every CodeMirror Text's `toString()` use `docText`. Idempotent. Page
 * thread only, before the first editor is created.
 */
export function installDocText() {
  if (installed) return
  installed = true
  Text.prototype.toString = function toString() {
    return docText(this)
  }
}

/**
 * Keeps the string of `next` (the Text `prev` after `changes`, a ChangeSet)
 * ready when the string of `prev` was made, so `next.toString()` costs
 * nothing more. Page thread only.
 */
export function carryDocText(prev, next, changes) {
  if (prev === next || joined.has(next)) return
  const before = joined.get(prev)
  if (before === undefined) return
  joined.set(next, applyEdits(before, editsOf(changes)))
}
