// The page's router: hash history with base "/", so a page's address is the
// document's address, "#" and the route's full path. Parameters are encoded
// as single path segments ("/" → "%2F", "\" → "%5C", "#" → "%23", "?" → "%3F")
// and read back decoded.
import { createRouter, createWebHashHistory } from 'vue-router'
import { routes } from './routes.js'

export function createAppRouter({ history = createWebHashHistory('/'), routeTable = routes } = {}) {
  return createRouter({ history, routes: routeTable })
}

export const router = createAppRouter()
export default router
