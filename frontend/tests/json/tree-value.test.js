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

  it('handles edits of short texts at once, every time', () => {
    let runs = 0
    const runner = createLatestRunner(() => runs++, { deferFrom: 10, defer: () => {} })
    runner.request(1)
    runner.request(2)
    expect(runs).toBe(2)
  })

  it('merges a burst of edits of a long text into one later run', () => {
    let runs = 0
    const clock = manual()
    const runner = createLatestRunner(() => runs++, { deferFrom: 3, defer: clock.defer })
    runner.request(5)
    runner.request(6)
    runner.request(7)
    expect(runs).toBe(0)
    expect(clock.queue).toHaveLength(1)
    clock.flush()
    expect(runs).toBe(1)
  })

  it('lets a short edit wait behind a pending long one, then runs short edits at once again', () => {
    let runs = 0
    const clock = manual()
    const runner = createLatestRunner(() => runs++, { deferFrom: 3, defer: clock.defer })
    runner.request(4)
    runner.request(1)
    expect(runs).toBe(0)
    clock.flush()
    expect(runs).toBe(1)
    runner.request(1)
    expect(runs).toBe(2)
  })
})
