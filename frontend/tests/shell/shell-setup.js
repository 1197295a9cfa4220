// Shared set-up for the page-shell tests: the real route table and store
// container, with small named stand-ins for the document views.
import { afterEach } from 'vitest'
import { createApp, defineComponent, h } from 'vue'
import { createMemoryHistory } from 'vue-router'
import { createAppRouter } from '@/router/index.js'
import { routes } from '@/router/routes.js'
import { createStoreContainer } from '@/store/index.js'

export const VIEW_NAMES = {
  index: 'IndexView',
  md: 'MdView',
  json: 'JsonView',
  docx: 'DocxView',
  xlsx: 'XlsxView',
  pdf: 'PdfView',
  Redirect: 'RedirectView',
}

export function stubRoutes() {
  return routes.map((record) => ({
    ...record,
    component: defineComponent({
      name: VIEW_NAMES[record.name],
      render: () => h('div', { class: `view-${record.name}` }),
    }),
  }))
}

const shells = []

// Stores register window listeners (beforeunload); end them with their test.
afterEach(() => {
  for (const pinia of shells.splice(0)) pinia._e.stop()
})

/**
 * An app with a memory-history router on "/" and a fresh store container.
 * `storage` entries are written to local storage first.
 */
export async function makeShell({ storage = {}, start = '/' } = {}) {
  const shell = makeShellSync({ storage })
  if (start !== null) await shell.router.push(start)
  return shell
}

/** Like makeShell, but the router has not navigated yet. */
export function makeShellSync({ storage = {} } = {}) {
  localStorage.clear()
  for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value)
  const router = createAppRouter({ history: createMemoryHistory(), routeTable: stubRoutes() })
  const pinia = createStoreContainer()
  const app = createApp({ render: () => null })
  app.use(router)
  app.use(pinia)
  shells.push(pinia)
  return { app, router, pinia }
}

/** Route location of a document, as the open-file flow builds it. */
export function doc(kind, path, tabName) {
  return { name: kind, params: { name: path, tabName } }
}

export const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

/** A store container installed in an app, as on the page (plug-ins work only then). */
export function installedStore() {
  const pinia = createStoreContainer()
  createApp({ render: () => null }).use(pinia)
  shells.push(pinia)
  return pinia
}
