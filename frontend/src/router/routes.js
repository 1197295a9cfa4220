// Route table: one document route per view named in the table of document
// types (md, json, docx, xlsx, pdf), plus the start page and the hidden
// "Redirect" route used to rebuild the current page. Each view is its own
// chunk, loaded on its first visit; a view is the file `<route>-view.vue`.
import { DOCUMENT_ROUTE_NAMES } from '@/utils/doc-types.js'

export { DOCUMENT_ROUTE_NAMES }

const views = import.meta.glob('../views/*-view.vue')

function view(name) {
  const load = views[`../views/${name}-view.vue`]
  if (!load) throw new Error(`No view file for the document route "${name}"`)
  return load
}

export const routes = [
  { path: '/', name: 'index', component: view('index') },
  ...DOCUMENT_ROUTE_NAMES.map((name) => ({
    path: `/${name}/:name/:tabName`,
    name,
    component: view(name),
  })),
  // `path` is the full path of the page to rebuild; never gets a tab.
  { path: '/redirect/:path', name: 'Redirect', component: view('redirect') },
]
