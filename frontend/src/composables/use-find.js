// Find in the current view. A view that can search its document registers a
// provider in its setup; the find bar (components/find-bar.vue) asks the
// provider of the page currently shown.
//
// A provider is
//   find(query, { matchCase, onProgress, signal }) -> Promise<number | { count, shift }>
//       highlights every match of `query` (case-insensitive unless matchCase),
//       replacing earlier highlights, and resolves to the number of matches,
//       numbered in document order from 0;
//   show(index) -> Promise<void>
//       makes match `index` (0-based, below the count) the current one: its own
//       highlight, scrolled into view, switching sheet / page / expanding
//       branches as the view needs. The match is looked up when show() is
//       called, in the numbering in force at that moment;
//   clear() -> void
//       removes every highlight.
//
// A provider whose search takes long may answer progressively. While find()
// runs it calls `onProgress(found)` each time more matches are known (found
// only grows). Until find() settles, those matches are numbered in the order
// they were found, which is the document order starting at the view's
// current position and wrapping at the end, and show(i) takes any i below the
// last `found`. When done it numbers them in document order and resolves to
// `{ count, shift }`: the match found as number i is now number
// (i + shift) % count. A plain number n means { count: n, shift: 0 }.
// `signal` (an AbortSignal) is aborted when the bar no longer wants the
// answer (a new query, Esc, another page); a provider should stop its work
// then, and what it resolves to is ignored. Providers that search at once
// ignore both onProgress and signal.
//
// Providers are kept by the route full path the view was built for, so a view
// kept alive while another tab is shown never answers for that tab.
import { getCurrentInstance, onUnmounted, shallowReactive } from 'vue'
import { useRoute } from 'vue-router'

// Route full path → provider of the view showing it.
const providers = shallowReactive(new Map())

/**
 * Registers `provider` for the page the calling view shows, until the view
 * unmounts. Call from a view's setup (it needs the view's route); a second
 * call from the same page replaces the first provider.
 */
export function useFindProvider(provider) {
  const fullPath = useRoute().fullPath
  registerProvider(fullPath, provider)
  if (getCurrentInstance()) onUnmounted(() => unregisterProvider(fullPath, provider))
  return provider
}

/**
 * Registers `provider` for the page `fullPath`. Returns a function that
 * removes it again (only if it is still the page's provider). For code that
 * has no component of its own; views use useFindProvider.
 */
export function registerProvider(fullPath, provider) {
  providers.set(fullPath, provider)
  return () => unregisterProvider(fullPath, provider)
}

function unregisterProvider(fullPath, provider) {
  if (providers.get(fullPath) === provider) providers.delete(fullPath)
}

/** The provider of the page `fullPath`, or undefined. Reactive. */
export function providerFor(fullPath) {
  return providers.get(fullPath)
}

/**
 * Folds a text for comparison: lower case unless `matchCase`. Lower-casing
 * keeps every UTF-16 length the same for the scripts a document holds (it is
 * done per character and only where the length stays), so an index found in
 * the folded text is an index in the original one.
 */
export function foldText(text, matchCase) {
  if (matchCase) return text
  let out = ''
  for (const ch of text) {
    const lower = ch.toLowerCase()
    out += lower.length === ch.length ? lower : ch
  }
  return out
}

/**
 * Start offsets of every match of `query` in `text`, left to right, not
 * overlapping. An empty query matches nothing.
 */
export function findAll(text, query, { matchCase = false } = {}) {
  if (!query) return []
  const hay = foldText(String(text ?? ''), matchCase)
  const needle = foldText(query, matchCase)
  const starts = []
  let at = hay.indexOf(needle)
  while (at !== -1) {
    starts.push(at)
    at = hay.indexOf(needle, at + needle.length)
  }
  return starts
}

/** Whether `text` contains `query` under the same folding as findAll. */
export function textMatches(text, query, matchCase) {
  if (!query) return false
  return foldText(String(text ?? ''), matchCase).includes(foldText(query, matchCase))
}

/**
 * The index after `current` when stepping `step` (+1 or -1) through `count`
 * matches, wrapping at both ends; -1 when there are none. A `current` of -1
 * (no match shown yet) steps to the first or the last match.
 */
export function stepIndex(current, count, step) {
  if (count <= 0) return -1
  if (current < 0) return step < 0 ? count - 1 : 0
  return (((current + step) % count) + count) % count
}
