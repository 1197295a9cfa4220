import { resolveObjectURL } from 'node:buffer'
import { describe, expect, it } from 'vitest'
import {
  createViewWorker,
  sharedPdfWorker,
  sharedWorkerWasStartedAhead,
  startPdfWorker,
  startPdfWorkerSoon,
  takeStartedWorker,
} from '@/utils/pdf-worker.js'
import { workerStartUrl } from '@/utils/pdfjs-assets.js'
import { holdBackgroundWork } from '@/utils/background-work.js'

// pdf.js workers cannot run under happy-dom: a stand-in records what the
// leases do with the worker class that pdf.js exposes. Each test has its own
// module stand-in, so each has its own shared worker.
function fakePdfjs() {
  const made = []
  class PDFWorker {
    constructor({ port = null } = {}) {
      this.port = port
      this.destroyed = false
      made.push(this)
    }
    destroy() {
      this.destroyed = true
    }
  }
  return { made, lib: { PDFWorker } }
}

// A module worker as the page would start it: records being ended.
function fakeModuleWorker(src) {
  return {
    src,
    terminated: false,
    terminate() {
      this.terminated = true
    },
  }
}

const none = () => null

describe('createViewWorker', () => {
  it('creates nothing until asked, then hands every view the same shared worker', () => {
    const { made, lib } = fakePdfjs()
    const shared = (l) => sharedPdfWorker(l, none)
    const lease = createViewWorker(lib, { shared })
    expect(made).toHaveLength(0)
    const first = lease.get()
    expect(first).toBe(made[0])
    expect(lease.get()).toBe(first)
    expect(createViewWorker(lib, { shared }).get()).toBe(first)
    expect(made).toHaveLength(1)
    expect(first.destroyed).toBe(false)
  })

  it('leaves the shared worker running on release and hands out an ended one afterwards', () => {
    const { made, lib } = fakePdfjs()
    const shared = (l) => sharedPdfWorker(l, none)
    const lease = createViewWorker(lib, { shared })
    const worker = lease.get()
    lease.release()
    expect(worker.destroyed).toBe(false)
    const after = lease.get()
    expect(after).not.toBe(worker)
    expect(after.destroyed).toBe(true)
    // The next view gets the same running worker.
    expect(createViewWorker(lib, { shared }).get()).toBe(worker)
    lease.release()
    expect(made).toHaveLength(2)
  })

  it('hands out an ended worker when first asked after release', () => {
    // The view went before its document started loading: the document must
    // not load into a live worker (nor start one) when nobody shows it.
    const { made, lib } = fakePdfjs()
    const lease = createViewWorker(lib, { shared: (l) => sharedPdfWorker(l, none) })
    lease.release()
    const worker = lease.get()
    expect(worker).toBe(made[0])
    expect(worker.destroyed).toBe(true)
    expect(lease.get()).toBe(worker)
    expect(made).toHaveLength(1)
  })

  it('ends an own worker with the lease', () => {
    const { made, lib } = fakePdfjs()
    const lease = createViewWorker(lib, { own: true })
    const worker = lease.get()
    expect(worker).not.toBe(sharedPdfWorker(lib, none))
    lease.release()
    expect(worker.destroyed).toBe(true)
    expect(made).toHaveLength(2)
  })
})

describe('shared worker', () => {
  it('adopts the worker started ahead, once, and is made anew after being destroyed', () => {
    const started = startPdfWorker('kivo://app/w.mjs', fakeModuleWorker)
    expect(startPdfWorker('kivo://app/w.mjs', fakeModuleWorker)).toBe(started)
    const { lib } = fakePdfjs()
    const worker = sharedPdfWorker(lib)
    expect(worker.port).toBe(started)
    expect(sharedWorkerWasStartedAhead(lib)).toBe(true)
    expect(sharedPdfWorker(lib)).toBe(worker)
    worker.destroy()
    const again = sharedPdfWorker(lib)
    expect(again).not.toBe(worker)
    expect(again.port).toBe(null)
    expect(sharedWorkerWasStartedAhead(lib)).toBe(false)
  })

  it('starts later, once, and not while one waits', async () => {
    const made = []
    const create = (src) => (made.push(src), fakeModuleWorker(src))
    startPdfWorkerSoon('a', 5, create)
    startPdfWorkerSoon('b', 5, create)
    expect(made).toEqual([])
    await new Promise((r) => setTimeout(r, 20))
    expect(made).toEqual(['a'])
    startPdfWorkerSoon('c', 5, create)
    await new Promise((r) => setTimeout(r, 20))
    expect(made).toEqual(['a'])
    takeStartedWorker()
  })

  it('waits while a large read holds background work, then for its delay again', async () => {
    const made = []
    const create = (src) => (made.push(src), fakeModuleWorker(src))
    const endRead = holdBackgroundWork()
    const endOther = holdBackgroundWork()
    startPdfWorkerSoon('a', 5, create)
    await new Promise((r) => setTimeout(r, 20))
    expect(made).toEqual([])
    endRead()
    endRead() // a second call changes nothing
    await new Promise((r) => setTimeout(r, 20))
    expect(made).toEqual([]) // the other read still holds it
    endOther()
    expect(made).toEqual([]) // not at once: the page settles first
    await new Promise((r) => setTimeout(r, 20))
    expect(made).toEqual(['a'])
    takeStartedWorker()
  })

  it('is not started after a held wait once a view came meanwhile', async () => {
    const made = []
    const create = (src) => (made.push(src), fakeModuleWorker(src))
    const endRead = holdBackgroundWork()
    startPdfWorkerSoon('a', 5, create)
    await new Promise((r) => setTimeout(r, 20))
    const { lib } = fakePdfjs()
    expect(sharedPdfWorker(lib).port).toBe(null)
    endRead()
    await new Promise((r) => setTimeout(r, 20))
    expect(made).toEqual([])
    expect(takeStartedWorker()).toBe(null)
  })

  it('is not started ahead once a view came first and pdf.js started it', async () => {
    const made = []
    const create = (src) => (made.push(src), fakeModuleWorker(src))
    startPdfWorkerSoon('a', 5, create)
    const { lib } = fakePdfjs()
    expect(sharedPdfWorker(lib).port).toBe(null)
    await new Promise((r) => setTimeout(r, 20))
    expect(made).toEqual([])
    expect(takeStartedWorker()).toBe(null)
  })

  it('is started by pdf.js when workers cannot be made here', () => {
    expect(
      startPdfWorker('x', () => {
        throw new Error('no workers here')
      }),
    ).toBe(null)
    const { lib } = fakePdfjs()
    expect(sharedPdfWorker(lib).port).toBe(null)
  })
})

describe('workerStartUrl', () => {
  it.each([
    ['the same origin: the script itself', 'http://localhost:5173/assets/w.mjs', 'http://localhost:5173/', false],
    ['a custom scheme (opaque origin): an importing blob', 'kivo://app/assets/w.mjs', 'kivo://app/index.html', true],
    ['another origin: an importing blob', 'http://other/w.mjs', 'http://localhost:5173/', true],
  ])('%s', async (_name, src, page, wrapped) => {
    const url = workerStartUrl(src, page)
    if (!wrapped) {
      expect(url).toBe(src)
      return
    }
    expect(url.startsWith('blob:')).toBe(true)
    expect(await resolveObjectURL(url).text()).toBe(`await import(${JSON.stringify(src)});`)
  })
})
