import { describe, expect, it } from 'vitest'

import { stampSize as documentStampSize } from '@/composables/read-document.js'
import { stampSize } from '@/utils/file-stamp.js'

describe('stampSize', () => {
  // [stamp, its size or null when it records none]
  const cases = [
    ['1765900000.123456789:104857600:2049:1234', 104857600],
    ['1.0:0:1:2', 0],
    ['-5.0:7:1:2', 7],
    ['1.0:9007199254740991:1:2', 9007199254740991],
    ['', null],
    [undefined, null],
    [null, null],
    ['s1', null],
    ['1.0:12:1', null],
    ['1.0:12:1:2:3', null],
    ['1.0:-3:1:2', null],
    ['1.0:1e3:1:2', null],
    ['1.0: 12:1:2', null],
    ['1.0:12.5:1:2', null],
    ['1.0::1:2', null],
  ]

  it.each(cases)('%j: NaN when unknown by default', (stamp, size) => {
    expect(stampSize(stamp)).toBe(size ?? NaN)
  })

  it.each(cases)('%j: the caller’s own value when unknown', (stamp, size) => {
    expect(stampSize(stamp, -1)).toBe(size ?? -1)
  })

  it('is the one the document reader uses, NaN for no size', () => {
    expect(documentStampSize).toBe(stampSize)
    expect(documentStampSize('')).toBeNaN()
  })
})
