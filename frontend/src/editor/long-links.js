// Long links in the Markdown source shown shortened, as the editor library's
// own `linkShortener` extension shows them (same links found, same widget,
// the same click to expand it and a click elsewhere to shorten it again, the
// same options: maxLength, shortenText, findTexts), but kept up to date line
// by line: after a change only the lines it touched are looked at again.
// The library's extension scans every line of the text after each change,
// which in a text of a million characters costs more than the rest of a
// keystroke together.
import { EditorSelection, RangeSetBuilder, StateEffect, StateField } from '@codemirror/state'
import { Decoration, EditorView, WidgetType } from '@codemirror/view'

// The links the library looks for: a URL with a scheme, a protocol-relative
// URL, a data URL and a root-relative path.
const WITH_SCHEME = /[a-z][a-z0-9.+-]*:\/\/[^\s<>"'`()]+(?:\([^\s<>"'`]*\)[^\s<>"'`]*)*/i
const NO_SCHEME = /\/\/[^\s<>"'`()]+/i
const DATA = /data:[a-z]+\/[a-z0-9.+-]+(?:;base64)?,[a-z0-9+/=%]+/i
const ROOT = /\/(?!\/)[^\s<>"'`()]+/i
const LINK = new RegExp(`(${WITH_SCHEME.source}|${NO_SCHEME.source}|${DATA.source}|${ROOT.source})`, 'gi')
const WORD_CHAR = /[a-z0-9.+-]/i

/** The [from, to) ranges of the links in one line of text. */
export function linkRanges(text) {
  const ranges = []
  LINK.lastIndex = 0
  let m
  while ((m = LINK.exec(text))) {
    const start = m.index ?? 0
    const before = start > 0 ? text[start - 1] : ''
    // Inside a word, or the end of an HTML tag ("</a>"): not a link.
    if ((before && WORD_CHAR.test(before)) || (before === '<' && text[start] === '/')) continue
    ranges.push([start, start + m[0].length])
  }
  return ranges
}

// Merges [from, to] line-number pairs into sorted, disjoint ones.
function mergeSpans(spans) {
  spans.sort((a, b) => a[0] - b[0])
  const merged = []
  for (const s of spans) {
    const last = merged[merged.length - 1]
    if (last && s[0] <= last[1] + 1) last[1] = Math.max(last[1], s[1])
    else merged.push([s[0], s[1]])
  }
  return merged
}

/**
 * The extension (a state field and its mouse handling). `options`: as the
 * library's linkShortener takes them. Page thread only.
 */
export function longLinks(options = {}) {
  const shortenText = options.shortenText || (() => '...')
  const expandEffect = StateEffect.define() // { from, to, expand }
  const collapseAll = StateEffect.define()

  class ShortLink extends WidgetType {
    constructor(short, raw, from, to) {
      super()
      this.short = short
      this.raw = raw
      this.from = from
      this.to = to
    }
    toDOM(view) {
      const span = document.createElement('span')
      span.textContent = this.short
      span.className = 'cm-short-text'
      span.title = this.raw
      span.style.display = 'inline'
      span.style.textDecoration = 'underline'
      span.addEventListener('mousedown', (event) => {
        event.preventDefault()
        event.stopPropagation()
        view.dispatch({
          selection: EditorSelection.cursor(this.from),
          effects: expandEffect.of({ from: this.from, to: this.to, expand: true }),
        })
        view.focus()
      })
      span.addEventListener('click', (event) => event.preventDefault())
      return span
    }
    ignoreEvent() {
      return false
    }
    eq(other) {
      return this.short === other.short && this.raw === other.raw && this.from === other.from && this.to === other.to
    }
  }

  // The decorations of lines [fromLine, toLine] (numbers) of `state`, in
  // order, and the ranges of `expanded` that are links found there.
  function scan(state, fromLine, toLine, expanded) {
    const decos = []
    const found = []
    for (let n = fromLine; n <= toLine; n++) {
      const line = state.doc.line(n)
      const text = line.text
      LINK.lastIndex = 0
      const ranges =
        options.findTexts?.({
          state,
          lineText: text,
          lineNumber: line.number,
          lineFrom: line.from,
          lineTo: line.to,
          defaultTextRegex: LINK,
        }) ?? linkRanges(text)
      for (const range of ranges) {
        if (!range) continue
        const [a, b] = range
        if (typeof a !== 'number' || typeof b !== 'number' || a < 0 || b <= a || a >= text.length || b > text.length) {
          continue
        }
        const raw = text.slice(a, b)
        if (!raw || raw.length <= options.maxLength) continue
        const from = line.from + a
        const to = line.from + b
        if (expanded.some((e) => e.from === from && e.to === to)) {
          found.push({ from, to })
          continue
        }
        decos.push(Decoration.replace({ widget: new ShortLink(shortenText(raw), raw, from, to) }).range(from, to))
      }
    }
    return { decos, found }
  }

  function build(state, expanded) {
    const { decos, found } = scan(state, 1, state.doc.lines, expanded)
    const builder = new RangeSetBuilder()
    for (const d of decos) builder.add(d.from, d.to, d.value)
    return { deco: builder.finish(), expanded: found }
  }

  const field = StateField.define({
    create: (state) => build(state, []),
    update(value, tr) {
      let expanded = value.expanded
      if (tr.docChanged && expanded.length) {
        expanded = expanded
          .map(({ from, to }) => ({ from: tr.changes.mapPos(from, 1), to: tr.changes.mapPos(to, -1) }))
          .filter(({ from, to }) => from < to)
      }
      let changed = expanded !== value.expanded
      for (const effect of tr.effects) {
        if (effect.is(expandEffect)) {
          expanded = effect.value.expand
            ? [{ from: effect.value.from, to: effect.value.to }]
            : expanded.filter(({ from, to }) => from !== effect.value.from || to !== effect.value.to)
        } else if (effect.is(collapseAll) && expanded.length > 0) {
          expanded = []
        }
      }
      if (!changed && expanded !== value.expanded) changed = true
      if (!tr.docChanged && !changed) return value

      // The lines to look at again: those a change touched, and those of
      // the links expanded before and now.
      const doc = tr.state.doc
      const spans = []
      const lineOf = (pos) => doc.lineAt(Math.min(pos, doc.length)).number
      tr.changes.iterChangedRanges((_fromA, _toA, fromB, toB) => spans.push([lineOf(fromB), lineOf(toB)]))
      const before = value.expanded.map(({ from, to }) => ({
        from: tr.changes.mapPos(from, 1),
        to: tr.changes.mapPos(to, -1),
      }))
      for (const { from, to } of [...before, ...expanded]) {
        if (from <= doc.length) spans.push([lineOf(from), lineOf(Math.max(from, to))])
      }
      let deco = tr.docChanged ? value.deco.map(tr.changes) : value.deco
      const found = []
      for (const [a, b] of mergeSpans(spans)) {
        const filterFrom = doc.line(a).from
        const filterTo = doc.line(b).to
        const part = scan(tr.state, a, b, expanded)
        found.push(...part.found)
        deco = deco.update({ filter: () => false, filterFrom, filterTo, add: part.decos })
      }
      // Every expanded link's line was looked at again: those found stay.
      const same = found.length === expanded.length && found.every((f, i) => f.from === expanded[i].from && f.to === expanded[i].to)
      return { deco, expanded: same ? expanded : found }
    },
    provide: (f) => EditorView.decorations.from(f, (value) => value.deco),
  })

  const mouse = EditorView.domEventHandlers({
    mousedown(event, view) {
      const value = view.state.field(field, false)
      if (!value || value.expanded.length === 0) return false
      const target = event.target
      if (target && view.dom.contains(target)) {
        const pos = view.posAtDOM(target, 0)
        if (pos != null && pos !== -1 && value.expanded.some(({ from, to }) => pos >= from && pos <= to)) return false
      }
      view.dispatch({ effects: collapseAll.of(undefined) })
      return false
    },
  })

  return [field, mouse]
}
