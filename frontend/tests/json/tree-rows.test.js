import { describe, expect, it } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import { mount } from '@vue/test-utils'
import VueJsonPretty from 'vue-json-pretty'
import LargeJsonTree from '@/json/large-json-tree.vue'
import { childPath, measure, rowsAt, scrollGeometry } from '@/json/tree-rows.js'

const sample = {
  name: 'kivo',
  'odd key': [1, 'two', null, true, { deep: {} }, []],
  nested: { a: { b: [false, 2.5] } },
  7: 'numeric key first',
  last: 'x',
}

// The small-document tree's rows, as text, one per row.
function prettyRows(data, collapsedPaths = []) {
  const w = mount(
    defineComponent({
      render: () => h(VueJsonPretty, { data, showLine: true, showIcon: true }),
    }),
  )
  const rows = w.findAll('.vjs-tree-node').map((n) => n.text().replace(/\s+/g, ''))
  w.unmount()
  return rows
}

function rowText(row) {
  const key = row.key !== undefined && row.kind !== 'close' ? `"${row.key}":` : ''
  const array = Array.isArray(row.value)
  const body =
    row.kind === 'value'
      ? typeof row.value === 'string'
        ? `"${row.value}"`
        : String(row.value)
      : row.kind === 'open'
        ? array ? '[' : '{'
        : row.kind === 'close'
          ? array ? ']' : '}'
          : array ? '[...]' : '{...}'
  const comma = row.comma && row.kind !== 'open' ? ',' : ''
  return (key + body + comma).replace(/\s+/g, '')
}

describe('tree rows', () => {
  it('are the rows of the small-document tree, in order', () => {
    const m = measure(sample)
    const rows = rowsAt(sample, m, 0, m.total)
    expect(rows.map(rowText)).toEqual(prettyRows(sample))
    expect(m.total).toBe(rows.length)
    expect(rows.map((r) => r.index)).toEqual(rows.map((_, i) => i))
  })

  it('give any window of rows without walking into skipped members', () => {
    const big = Array.from({ length: 2000 }, (_, i) => ({ id: i, tags: ['a', 'b'], info: { ok: i % 2 === 0 } }))
    const m = measure(big)
    expect(m.total).toBe(2 + 2000 * 10)
    const all = rowsAt(big, m, 0, m.total)
    for (const [start, end] of [[0, 5], [9990, 10030], [m.total - 3, m.total]]) {
      expect(rowsAt(big, m, start, end)).toEqual(all.slice(start, end))
    }
    expect(rowsAt(big, m, 11, 13).map(rowText)).toEqual(['{', '"id":1,'])
  })

  it('collapse a node by path into one row, and keep it collapsed across values', () => {
    const collapsed = new Set(['root["odd key"]', 'root.nested.a'])
    const m = measure(sample, collapsed)
    const text = rowsAt(sample, m, 0, m.total).map(rowText)
    expect(text).toContain('"oddkey":[...],')
    expect(text).toContain('"a":{...}')
    expect(text).not.toContain('"deep":{')
    // A new value with the same paths stays collapsed there.
    const edited = { ...sample, nested: { a: { b: [1, 2, 3] } } }
    const again = measure(edited, collapsed)
    expect(rowsAt(edited, again, 0, again.total).map(rowText)).toEqual(text)
  })

  it('reuse the counts of shared members and count changed ones anew', () => {
    const collapsed = new Set(['root[1].tags'])
    const before = Array.from({ length: 50 }, (_, i) => ({ id: i, tags: ['a', 'b'] }))
    const counts = new WeakMap()
    measure(before, collapsed, counts)
    const after = before.slice()
    after[3] = { id: 3, tags: ['a', 'b', 'c', 'd'], extra: { x: 1 } }
    const reused = measure(after, collapsed, counts)
    const fresh = measure(after, collapsed)
    expect(reused.total).toBe(fresh.total)
    expect(rowsAt(after, reused, 0, reused.total)).toEqual(rowsAt(after, fresh, 0, fresh.total))
  })

  // An edit of one member against the value before it: the total is the one
  // a fresh count gives, and the unchanged members are not looked up.
  const records = Array.from({ length: 400 }, (_, i) => ({ id: i, tags: ['a', 'b'], o: { k: i } }))
  const keyed = Object.fromEntries(records.map((r, i) => [`k${i}`, r]))
  it.each([
    ['an array member grows', records, (v) => Object.assign(v.slice(), { 7: { id: 7, tags: [1, 2, 3, 4], more: {} } }), []],
    ['an array member becomes a scalar', records, (v) => Object.assign(v.slice(), { 9: 5 }), []],
    ['an array member under a collapsed path', records, (v) => Object.assign(v.slice(), { 2: { x: [1, 2, 3] } }), ['root[2]']],
    ['a collapsed branch inside the changed member', records, (v) => Object.assign(v.slice(), { 4: { ...v[4], extra: 1 } }), ['root[4].tags']],
    ['an object member changes', keyed, (v) => ({ ...v, k5: { a: { b: { c: [1, 2] } } } }), []],
    ['an array gets longer (counted in full)', records, (v) => [...v, { id: 400 }], []],
    ['an object gets a key (counted in full)', keyed, (v) => ({ ...v, extra: [1, 2] }), []],
  ])('count only the changed members: %s', (_, before, edit, collapsedPaths) => {
    const collapsed = new Set(collapsedPaths)
    const counts = new WeakMap()
    const first = measure(before, collapsed, counts)
    const after = edit(before)
    const lookups = { n: 0 }
    const watched = new Proxy(counts, {
      get(target, name) {
        const f = Reflect.get(target, name)
        if (name !== 'get') return f.bind(target)
        return (k) => {
          lookups.n++
          return target.get(k)
        }
      },
    })
    const result = measure(after, collapsed, watched, 'root', { value: before, total: first.total })
    const looked = lookups.n
    const fresh = measure(after, collapsed)
    expect(result.total).toBe(fresh.total)
    expect(rowsAt(after, result, 0, result.total)).toEqual(rowsAt(after, fresh, 0, fresh.total))
    const size = Object.keys(before).length
    if (!_.includes('in full')) expect(looked).toBeLessThan(20)
    else expect(looked).toBeGreaterThanOrEqual(size)
  })

  it('name paths as the small tree does', () => {
    expect(childPath('root', 'name')).toBe('root.name')
    expect(childPath('root', 'odd key')).toBe('root["odd key"]')
    expect(childPath('root', 3)).toBe('root[3]')
    expect(childPath('root.a', '7')).toBe('root.a["7"]')
  })

  it.each([[42], ['text'], [null], [true], [{}], [[]]])('handle a root of %j', (value) => {
    const m = measure(value)
    expect(rowsAt(value, m, 0, m.total).map(rowText)).toEqual(prettyRows(value))
  })
})

describe('LargeJsonTree', () => {
  it('draws only the rows in view and toggles a node by its caret', async () => {
    const data = Array.from({ length: 5000 }, (_, i) => ({ id: i, name: `n${i}` }))
    const w = mount(LargeJsonTree, { props: { data, height: 200 } })
    const drawn = w.findAll('.vjs-tree-node')
    expect(drawn.length).toBeGreaterThan(5)
    expect(drawn.length).toBeLessThan(40)
    expect(w.find('.large-json-tree-holder').attributes('style')).toContain(`height: ${(2 + 5000 * 4) * 20}px`)
    expect(drawn[1].text().replace(/\s+/g, '')).toBe('{')
    await drawn[1].find('.vjs-carets').trigger('click')
    await nextTick()
    expect(w.findAll('.vjs-tree-node')[1].text().replace(/\s+/g, '')).toBe('{...},')
    expect(w.findAll('.vjs-tree-node')[2].text().replace(/\s+/g, '')).toBe('{')
    await w.findAll('.vjs-tree-node')[1].find('.vjs-tree-brackets').trigger('click')
    await nextTick()
    expect(w.findAll('.vjs-tree-node')[2].text().replace(/\s+/g, '')).toBe('"id":0,')
    w.unmount()
  })
})

describe('scroll geometry', () => {
  const ROW = 20
  it.each([
    // total rows, viewport, cap
    [10, 200, 1000],
    [2_000_000, 800, 10_000_000],
    [1_960_000, 600, 33_000_000],
    [50_000_000, 900, 10_000_000],
  ])('%i rows in %i px under a %i px cap reach every row', (total, viewport, cap) => {
    const g = scrollGeometry(total, ROW, viewport, cap)
    const content = total * ROW
    expect(g.height).toBe(Math.min(content, cap))
    expect(g.scaled).toBe(content > cap)
    expect(g.maxScroll).toBe(Math.max(0, g.height - viewport))
    // Top and bottom: the first row at the top, the last row's bottom at the
    // viewport's bottom.
    expect(g.offset(0)).toBe(0)
    expect(g.rowTop(0, 0)).toBe(0)
    const end = g.maxScroll
    const lastTop = g.rowTop(total - 1, end)
    if (content > viewport) {
      expect(g.offset(end)).toBeCloseTo(content - viewport, 3)
      expect(lastTop + ROW - end).toBeCloseTo(viewport, 3)
    }
    // The last row lies inside the holder, which the browser can lay out.
    expect(lastTop + ROW).toBeLessThanOrEqual(g.height + 1e-6)
    // Rows keep their spacing at any offset, and the offset grows with the
    // scroll position.
    const mid = end / 2
    expect(g.rowTop(5, mid) - g.rowTop(4, mid)).toBeCloseTo(ROW, 6)
    expect(g.offset(mid)).toBeLessThanOrEqual(g.offset(end))
    // Scrolling to a row's position shows it at the top.
    const row = Math.floor(total * 0.7)
    const s = g.scrollFor(Math.min(row * ROW, content - viewport))
    if (content > viewport) expect(g.rowTop(row, s) - s).toBeCloseTo(Math.min(0, content - viewport - row * ROW), 3)
  })

  it('keeps plain positions below the cap', () => {
    const g = scrollGeometry(1000, ROW, 300, 10_000_000)
    expect(g.scaled).toBe(false)
    expect(g.height).toBe(20_000)
    expect(g.rowTop(999, 12_345)).toBe(999 * ROW)
    expect(g.offset(12_345)).toBe(12_345)
  })

  it('handles an empty tree and a viewport taller than the cap', () => {
    expect(scrollGeometry(0, ROW, 500, 1000).height).toBe(0)
    const g = scrollGeometry(100, ROW, 1500, 1000)
    expect(g.scaled).toBe(false)
    expect(g.height).toBe(2000)
  })
})

describe('LargeJsonTree scroll range', () => {
  it('scales a tree taller than the cap so that its last row can be scrolled into view', async () => {
    const data = Array.from({ length: 5000 }, (_, i) => i)
    const w = mount(LargeJsonTree, { props: { data, height: 200, maxScrollHeight: 10_000 }, attachTo: document.body })
    const holder = w.find('.large-json-tree-holder')
    expect(holder.attributes('style')).toContain('height: 10000px')
    const scroller = w.find('.large-json-tree').element
    scroller.scrollTop = 10_000 - 200
    await w.find('.large-json-tree').trigger('scroll')
    await new Promise((resolve) => requestAnimationFrame(resolve))
    await nextTick()
    const rows = w.findAll('.vjs-tree-node')
    const last = rows[rows.length - 1]
    expect(last.text().trim()).toBe(']')
    const top = parseFloat(last.attributes('style').match(/top: ([\d.]+)px/)[1])
    // The closing bracket ends at the viewport's bottom.
    expect(top + 20).toBeCloseTo(10_000, 3)
    expect(rows.some((r) => r.text().replace(/\s+/g, '') === '4999')).toBe(true)
    w.unmount()
  })
})

