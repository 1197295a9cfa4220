import { describe, expect, it } from 'vitest'
import { createViewWorker, dataUrlToBlobUrl } from '@/utils/pdf-worker.js'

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
  return { made, lib: { PDFWorker, GlobalWorkerOptions: { workerSrc: '' } } }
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

  it('ends its worker on release and keeps handing out the ended one', () => {
    const { made, lib } = fakePdfjs()
    const lease = createViewWorker({ pdfjsLib: lib })
    const worker = lease.get()
    lease.release()
    expect(worker.destroyed).toBe(true)
    expect(lease.get()).toBe(worker)
    lease.release()
    expect(made).toHaveLength(1)
  })

  it('hands out an ended worker when first asked after release', () => {
    // The view went while pdf.js was still loading: the renderer must not
    // get a live worker (nor start its own) for a document nobody shows.
    const win = {}
    const lease = createViewWorker(win)
    lease.release()
    expect(lease.get()).toBeUndefined()
    const { made, lib } = fakePdfjs()
    win.pdfjsLib = lib
    const worker = lease.get()
    expect(worker).toBe(made[0])
    expect(worker.destroyed).toBe(true)
    expect(lease.get()).toBe(worker)
    expect(made).toHaveLength(1)
  })
})

describe('worker script address', () => {
  it.each([
    ['base64', 'data:text/javascript;base64,' + Buffer.from('self.x = "中文";').toString('base64')],
    ['percent-encoded', 'data:text/javascript,' + encodeURIComponent('self.x = "中文";')],
  ])('moves a %s data: URL into a blob holding the same script', async (_, src) => {
    let blob = null
    const url = dataUrlToBlobUrl(src, { createObjectURL: (b) => ((blob = b), 'blob:kivo://app/1') })
    expect(url).toBe('blob:kivo://app/1')
    expect(blob.type).toBe('text/javascript')
    expect(await blob.text()).toBe('self.x = "中文";')
  })

  it('leaves other addresses alone', () => {
    expect(dataUrlToBlobUrl('kivo://app/assets/pdf.worker.js')).toBeNull()
    expect(dataUrlToBlobUrl(undefined)).toBeNull()
  })

  it('is changed once, before the first worker is made', () => {
    const { made, lib } = fakePdfjs()
    lib.GlobalWorkerOptions.workerSrc = 'data:text/javascript;base64,' + btoa('1')
    const lease = createViewWorker({ pdfjsLib: lib })
    lease.get()
    const first = lib.GlobalWorkerOptions.workerSrc
    expect(first).toMatch(/^blob:/)
    createViewWorker({ pdfjsLib: lib }).get()
    expect(lib.GlobalWorkerOptions.workerSrc).toBe(first)
    expect(made).toHaveLength(2)
  })
})
