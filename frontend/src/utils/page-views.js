// Views by page. The view area shows a route's view inside a small wrapper
// component made for each page (route full path) and named after it, and
// hands KeepAlive the names of the wrappers it may keep. So two tabs that show
// the same view component (two Markdown files) are kept and dropped one by
// one: closing or reloading one tab never discards the other's view.
import { defineComponent, h, ref } from 'vue'

const pages = new Map() // full path → { id, inner, wrapper }
const generation = ref(0)
let serial = 0

function pageOf(fullPath) {
  let page = pages.get(fullPath)
  if (!page) {
    serial += 1
    page = { id: serial, inner: null, wrapper: null }
    pages.set(fullPath, page)
  }
  return page
}

/** The component name a view declares, or the one inferred from its file. */
export function viewName(component) {
  if (!component || typeof component !== 'object') return undefined
  return component.name || component.__name || undefined
}

/** The resolved view component of the route named `name`, or undefined. */
export function routeView(router, name) {
  if (name == null || !router.hasRoute(name)) return undefined
  const component = router.getRoutes().find((record) => record.name === name)?.components?.default
  // A view that has never been shown is still its loader function.
  return component && typeof component === 'object' ? component : undefined
}

/** Name of the wrapper that shows the page `fullPath`. */
export function pageViewName(fullPath) {
  return `KivoPage${pageOf(fullPath).id}`
}

/** The wrapper component that shows `component` for the page `fullPath`. */
export function pageView(fullPath, component) {
  const page = pageOf(fullPath)
  if (page.inner !== component) {
    page.inner = component
    page.wrapper = defineComponent({
      name: `KivoPage${page.id}`,
      inheritAttrs: false,
      setup: (_, { attrs }) => () => h(component, attrs),
    })
  }
  return page.wrapper
}

/**
 * Forgets the page `fullPath`: its kept view, if any, is dropped, and the next
 * visit builds a new one (used by reload).
 */
export function forgetPage(fullPath) {
  if (pages.delete(fullPath)) generation.value += 1
}

/**
 * The KeepAlive include list: the wrappers of the open tabs `entries` whose
 * route view is named in `keptViews`.
 */
export function keptPageNames(router, entries, keptViews) {
  void generation.value // recompute after forgetPage
  if (keptViews.length === 0) return []
  const names = []
  for (const entry of entries) {
    const name = viewName(routeView(router, entry?.name))
    if (name && keptViews.includes(name)) names.push(pageViewName(entry.fullPath))
  }
  return names
}
