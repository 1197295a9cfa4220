import { describe, expect, it } from 'vitest'
import { zoomKey } from '@/utils/pdf-keys.js'

describe('zoomKey', () => {
  it.each([
    [{ ctrlKey: true, key: '+', code: 'Equal' }, 'in'],
    [{ ctrlKey: true, key: '=', code: 'Equal' }, 'in'],
    [{ ctrlKey: true, key: '+', code: 'NumpadAdd' }, 'in'],
    [{ ctrlKey: true, key: '-', code: 'Minus' }, 'out'],
    [{ ctrlKey: true, key: '-', code: 'NumpadSubtract' }, 'out'],
    [{ ctrlKey: true, key: '0', code: 'Digit0' }, 'reset'],
    [{ ctrlKey: true, key: '0', code: 'Numpad0' }, 'reset'],
    [{ ctrlKey: false, key: '+', code: 'Equal' }, null],
    [{ ctrlKey: true, altKey: true, key: '+', code: 'Equal' }, null],
    [{ ctrlKey: true, key: 'f', code: 'KeyF' }, null],
  ])('%o -> %s', (event, action) => {
    expect(zoomKey(event)).toBe(action)
  })
})
