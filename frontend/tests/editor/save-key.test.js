import { describe, expect, it } from 'vitest'
import { isSaveKey } from '@/editor/save-key.js'

describe('isSaveKey (the editor library’s save key, Ctrl+S here)', () => {
  it.each([
    ['Ctrl+S', { key: 's', keyCode: 83, ctrlKey: true }, true],
    ['Ctrl+S on a layout whose S key types ы', { key: 'ы', keyCode: 83, ctrlKey: true }, true],
    ['Ctrl+Shift+S (strikethrough)', { key: 'S', keyCode: 83, ctrlKey: true, shiftKey: true }, false],
    ['Ctrl+Alt+S', { key: 's', keyCode: 83, ctrlKey: true, altKey: true }, false],
    ['Ctrl+Meta+S', { key: 's', keyCode: 83, ctrlKey: true, metaKey: true }, false],
    ['S alone', { key: 's', keyCode: 83 }, false],
    ['Ctrl+D', { key: 'd', keyCode: 68, ctrlKey: true }, false],
    ['Ctrl with another letter on the S key’s code', { key: 'x', keyCode: 83, ctrlKey: true }, false],
  ])('%s → %s', (_, init, expected) => {
    expect(isSaveKey(new KeyboardEvent('keydown', init))).toBe(expected)
  })

  it('only a key going down', () => {
    expect(isSaveKey(new KeyboardEvent('keyup', { key: 's', keyCode: 83, ctrlKey: true }))).toBe(false)
  })
})
