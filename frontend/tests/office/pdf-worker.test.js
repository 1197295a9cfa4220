import { resolveObjectURL } from 'node:buffer'
import { describe, expect, it } from 'vitest'
import { createViewWorker, startSpareWorker, startSpareWorkerSoon, takeSpareWorker } from '@/utils/pdf-worker.js'
import { workerStartUrl } from '@/utils/pdfjs-assets.js'

// pdf.js workers cannot run under happy-dom: a stand-in records what the
// lease does with the worker class that pdf.js exposes.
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

describe('createViewWorker', () => {
  it('creates nothing until asked, then one worker', () => {
    const { made, lib } = fakePdfjs()
    const lease = createViewWorker(lib)
    expect(made).toHaveLength(0)
    const first = lease.get()
    expect(first).toBe(made[0])
    expect(lease.get()).toBe(first)
    expect(made).toHaveLength(1)
    expect(first.destroyed).toBe(false)
  })

  it('ends its worker on release and keeps handing out the ended one', () => {
    const { made, lib } = fakePdfjs()
    const lease = createViewWorker(lib)
    const worker = lease.get()
    lease.release()
    expect(worker.destroyed).toBe(true)
    expect(lease.get()).toBe(worker)
    lease.release()
    expect(made).toHaveLength(1)
  })

  it('hands out an ended worker when first asked after release', () => {
    // The view went before its document started loading: the document must
    // not get a live worker (nor start its own) when nobody shows it.
    const { made, lib } = fakePdfjs()
    const lease = createViewWorker(lib)
    lease.release()
    const worker = lease.get()
    expect(worker).toBe(made[0])
    expect(worker.destroyed).toBe(true)
    expect(lease.get()).toBe(worker)
    expect(made).toHaveLength(1)
  })
})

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

describe('spare worker', () => {
  it('is started once, handed over once, adopted by a view and ended with it', () => {
    const spare = startSpareWorker('kivo://app/w.mjs', fakeModuleWorker)
    expect(startSpareWorker('kivo://app/w.mjs', fakeModuleWorker)).toBe(spare)
    const { made, lib } = fakePdfjs()
    const lease = createViewWorker(lib)
    const worker = lease.get()
    expect(worker.port).toBe(spare)
    // The next view finds no spare and starts its own worker.
    const other = createViewWorker(lib).get()
    expect(other.port).toBe(null)
    expect(made).toHaveLength(2)
    lease.release()
    expect(worker.destroyed).toBe(true)
    expect(spare.terminated).toBe(true)
    expect(other.destroyed).toBe(false)
  })

  it('is not taken by a view released before its document asked for a worker', () => {
    const spare = startSpareWorker('kivo://app/w.mjs', fakeModuleWorker)
    const { lib } = fakePdfjs()
    const lease = createViewWorker(lib)
    lease.release()
    expect(lease.get().port).toBe(null)
    expect(takeSpareWorker()).toBe(spare)
    expect(spare.terminated).toBe(false)
  })

  it('starts later, once, and not while one waits', async () => {
    const started = []
    const create = (src) => (started.push(src), fakeModuleWorker(src))
    startSpareWorkerSoon('a', 5, create)
    startSpareWorkerSoon('b', 5, create)
    expect(started).toEqual([])
    await new Promise((r) => setTimeout(r, 20))
    expect(started).toEqual(['a'])
    startSpareWorkerSoon('c', 5, create)
    await new Promise((r) => setTimeout(r, 20))
    expect(started).toEqual(['a'])
    takeSpareWorker()
  })

  it('gives no spare when workers cannot be made', () => {
    const spare = startSpareWorker('x', () => {
      throw new Error('no workers here')
    })
    expect(spare).toBe(null)
    expect(takeSpareWorker()).toBe(null)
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
