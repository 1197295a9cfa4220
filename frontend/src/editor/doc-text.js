// The editor's whole text as one string, without copying the text per version.
//
// CodeMirror's `Text.toString()` appends line after line to a new string;
// the Markdown editor library calls it twice after every change (its change
// and v-model events) and again when its model changes. In a text of a
// million characters or more every way of making that string anew (joining
// the lines, or the old string's slices around an edit) copies all of it,
// which on this web view costs 15–40 ms per megabyte per keystroke.
//
// A CodeMirror text is a tree (a branch's text is its children's, one line
// break between each two) and an edit makes new nodes only on the path to
// what changed; the other nodes are shared with the text before.
// `installDocText()` makes `toString()` keep the string it made for every
// (immutable) node, and a branch's string is the concatenation of its
// children's — which the JavaScript engine keeps as a rope (a reference to
// the parts) until something reads its characters. So a keystroke makes the
// strings of the few new nodes, and the whole text is copied only when it
// is read (the library's rendering pass, a save). The string is the same as
// CodeMirror's.
import { Text } from '@codemirror/state'

const joined = new WeakMap()
const ownToString = Text.prototype.toString
let installed = false

/** The text of `doc` (a CodeMirror Text), made once per node. Any thread. */
export function docText(doc) {
  let text = joined.get(doc)
  if (text !== undefined) return text
  const children = doc.children
  if (children === null) {
    text = ownToString.call(doc)
  } else {
    // Concatenated one by one (a join would copy every child's characters).
    text = docText(children[0])
    for (let i = 1; i < children.length; i++) text = text + '\n' + docText(children[i])
  }
  joined.set(doc, text)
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
