// The JSON view's find provider: the count and the current match are the
// tree's (see json-find.js); the large text editor shows the same query's
// matches in the text as well. The view hands in small accessors, so how it
// loads and parses its value can change without touching find.
import { createCodeMirrorFinder } from '@/editor/cm-find.js'
import { findNodes } from './json-find.js'

/**
 * `value()` is the tree's current value; `tree()` resolves to the drawn tree
 * component (with `reveal(keys)`); `textView()` is the large editor's
 * CodeMirror view or undefined; `mark(paths, current)` tells the tree which
 * rows to highlight (paths: a Set or null; current: a path or "").
 */
export function createJsonFinder({ value, tree, textView, mark }) {
  const text = createCodeMirrorFinder(textView)
  let matches = []
  let paths = null
  return {
    async find(query, options) {
      matches = findNodes(value(), query, options)
      paths = new Set(matches.map((m) => m.path))
      mark(paths, '')
      text.clear()
      await text.find(query, options)
      return matches.length
    },
    async show(index) {
      const match = matches[index]
      if (!match) return
      mark(paths, match.path)
      const view = await tree()
      await view?.reveal(match.keys)
    },
    clear() {
      matches = []
      paths = null
      mark(null, '')
      text.clear()
    },
  }
}
