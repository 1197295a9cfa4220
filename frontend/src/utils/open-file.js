// Opening a file: the path picks the route by its extension and carries the
// full path and the stem as the route's parameters. Only the router call is
// guarded; the navigation itself is not awaited (the router reports its own
// failures, such as a view that cannot be loaded).
import { KivoApp } from '@/host/kivo-host.js'
import { DOCUMENT_ROUTE_NAMES } from '@/router/routes.js'

export const OPEN_FAILED = '打开文件失败:'

/**
 * Splits `path` at its last "." into the route location of the file:
 * { name: extension, params: { name: path, tabName: stem } }. The extension
 * keeps its case; the stem is cut after the last "/" or, when there is none,
 * after the last backslash. Returns null when the path has no ".".
 */
export function fileLocation(path) {
  const dot = path.lastIndexOf('.')
  if (dot === -1) return null
  const extension = path.slice(dot + 1)
  const beforeDot = path.slice(0, dot)
  const slash = beforeDot.lastIndexOf('/')
  const cut = slash !== -1 ? slash : beforeDot.lastIndexOf('\\')
  const stem = beforeDot.slice(cut + 1)
  return { name: extension, params: { name: path, tabName: stem } }
}

/**
 * Navigates (push) to the page of the file at `path`. A path without "." is
 * ignored silently; a refused navigation (no view for the extension, empty
 * stem) is logged with "打开文件失败:" and leaves the current page. Returns a
 * promise that settles when the navigation has ended (never rejects).
 */
export function openPath(router, path) {
  if (typeof path !== 'string' || path === '') return Promise.resolve()
  const location = fileLocation(path)
  if (!location) return Promise.resolve()
  try {
    // Only document routes open files: "x.index" or "x.Redirect" must not
    // reach the start page or the reload route.
    if (router.hasRoute(location.name) && !DOCUMENT_ROUTE_NAMES.includes(location.name)) {
      throw new Error(`No document view for the extension "${location.name}"`)
    }
    return router.push(location).catch(() => {})
  } catch (err) {
    console.error(OPEN_FAILED, err)
    return Promise.resolve()
  }
}

/**
 * Opens paths one after another: each navigation starts when the one before
 * has ended. A new navigation cancels one still loading its view, so paths
 * handed over together (several dropped files) would otherwise leave only the
 * last one open.
 */
export function createOpenQueue(router) {
  let last = Promise.resolve()
  return (path) => {
    last = last.then(() => openPath(router, path))
    return last
  }
}

/**
 * The flow behind File › Open: asks the host for a file with `SelectFile`,
 * then opens it. A cancelled dialog does nothing; a failing one is logged.
 */
export async function openFileDialog(router, selectFile = () => KivoApp.SelectFile()) {
  let path
  try {
    path = await selectFile()
  } catch (err) {
    console.error(OPEN_FAILED, err)
    return
  }
  openPath(router, path)
}
