import { describe, expect, it } from 'vitest'
import {
  countNodes,
  createLatestRunner,
  parseOrText,
  treeValueAfterEdit,
  treeValueAfterLoad,
} from '@/json/tree-value.js'

describe('tree value', () => {
  it.each([
    ['an object', '{"b": 1, "a": [true, null]}', { b: 1, a: [true, null] }],
    ['a number', '42', 42],
    ['a string', '"text"', 'text'],
    ['true', 'true', true],
    ['false', 'false', false],
    ['null', 'null', null],
    ['a repeated key (last wins)', '{"a": 1, "a": 2}', { a: 2 }],
    ['a trailing comma (the text itself)', '{"a": 1,}', '{"a": 1,}'],
    ['single quotes (the text itself)', "{'a': 1}", "{'a': 1}"],
    ['whitespace only (the text itself)', '  \n', '  \n'],
  ])('parses %s', (_, text, expected) => {
    expect(parseOrText(text)).toEqual(expected)
    expect(treeValueAfterEdit(text)).toEqual(expected)
  })

  it('rounds a big integer in the tree only', () => {
    const text = '{"id": 12345678901234567890}'
    expect(treeValueAfterEdit(text).id).toBe(12345678901234567000)
    expect(text).toContain('12345678901234567890')
  })

  it('keeps the current value for an empty file but shows "" for an emptied text', () => {
    const start = {}
    expect(treeValueAfterLoad('', start)).toBe(start)
    expect(treeValueAfterLoad('[1]', start)).toEqual([1])
    expect(treeValueAfterEdit('')).toBe('')
  })
})

describe('countNodes', () => {
  it('counts every object, array and scalar and stops past the limit', () => {
    const value = { a: [1, 2, { b: null }], c: 'x' }
    expect(countNodes(value, 100)).toBe(7)
    expect(countNodes(value, 3)).toBe(4)
    expect(countNodes(5, 100)).toBe(1)
  })
})

describe('createLatestRunner', () => {
  function manual() {
    const queue = []
    return { queue, defer: (fn) => queue.push(fn), flush: () => queue.splice(0).forEach((fn) => fn()) }
  }

  it('handles short texts at once, every time', () => {
    const seen = []
    const runner = createLatestRunner((t) => seen.push(t), { deferFrom: 10, defer: () => {} })
    runner.request('a')
    runner.request('ab')
    expect(seen).toEqual(['a', 'ab'])
  })

  it('merges a burst of long texts into one run with the newest text', () => {
    const seen = []
    const clock = manual()
    const runner = createLatestRunner((t) => seen.push(t), { deferFrom: 3, defer: clock.defer })
    runner.request('long1')
    runner.request('long12')
    runner.request('long123')
    expect(seen).toEqual([])
    expect(clock.queue).toHaveLength(1)
    clock.flush()
    expect(seen).toEqual(['long123'])
  })

  it('keeps order when a short text follows a pending long one', () => {
    const seen = []
    const clock = manual()
    const runner = createLatestRunner((t) => seen.push(t), { deferFrom: 3, defer: clock.defer })
    runner.request('long')
    runner.request('s')
    clock.flush()
    expect(seen).toEqual(['s'])
    runner.request('t')
    expect(seen).toEqual(['s', 't'])
  })
})
