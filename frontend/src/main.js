// Page start-up: app, router, design system, store container, messages, mount.
// First: the web view's missing requestIdleCallback, before any editor module.
import { createApp } from 'vue'
import Antd from 'ant-design-vue'
import App from './app.vue'
import router from './router/index.js'
import { store } from './store/index.js'
import { setupI18n } from './locales/index.js'
import './styles/index.css'
import { pdfjsWorkerUrl } from './utils/pdfjs-assets.js'
import { startPdfWorkerSoon } from './utils/pdf-worker.js'

// Once the page has settled after start, the PDF views' shared pdf.js worker
// is started ahead of the first PDF (see utils/pdf-worker.js).
const PDF_WORKER_DELAY_MS = 1000

async function start() {
  const app = createApp(App)
  app.use(router) // starts the first navigation; not awaited
  app.use(Antd)
  app.use(store)
  app.use(await setupI18n(store))
  app.mount('#app')
  startPdfWorkerSoon(pdfjsWorkerUrl(), PDF_WORKER_DELAY_MS)
}

start()
