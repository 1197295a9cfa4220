// The Markdown worker's warm-up budget: WARM_MS from its start, longer when
// the page asks ('warm'), a warm-up started again when asked after one ended,
// and none after the first request.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'

const runs = [] // each warm-up the worker started: { shouldStop, end }
vi.mock('@/editor/warm-up.js', () => ({
  warmUp: (args) =>
    new Promise((resolve) => {
      runs.push({ shouldStop: args.shouldStop, budgetMs: args.budgetMs, end: resolve })
    }),
}))

let now = 1000
const out = []
beforeAll(async () => {
  vi.spyOn(performance, 'now').mockImplementation(() => now)
  self.postMessage = (message) => out.push(message)
  await import('@/editor/markdown-worker.js')
})
afterAll(() => vi.restoreAllMocks())

const send = (data) => self.onmessage({ data })
const settle = () => new Promise((r) => setTimeout(r, 0))
// Whether the warm-up `run` goes on at each time in `times`.
const goesOn = (run, times) =>
  times.map((t) => {
    now = t
    return !run.shouldStop()
  })

describe('the worker warming up', () => {
  it('warms up for 600 ms from its start', () => {
    expect(runs.length).toBe(1)
    expect(goesOn(runs[0], [1000, 1599, 1601])).toEqual([true, true, false])
  })

  it('warms up longer when the page asks, in the warm-up under way', () => {
    now = 1200
    send({ type: 'warm', ms: 3000 })
    expect(runs.length).toBe(1)
    expect(goesOn(runs[0], [1601, 4199, 4201])).toEqual([true, true, false])
    // Asking for less does not shorten it.
    now = 1300
    send({ type: 'warm', ms: 10 })
    expect(goesOn(runs[0], [1400, 4199])).toEqual([true, true])
    expect(out).toEqual([])
  })

  it('starts again when asked after a warm-up ended', async () => {
    runs[0].end(0)
    await settle()
    now = 5000
    send({ type: 'warm', ms: 1000 })
    expect(runs.length).toBe(2)
    expect(goesOn(runs[1], [5500, 6001])).toEqual([true, false])
  })

  it('stops at the first request (the options are not one) and does not start again', async () => {
    now = 5100
    send({ type: 'options', options: { editorId: 'warm', noHighlight: true, noKatex: true } })
    expect(goesOn(runs[1], [5200])).toEqual([true])
    send({ type: 'render', id: 1, src: '# Title\n', partial: false, head: 0 })
    expect(goesOn(runs[1], [5300])).toEqual([false])
    runs[1].end(0)
    await settle()
    send({ type: 'warm', ms: 5000 })
    expect(runs.length).toBe(2)
    for (let i = 0; i < 100 && !out.some((m) => m.complete); i++) await settle()
    expect(out.find((m) => m.complete)?.id).toBe(1)
  })
})
