// The PDF view's renderer: draws a document with pdf.js into a scrolling box.
//
// The box holds a grey band (30 px above and below the pages, pages 10 px
// apart, every slot as tall as the first page). Only the pages around the
// visible part have a canvas and a text layer; the others are empty slots.
// Scrolling draws the pages around the new offset 60 ms after the scrolling
// pauses and releases those that left: their canvas, text layer and pdf.js's
// per-page data, so memory does not grow with the page count. A zoom lays the
// band out again and draws the pages anew at the new scale.
//
// All methods run on the page's main thread.
import {
  BAND_PADDING,
  SIDE_SPACE,
  bandHeight,
  batchSize,
  canvasPixels,
  currentPage,
  documentLayout,
  drawnRange,
  pageTop,
  pixelFactor,
  scrollTopForPage,
  slotHeight,
  stepZoom,
} from './pdf-layout.js'
import { fitPage } from './pdf-page-fit.js'
import { pageText } from './pdf-find.js'

// Pause after the last scroll event before the pages around the new offset
// are drawn.
export const SCROLL_SETTLE_MS = 60
// Relative difference of shape within which a page takes the first page's box.
const SHAPE_TOLERANCE = 0.02

// Marks a step of opening a document ("kivo-pdf:<name>") on the page's
// performance timeline, where the benchmark reads where the time goes.
export function mark(name) {
  performance.mark?.(`kivo-pdf:${name}`)
}

function isCancel(error) {
  return error?.name === 'RenderingCancelledException' || error?.name === 'AbortException'
}

// Returns the reader's words for a document that could not be opened:
// { title, reason } in Chinese, the reason naming what pdf.js found.
export function failureText(error) {
  const detail = error?.message ? String(error.message) : String(error ?? '')
  switch (error?.name) {
    case 'PasswordException':
      return {
        title: '无法打开 PDF',
        reason: '此 PDF 受密码保护，需要密码才能打开。',
      }
    case 'InvalidPDFException':
      return { title: '无法打开 PDF', reason: `文件已损坏或不是 PDF 文件（${detail}）。` }
    case 'MissingPDFException':
      return { title: '无法打开 PDF', reason: '找不到文件，或文件无法读取。' }
    case 'UnexpectedResponseException':
      return { title: '无法打开 PDF', reason: `读取文件失败（HTTP ${error.status}）。` }
    default:
      return { title: '无法打开 PDF', reason: `文件无法解析（${detail || '未知错误'}）。` }
  }
}

// A viewer over the elements `box` (the scrolling element) and `band` (the
// grey strip inside it), drawing with the pdf.js module `lib`. Callbacks:
//   onRendered()          after each batch of pages is drawn
//   onError(error, what)  `what` "document" when the document cannot be
//                         opened, "page" when a page cannot be drawn
//   onState({ page, pages, scale, zoom })  the page at the top of the view,
//                         the page count and the zoom changed
//   onTextLayer(n, layer) a text layer for page n was made ({ spans, strings });
//                         also called with layer null when it is released
// `makeWorker()`, when given, returns a worker lease ({ get, release }, see
// pdf-worker.js) for a second copy of the document that reads page texts
// beside the view's own worker (textReader()).
// The viewer owns nothing of `box` and `band` but their children and the
// band's size; `destroy()` ends the document and every task.
export class PdfViewer {
  constructor({ box, band, lib, devicePixelRatio = () => window.devicePixelRatio || 1, makeWorker = null, ...callbacks }) {
    this.box = box
    this.band = band
    this.lib = lib
    this.devicePixelRatio = devicePixelRatio
    this.makeWorker = makeWorker
    this.source = null // getDocument() arguments, for the text reader
    this.reader = null // { lease, task, read }
    this.callbacks = callbacks
    this.pdf = null
    this.loadingTask = null
    this.pages = new Map() // page number -> drawn page
    this.texts = new Map() // page number -> pageText(), for finding
    this.zoom = { mode: 'auto' }
    this.layout = null
    this.count = 0
    this.numPages = 0
    this.first = null
    this.destroyed = false
    this.scrollTimer = null
    this.page = 0
    this.onScroll = () => this.scrolled()
    box.addEventListener('scroll', this.onScroll, { passive: true })
  }

  emit(name, ...args) {
    this.callbacks[name]?.(...args)
  }

  // Starts loading the document at `url` with the extra pdf.js document
  // options `options` (worker, character maps, fonts). Resolves once the
  // first batch has been started, or once the failure has been reported
  // through onError; never rejects.
  async open(url, options = {}) {
    if (this.destroyed) return
    try {
      this.source = { url, cMapPacked: true, enableXfa: true, ...options }
      this.loadingTask = this.lib.getDocument(this.source)
      const pdf = await this.loadingTask.promise
      if (this.destroyed) return
      mark('document')
      this.pdf = pdf
      this.numPages = pdf.numPages
      const viewport = (await pdf.getPage(1)).getViewport({ scale: 1 })
      if (this.destroyed) return
      mark('page1')
      this.first = { width: viewport.width, height: viewport.height }
    } catch (error) {
      if (!this.destroyed) this.emit('onError', error, 'document')
      return
    }
    this.lay()
    this.drawRange(1, Math.min(this.numPages, this.count), { quickFirst: true })
  }

  // Lays the band out for the current zoom: band size, page box and batch size.
  lay() {
    this.band.style.width = ''
    const available = this.band.getBoundingClientRect().width - SIDE_SPACE
    const boxHeight = this.box.getBoundingClientRect().height
    this.layout = documentLayout(this.first, {
      zoom: this.zoom,
      available,
      boxHeight,
      dpr: this.devicePixelRatio(),
    })
    this.available = available
    this.count = batchSize(boxHeight, this.layout.height)
    this.band.style.height = `${bandHeight(this.layout.height, this.numPages)}px`
    if (this.layout.bandWidth) this.band.style.width = `${this.layout.bandWidth}px`
    this.reportState()
  }

  reportState() {
    if (!this.layout) return
    const page = currentPage(this.box.scrollTop, this.layout.height, this.numPages)
    this.page = page
    this.emit('onState', { page, pages: this.numPages, scale: this.layout.scale, zoom: this.zoom })
  }

  scrolled() {
    if (!this.layout) return
    this.reportState()
    clearTimeout(this.scrollTimer)
    this.scrollTimer = setTimeout(() => {
      this.scrollTimer = null
      this.drawAround()
    }, SCROLL_SETTLE_MS)
  }

  // Draws the pages around the current scroll offset now.
  drawAround() {
    if (!this.layout || this.destroyed) return Promise.resolve()
    const { first, last } = drawnRange(this.box.scrollTop, this.layout.height, this.count, this.numPages)
    return this.drawRange(first, last)
  }

  // Releases the pages outside first..last and draws the missing ones, one
  // after another, nearest to the page in view first (pdf.js draws on this
  // thread, so pages drawn side by side would all finish late); emits
  // onRendered once the new ones are drawn. Resolves then (or after the
  // failure was reported). With quickFirst (a document's first batch), the
  // first page is drawn at first at the screen's resolution, a quarter of the
  // pixels or less, so it shows sooner; it is drawn again at the full
  // resolution after the rest of the batch, before onRendered.
  async drawRange(first, last, { quickFirst = false } = {}) {
    for (const n of [...this.pages.keys()]) {
      if (n < first || n > last) this.release(n)
    }
    const shown = currentPage(this.box.scrollTop, this.layout.height, this.numPages)
    const missing = []
    for (let n = first; n <= last; n++) {
      if (!this.pages.has(n)) missing.push(n)
    }
    missing.sort((a, b) => Math.abs(a - shown) - Math.abs(b - shown) || a - b)
    // Every slot gets its blank page at once; the drawing follows in turn.
    const drawing = missing.map((n) => [n, this.place(n)])
    const quick = quickFirst && drawing.length ? drawing[0] : null
    try {
      for (const [n, entry] of drawing) {
        if (this.destroyed) return
        await this.paint(n, entry, entry === quick?.[1])
        // Let the first page reach the screen before the next one is drawn.
        if (entry === quick?.[1]) await new Promise((resolve) => requestAnimationFrame(() => resolve()))
      }
      if (quick && !this.destroyed) await this.sharpen(quick[1])
    } catch (error) {
      if (!this.destroyed && !isCancel(error)) this.emit('onError', error, 'page')
      return
    }
    if (!this.destroyed) this.emit('onRendered')
  }

  // Places a blank canvas for page n; returns its entry.
  place(n) {
    const { layout } = this
    const canvas = document.createElement('canvas')
    Object.assign(canvas.style, {
      position: 'absolute',
      top: `${pageTop(n, layout.height)}px`,
      left: '50%',
      transform: 'translate(-50%)',
      backgroundColor: '#fff',
      width: `${layout.width}px`,
      height: `${layout.height}px`,
    })
    canvas.setAttribute('data-id', n)
    canvas.width = layout.canvasWidth
    canvas.height = layout.canvasHeight
    const entry = { canvas, text: null, textLayer: null, task: null, page: null, gone: false }
    this.pages.set(n, entry)
    this.insertInOrder(n, canvas)
    return entry
  }

  // Draws page n into the canvas of `entry` (place()) and then makes its text
  // layer. The returned promise settles when the canvas is drawn (at once
  // when the page was released meanwhile); the text layer follows.
  async paint(n, entry, quick = false) {
    if (entry.gone) return
    const { layout } = this
    const { canvas } = entry
    const page = await this.pdf.getPage(n)
    if (entry.gone) return
    entry.page = page
    const natural = page.getViewport({ scale: 1 })
    const shape = natural.width / natural.height
    const firstShape = this.first.width / this.first.height
    let boxSize = { width: layout.width, height: layout.height }
    const sameShape = Math.abs(shape - firstShape) / firstShape <= SHAPE_TOLERANCE
    entry.quick = quick && sameShape
    if (entry.quick) {
      const dpr = Math.max(this.devicePixelRatio(), 1)
      canvas.width = Math.min(Math.ceil(layout.width * dpr), layout.canvasWidth)
      canvas.height = Math.min(Math.ceil(layout.height * dpr), layout.canvasHeight)
    } else if (!sameShape) {
      const maxWidth = Math.max(this.available, layout.width)
      boxSize = fitPage(natural.width, natural.height, layout.height, maxWidth)
      if (this.zoom.mode === 'auto') {
        canvas.width = Math.floor(layout.canvasHeight * shape)
      } else {
        const px = canvasPixels(boxSize.width, boxSize.height, pixelFactor(this.devicePixelRatio()))
        canvas.width = px.width
        canvas.height = px.height
      }
      canvas.style.width = `${boxSize.width}px`
      canvas.style.height = `${boxSize.height}px`
    }
    entry.task = page.render({
      canvasContext: canvas.getContext('2d'),
      viewport: natural,
      transform: [canvas.width / natural.width, 0, 0, canvas.height / natural.height, 0, 0],
    })
    if (n === 1) mark('draw1')
    try {
      await entry.task.promise
      if (n === 1) mark('drawn1')
    } catch (error) {
      // Released while drawing: not a failure, and the batch goes on.
      if (entry.gone && isCancel(error)) return
      throw error
    } finally {
      entry.task = null
    }
    if (entry.gone) return
    this.makeTextLayer(n, entry, page, natural, boxSize).catch((error) => {
      if (!isCancel(error) && !entry.gone) console.warn(error)
    })
  }

  // Draws the page of `entry`, drawn quickly by paint(), again at the full
  // resolution into a new canvas that then takes the old one's place.
  // Resolves once done (at once when the page was released meanwhile).
  async sharpen(entry) {
    if (entry.gone || !entry.quick || !entry.page) return
    const { layout } = this
    const old = entry.canvas
    const canvas = document.createElement('canvas')
    canvas.style.cssText = old.style.cssText
    canvas.setAttribute('data-id', old.getAttribute('data-id'))
    canvas.width = layout.canvasWidth
    canvas.height = layout.canvasHeight
    const natural = entry.page.getViewport({ scale: 1 })
    entry.task = entry.page.render({
      canvasContext: canvas.getContext('2d'),
      viewport: natural,
      transform: [canvas.width / natural.width, 0, 0, canvas.height / natural.height, 0, 0],
    })
    try {
      await entry.task.promise
    } catch (error) {
      if (entry.gone && isCancel(error)) return
      throw error
    } finally {
      entry.task = null
      if (entry.gone) {
        canvas.width = 0
        canvas.height = 0
      }
    }
    if (entry.gone) return
    entry.quick = false
    old.replaceWith(canvas)
    entry.canvas = canvas
    old.width = 0
    old.height = 0
  }

  // Makes the selectable text of page n over its canvas.
  async makeTextLayer(n, entry, page, natural, boxSize) {
    const content = await page.getTextContent()
    if (entry.gone || this.destroyed) return
    if (!this.texts.has(n)) this.texts.set(n, pageText(content))
    const div = document.createElement('div')
    div.className = 'textLayer'
    div.setAttribute('data-id', n)
    const scale = boxSize.width / natural.width
    div.style.setProperty('--scale-factor', String(scale))
    Object.assign(div.style, {
      top: `${pageTop(n, this.layout.height)}px`,
      left: '50%',
      transform: 'translate(-50%)',
    })
    const layer = new this.lib.TextLayer({
      textContentSource: content,
      container: div,
      viewport: page.getViewport({ scale }),
    })
    entry.textLayer = layer
    entry.text = div
    entry.canvas.after(div)
    await layer.render()
    if (entry.gone) return
    entry.textReady = true
    this.emit('onTextLayer', n, { spans: layer.textDivs, strings: layer.textContentItemsStr })
  }

  // Keeps the band's children in page order, so that the text flows in
  // reading order for selection.
  insertInOrder(n, canvas) {
    let before = null
    for (const [m, other] of this.pages) {
      if (m > n && (!before || m < before.n)) before = { n: m, el: other.canvas }
    }
    this.band.insertBefore(canvas, before ? before.el : null)
  }

  // Releases page n: its drawing, canvas memory, text layer and pdf.js's data.
  release(n) {
    const entry = this.pages.get(n)
    if (!entry) return
    this.pages.delete(n)
    entry.gone = true
    entry.task?.cancel()
    entry.textLayer?.cancel()
    entry.canvas.width = 0
    entry.canvas.height = 0
    entry.canvas.remove()
    entry.text?.remove()
    entry.page?.cleanup()
    if (entry.textReady) this.emit('onTextLayer', n, null)
  }

  // The drawn text layer of page n ({ spans, strings }), or null.
  textLayer(n) {
    const entry = this.pages.get(n)
    if (!entry?.textReady) return null
    return { spans: entry.textLayer.textDivs, strings: entry.textLayer.textContentItemsStr }
  }

  // Resolves to the searchable text of page n (pageText()), cached per page.
  async text(n) {
    let text = this.texts.get(n)
    if (!text) {
      const page = await this.pdf.getPage(n)
      text = pageText(await page.getTextContent())
      this.texts.set(n, text)
    }
    return text
  }

  // Resolves to a second reader of page texts: a function like text() that
  // reads through a copy of the document on a worker of its own, so that two
  // threads read a long document's pages. Resolves to null when there is no
  // such reader (no makeWorker, no document yet, or the copy failed to load).
  // The copy lives until releaseTextReader() or destroy().
  textReader() {
    if (this.reader) return this.reader.read
    if (!this.makeWorker || !this.source || this.destroyed) return Promise.resolve(null)
    const lease = this.makeWorker()
    const task = this.lib.getDocument({ ...this.source, worker: lease.get() })
    const reader = { lease, task, read: null }
    reader.read = task.promise.then(
      (doc) => async (n) => {
        let text = this.texts.get(n)
        if (!text) {
          const page = await doc.getPage(n)
          text = pageText(await page.getTextContent())
          page.cleanup()
          if (!this.texts.has(n)) this.texts.set(n, text)
        }
        return text
      },
      () => null,
    )
    this.reader = reader
    return reader.read
  }

  // Ends the text reader's copy of the document and its worker, if any.
  releaseTextReader() {
    const reader = this.reader
    if (!reader) return
    this.reader = null
    reader.task.destroy()
    reader.lease.release()
  }

  // Scrolls so that page n (clamped to the document) is at the top and draws
  // the pages around it. Resolves once they are drawn.
  goToPage(n) {
    if (!this.layout) return Promise.resolve()
    const page = Math.min(Math.max(Math.round(n) || 1, 1), this.numPages)
    this.box.scrollTop = scrollTopForPage(page, this.layout.height)
    clearTimeout(this.scrollTimer)
    this.scrollTimer = null
    this.reportState()
    return this.drawAround()
  }

  // Draws page n and its text layer when it is not drawn; resolves once its
  // text layer exists (or at once when it cannot be made).
  async ensureTextLayer(n) {
    if (!this.pages.has(n)) await this.goToPage(n)
    for (let i = 0; i < 500 && !this.destroyed; i++) {
      const entry = this.pages.get(n)
      if (!entry || entry.textReady) return
      await new Promise((resolve) => setTimeout(resolve, 10))
    }
  }

  // Sets the zoom ({ mode: 'auto' | 'width' | 'page' } or { mode: 'scale',
  // scale }) and draws the pages anew at the new scale, keeping the same
  // part of the document in view.
  setZoom(zoom) {
    if (!this.layout) {
      this.zoom = zoom
      return Promise.resolve()
    }
    const oldSlot = slotHeight(this.layout.height)
    const at = (this.box.scrollTop - BAND_PADDING) / oldSlot
    const across = this.box.scrollWidth > this.box.clientWidth
      ? (this.box.scrollLeft + this.box.clientWidth / 2) / this.box.scrollWidth
      : 0.5
    for (const n of [...this.pages.keys()]) this.release(n)
    this.zoom = zoom
    this.lay()
    this.box.scrollTop = Math.max(at * slotHeight(this.layout.height) + BAND_PADDING, 0)
    this.box.scrollLeft = Math.max(across * this.box.scrollWidth - this.box.clientWidth / 2, 0)
    clearTimeout(this.scrollTimer)
    this.scrollTimer = null
    this.reportState()
    return this.drawAround()
  }

  // One zoom step in (direction 1) or out (-1) from the shown scale.
  zoomBy(direction) {
    if (!this.layout) return Promise.resolve()
    return this.setZoom(stepZoom(this.layout.scale, direction))
  }

  // Resolves to the document outline as a flat list in reading order:
  // [{ title, depth, dest }] (empty when the document has none).
  async outline() {
    if (!this.pdf) return []
    const tree = (await this.pdf.getOutline()) || []
    const out = []
    const walk = (items, depth) => {
      for (const item of items) {
        out.push({ title: item.title, depth, dest: item.dest })
        if (item.items?.length) walk(item.items, depth + 1)
      }
    }
    walk(tree, 0)
    return out
  }

  // Resolves to the 1-based page an outline destination points at, or null.
  async pageOfDest(dest) {
    if (!this.pdf || !dest) return null
    try {
      const explicit = typeof dest === 'string' ? await this.pdf.getDestination(dest) : dest
      if (!Array.isArray(explicit)) return null
      const target = explicit[0]
      if (Number.isInteger(target)) return target + 1
      return (await this.pdf.getPageIndex(target)) + 1
    } catch {
      return null
    }
  }

  // Ends every drawing and the document. Later calls do nothing.
  destroy() {
    if (this.destroyed) return
    this.destroyed = true
    clearTimeout(this.scrollTimer)
    this.box.removeEventListener('scroll', this.onScroll)
    for (const n of [...this.pages.keys()]) this.release(n)
    this.releaseTextReader()
    this.loadingTask?.destroy()
  }
}
