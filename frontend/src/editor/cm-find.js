// Find in a CodeMirror editor (the Markdown source, the large JSON text).
// The matches are marks the editor draws itself (classes `kivo-find-match`
// and `kivo-find-current`, styled in styles/index.css), so they stay right
// while only the lines in view exist as DOM, and move with edits.
import { RangeSetBuilder, StateEffect, StateField } from '@codemirror/state'
import { Decoration, EditorView } from '@codemirror/view'
import { findAll } from '@/composables/use-find.js'

const matchMark = Decoration.mark({ class: 'kivo-find-match' })
const currentMark = Decoration.mark({ class: 'kivo-find-match kivo-find-current' })

// { ranges: [[from, to]], current } — the marks to draw.
const setMarks = StateEffect.define()

function buildMarks(ranges, current) {
  const builder = new RangeSetBuilder()
  ranges.forEach(([from, to], i) => builder.add(from, to, i === current ? currentMark : matchMark))
  return builder.finish()
}

const marksField = StateField.define({
  create: () => Decoration.none,
  update(marks, tr) {
    let next = marks.map(tr.changes)
    for (const effect of tr.effects) {
      if (effect.is(setMarks)) next = buildMarks(effect.value.ranges, effect.value.current)
    }
    return next
  },
  provide: (field) => EditorView.decorations.from(field),
})

/** The editor extension that draws find marks; added on first use if absent. */
export const findMarks = marksField

function dispatchMarks(view, value, extra = {}) {
  const effects = [setMarks.of(value)]
  if (view.state.field(marksField, false) === undefined) effects.unshift(StateEffect.appendConfig.of(marksField))
  view.dispatch({ effects: [...effects, ...(extra.effects ?? [])] })
}

/**
 * A find provider over the editor `getView()` returns (undefined while there
 * is none: no matches). The matches are those of the editor's text when
 * searched; edits made afterwards move the marks but do not search again.
 */
export function createCodeMirrorFinder(getView) {
  let ranges = []
  let searchedView = null
  return {
    async find(query, { matchCase = false } = {}) {
      const view = getView()
      ranges = []
      searchedView = view ?? null
      if (!view) return 0
      const length = query.length
      ranges = findAll(view.state.doc.toString(), query, { matchCase }).map((from) => [from, from + length])
      dispatchMarks(view, { ranges, current: -1 })
      return ranges.length
    },
    async show(index) {
      const view = searchedView
      if (!view || !ranges[index]) return
      // The marks as moved by edits since the search, when none was lost.
      const moved = []
      view.state.field(marksField, false)?.between(0, view.state.doc.length, (a, b) => {
        moved.push([a, b])
      })
      const now = moved.length === ranges.length ? moved : ranges
      const at = Math.min(now[index][0], view.state.doc.length)
      dispatchMarks(view, { ranges: now, current: index }, { effects: [EditorView.scrollIntoView(at, { y: 'center' })] })
    },
    clear() {
      const view = searchedView
      ranges = []
      searchedView = null
      if (!view) return
      try {
        dispatchMarks(view, { ranges: [], current: -1 })
      } catch {
        // The editor has been destroyed: nothing left to clear.
      }
    },
    /** Positions [from, to) of the current marks, in order (tests). */
    marks() {
      const view = searchedView
      const out = []
      view?.state.field(marksField, false)?.between(0, view.state.doc.length, (a, b, deco) => {
        out.push([a, b, deco.spec.class.includes('kivo-find-current')])
      })
      return out
    },
  }
}
