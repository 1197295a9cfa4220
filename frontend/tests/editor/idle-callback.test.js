// The stand-in requestIdleCallback: a callback runs from a timer with a
// deadline of at most IDLE_SLICE ms, a cancelled one never runs, and a web
// view's own function is kept.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { cancelIdle, IDLE_SLICE, installIdleCallback, requestIdle } from '@/utils/idle-callback.js'

describe('requestIdleCallback stand-in', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('runs the callback later with a deadline that counts down from the slice', () => {
    const seen = []
    requestIdle((deadline) => {
      seen.push(deadline.timeRemaining())
      vi.advanceTimersByTime(IDLE_SLICE + 5)
      seen.push(deadline.timeRemaining(), deadline.didTimeout)
    })
    expect(seen).toEqual([])
    vi.runAllTimers()
    expect(seen[0]).toBeGreaterThan(0)
    expect(seen[0]).toBeLessThanOrEqual(IDLE_SLICE)
    expect(seen.slice(1)).toEqual([0, false])
  })

  it('never runs a cancelled callback', () => {
    const run = vi.fn()
    cancelIdle(requestIdle(run))
    vi.runAllTimers()
    expect(run).not.toHaveBeenCalled()
  })

  it.each([
    ['a web view without one gets the stand-in', {}, requestIdle],
    ['a web view with its own keeps it', { requestIdleCallback: () => 7 }, null],
  ])('%s', (_what, target, expected) => {
    const own = target.requestIdleCallback
    installIdleCallback(target)
    expect(target.requestIdleCallback).toBe(expected ?? own)
  })
})
