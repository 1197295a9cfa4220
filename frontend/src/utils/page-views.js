// Views by page. The view area shows a route's view inside a small wrapper
// component made for each page (route full path) and named after it, and
// hands KeepAlive the names of the wrappers it may keep. So two tabs that show
// the same view component (two Markdown files) are kept and dropped one by
// one: closing or reloading one tab never discards the other's view.
//
// The wrapper also holds the page's suspense boundary, which shows
// LOADING_TEXT while the view's asynchronous set-up is pending. It sits inside
// KeepAlive: a boundary around KeepAlive would, once a pending view resolves,
// unmount the kept view it replaces through itself instead of through
// KeepAlive, which fails ("ctx.deactivate is not a function") and leaves the
// old view on screen.
import { Suspense, defineComponent, h, reactive } from 'vue'

export const LOADING_TEXT = '正在加载...'

const pages = new Map() // full path → { id, inner, wrapper }
const reloading = reactive(new Set()) // pages whose kept view must go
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

/**
 * The wrapper component for the page `fullPath` whose view is `view`, the
 * vnode the router view hands out. Render it with that vnode as its `view`
 * property; the wrapper stays the same while the view component does.
 */
export function pageView(fullPath, view) {
  const page = pageOf(fullPath)
  const type = view?.type
  if (page.inner !== type) {
    page.inner = type
    page.wrapper = defineComponent({
      name: `KivoPage${page.id}`,
      inheritAttrs: false,
      props: { view: { type: Object, required: true } },
      // The page's element holds the boundary, so the view area's transition
      // moves that element and never reaches into the boundary's branches (a
      // transition there delays a resolving view, even in a kept page).
      setup: (props) => () =>
        h('div', { class: 'tabs-view-page' }, [
          h(Suspense, null, { default: () => props.view, fallback: () => LOADING_TEXT }),
        ]),
    })
  }
  return page.wrapper
}

/**
 * Drops the kept view of the page `fullPath`, if any, so that the next visit
 * builds it anew (reload). The page's wrapper stays the same: KeepAlive finds
 * cached views by key alone, so a page must never change its wrapper type.
 */
export function reloadPage(fullPath) {
  reloading.add(fullPath)
}

/**
 * Called with each new current full path: a page being reloaded may be kept
 * again once another page is shown in its place.
 */
export function pageShown(fullPath) {
  for (const path of [...reloading]) if (path !== fullPath) reloading.delete(path)
}

/**
 * The KeepAlive include list: the wrappers of the open tabs `entries` whose
 * route view is named in `keptViews`, except pages being reloaded.
 */
export function keptPageNames(router, entries, keptViews) {
  if (keptViews.length === 0) return []
  const names = []
  for (const entry of entries) {
    if (reloading.has(entry?.fullPath)) continue
    const name = viewName(routeView(router, entry?.name))
    if (name && keptViews.includes(name)) names.push(pageViewName(entry.fullPath))
  }
  return names
}
