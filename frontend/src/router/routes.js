// Route table: one document route per file kind, named by the lower-case
// extension it serves, plus the hidden "Redirect" route used to rebuild the
// current page. Each view is its own chunk, loaded on its first visit.

export const DOCUMENT_ROUTE_NAMES = ['md', 'json', 'docx', 'xlsx', 'pdf']

export const routes = [
  { path: '/', name: 'index', component: () => import('@/views/index-view.vue') },
  { path: '/md/:name/:tabName', name: 'md', component: () => import('@/views/md-view.vue') },
  { path: '/json/:name/:tabName', name: 'json', component: () => import('@/views/json-view.vue') },
  { path: '/docx/:name/:tabName', name: 'docx', component: () => import('@/views/docx-view.vue') },
  { path: '/xlsx/:name/:tabName', name: 'xlsx', component: () => import('@/views/xlsx-view.vue') },
  { path: '/pdf/:name/:tabName', name: 'pdf', component: () => import('@/views/pdf-view.vue') },
  // `path` is the full path of the page to rebuild; never gets a tab.
  { path: '/redirect/:path', name: 'Redirect', component: () => import('@/views/redirect-view.vue') },
]
