// The Markdown worker started with the page: it is told to warm up, handed
// once to the first editor of a large document, never handed over when its
// script failed, and ended when a large read of another document begins
// before an editor took it.
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { endSpareWorker, startSpareWorker, takeSpareWorker } from '@/editor/spare-worker.js'
import { holdBackgroundWork } from '@/utils/background-work.js'

const made = []
vi.mock('@/editor/markdown-worker.js?worker', () => ({
  default: class FakeWorker {
    constructor() {
      this.posts = []
      this.listeners = {}
      this.terminated = false
      made.push(this)
    }
    postMessage(message) {
      this.posts.push(message)
    }
    addEventListener(type, fn) {
      ;(this.listeners[type] ??= []).push(fn)
    }
    fail() {
      for (const fn of this.listeners.error ?? []) fn({ message: 'no script' })
    }
    terminate() {
      this.terminated = true
    }
  },
}))

afterEach(() => {
  endSpareWorker()
  made.length = 0
})

describe('the spare Markdown worker', () => {
  it('is told to warm up, and is handed over once', () => {
    expect(startSpareWorker(2500)).toBe(true)
    expect(startSpareWorker(2500)).toBe(true)
    expect(made.length).toBe(1)
    expect(made[0].posts).toEqual([{ type: 'warm', ms: 2500 }])
    expect(takeSpareWorker()).toBe(made[0])
    expect(takeSpareWorker()).toBeNull()
    expect(made[0].terminated).toBe(false)
  })

  // [what, before the take, a worker handed over, the worker ended]
  it.each([
    ['a worker whose script failed is ended, not handed over', (w) => w.fail(), false, true],
    ['a large read before the take ends it', () => holdBackgroundWork()(), false, true],
    ['it is ended on request', () => endSpareWorker(), false, true],
    ['a hold that is not the first (one already in force) leaves it', null, true, false],
  ])('%s', (_what, before, handed, ended) => {
    let endOuter = null
    if (before === null) endOuter = holdBackgroundWork()
    startSpareWorker(1000)
    const worker = made[0]
    if (before) before(worker)
    else holdBackgroundWork()()
    endOuter?.()
    const taken = takeSpareWorker()
    expect(taken).toBe(handed ? worker : null)
    expect(worker.terminated).toBe(ended)
  })

  it('once taken, is not ended by a later read', () => {
    startSpareWorker(1000)
    const worker = takeSpareWorker()
    holdBackgroundWork()()
    expect(worker.terminated).toBe(false)
    // A new spare can be started after that.
    startSpareWorker(1000)
    expect(made.length).toBe(2)
    expect(takeSpareWorker()).toBe(made[1])
  })

  it('a page where workers cannot be made starts none', () => {
    expect(
      startSpareWorker(1000, () => {
        throw new Error('no workers')
      }),
    ).toBe(false)
    expect(takeSpareWorker()).toBeNull()
  })
})

describe('the first large document', () => {
  let wp
  beforeAll(async () => {
    wp = await import('@/editor/worker-preview.js')
  })

  it('takes the spare as its worker; the next one gets a worker of its own', () => {
    startSpareWorker(3000)
    const spare = made[0]
    wp.prepareWorker('md-spare-1', 300 * 1024)
    expect(made.length).toBe(1)
    wp.prepareWorker('md-spare-2', 300 * 1024)
    expect(made.length).toBe(2)
    // The editor's worker is the spare: releasing the editor ends it.
    wp.releaseEditor('md-spare-1')
    expect(spare.terminated).toBe(true)
    expect(made[1].terminated).toBe(false)
    wp.releaseEditor('md-spare-2')
    expect(made[1].terminated).toBe(true)
  })

  it('a small document leaves the spare for a later one', () => {
    startSpareWorker(3000)
    wp.prepareWorker('md-small', 10 * 1024)
    wp.releaseEditor('md-small')
    expect(made.length).toBe(1)
    expect(takeSpareWorker()).toBe(made[0])
  })
})
