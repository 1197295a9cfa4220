import { describe, expect, it } from 'vitest'
import { widenRange } from '@/json/text-mirror.js'

describe('widenRange', () => {
  it('is exactly the inserted text after one change, and grows only as far as needed', () => {
    expect(widenRange(null, 5, 2, 3)).toEqual({ from: 5, to: 8 })
    // A later change before the range shifts it; one after it extends it.
    expect(widenRange({ from: 5, to: 8 }, 1, 0, 2)).toEqual({ from: 1, to: 10 })
    expect(widenRange({ from: 5, to: 8 }, 20, 1, 0)).toEqual({ from: 5, to: 20 })
    expect(widenRange({ from: 5, to: 8 }, 6, 1, 1)).toEqual({ from: 5, to: 8 })
  })

  // Whatever lies outside the range must be unchanged since the first text.
  it('covers every change of a sequence', () => {
    let rnd = 17
    const next = (n) => {
      rnd = (rnd * 1103515245 + 12345) % 2147483648
      return rnd % n
    }
    for (let round = 0; round < 200; round++) {
      const first = 'abcdefghijklmnopqrstuvwxyz0123456789'
      let text = first
      let range = null
      for (let i = 0, n = 1 + next(5); i < n; i++) {
        const start = next(text.length + 1)
        const removed = Math.min(text.length - start, next(5))
        const inserted = next(4)
        text = text.slice(0, start) + 'XYZW'.slice(0, inserted) + text.slice(start + removed)
        range = widenRange(range, start, removed, inserted)
      }
      const delta = text.length - first.length
      expect(text.slice(0, range.from)).toBe(first.slice(0, range.from))
      expect(text.slice(range.to)).toBe(first.slice(range.to - delta))
      expect(range.from).toBeLessThanOrEqual(range.to)
    }
  })
})
