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
  it('creates nothing before pdf.js is loaded, then one worker on demand', () => {
    const win = {}
    const lease = createViewWorker(win)
    expect(lease.get()).toBeUndefined()
    const { made, lib } = fakePdfjs()
    win.pdfjsLib = lib
    expect(made).toHaveLength(0)
    const first = lease.get()
    expect(first).toBe(made[0])
    expect(lease.get()).toBe(first)
    expect(made).toHaveLength(1)
  })

  it('ends its worker on release and never makes another', () => {
    const { made, lib } = fakePdfjs()
    const lease = createViewWorker({ pdfjsLib: lib })
    const worker = lease.get()
    lease.release()
    expect(worker.destroyed).toBe(true)
    expect(lease.get()).toBeUndefined()
    lease.release()
    expect(made).toHaveLength(1)
  })

  it('releases cleanly when no worker was ever made', () => {
    const { made, lib } = fakePdfjs()
    const lease = createViewWorker({ pdfjsLib: lib })
    lease.release()
    expect(lease.get()).toBeUndefined()
    expect(made).toHaveLength(0)
  })
})
