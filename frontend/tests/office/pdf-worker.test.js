import { describe, expect, it } from 'vitest'
import { createViewWorker } from '@/utils/pdf-worker.js'

// pdf.js workers cannot run under happy-dom: a stand-in records what the
// lease does with the worker class that pdf.js exposes.
function fakePdfjs() {
  const made = []
  class PDFWorker {
    constructor() {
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
