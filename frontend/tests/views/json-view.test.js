// The JSON view's own logic against a scripted host: what it reads, when it
// refuses to save, and what it writes. The real host (and the Markdown view,
// whose editor needs a real browser) are exercised end to end by the app
// tests; here the host's answers are chosen per test.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, Suspense } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'
import Antd from 'ant-design-vue'
import { createPinia } from 'pinia'
import { EditorView } from '@codemirror/view'
import JsonView from '@/views/json-view.vue'
import { useFakeHost } from '../support/fake-host.js'

// Host stand-in: records every call; ReadDocument answers with the text the
// test's promise gives (stamp `stamp`, "s1" at first), FileStamp with that stamp, SaveDocument
// with success. Watching and the journal are accepted and not recorded.
let calls
let readAnswer
let stamp
beforeEach(() => {
  calls = []
  stamp = 's1'
  useFakeHost((method, args) => {
    if (['WatchFile', 'UnwatchFile', 'JournalWrite', 'JournalAppend', 'JournalRemove'].includes(method)) return true
    if (method === 'FileStamp') return stamp
    calls.push({ method, args })
    if (method === 'ReadDocument') return readAnswer.then((text) => ({ text, stamp }))
    if (method === 'SaveDocument') return { ok: true, stamp: 's2' }
    throw { code: 'unknown_method', message: 'unknown method' }
  })
})

function deferred() {
  let resolve, reject
  const promise = new Promise((res, rej) => ((resolve = res), (reject = rej)))
  return { promise, resolve, reject }
}

async function mountView(component, route, path) {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [{ path: `/${route}/:name/:tabName`, name: route, component }],
  })
  router.push({ name: route, params: { name: path, tabName: 'doc' } })
  await router.isReady()
  const Root = defineComponent({ render: () => h(Suspense, null, { default: () => h(RouterView) }) })
  const wrapper = mount(Root, { global: { plugins: [router, Antd, createPinia()] }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

const saves = () => calls.filter((c) => c.method === 'SaveDocument')
const treeText = (w) => w.find('.vjs-tree').text().replace(/\s+/g, '')

describe('JSON view', () => {
  it('reads the file once by its full path and shows it as text and tree', async () => {
    readAnswer = Promise.resolve('{"b": [1, 2], "a": "x"}')
    const w = await mountView(JsonView, 'json', 'C:\\docs\\a.json')
    expect(calls).toEqual([{ method: 'ReadDocument', args: ['C:\\docs\\a.json'] }])
    expect(w.find('textarea').element.value).toBe('{"b": [1, 2], "a": "x"}')
    expect(treeText(w)).toBe('{"b":[1,2],"a":"x"}')
    w.unmount()
  })

  it('follows every edit: a broken text shows as one string, the fix turns the tree back', async () => {
    readAnswer = Promise.resolve('{"a": 1}')
    const w = await mountView(JsonView, 'json', '/d/a.json')
    const area = w.find('textarea')
    await area.setValue('{"a": 1,}')
    expect(w.find('.vjs-value-string').exists()).toBe(true)
    expect(w.find('.vjs-value-string').text()).toBe('"{"a": 1,}"')
    await area.setValue('{"a": 1, "b": 2}')
    expect(treeText(w)).toBe('{"a":1,"b":2}')
    await area.setValue('')
    expect(w.find('.vjs-value-string').text()).toBe('""')
    w.unmount()
  })

  it('shows {} for an empty file', async () => {
    readAnswer = Promise.resolve('')
    const w = await mountView(JsonView, 'json', '/d/empty.json')
    expect(treeText(w)).toBe('{}')
    w.unmount()
  })

  it('saves the text exactly as typed, even when it does not parse', async () => {
    readAnswer = Promise.resolve('{"n": 12345678901234567890}')
    const w = await mountView(JsonView, 'json', '/d/a.json')
    await w.find('textarea').setValue('{"n": 12345678901234567890, }')
    await w.find('button.json-save').trigger('click')
    await flushPromises()
    expect(saves()).toEqual([
      { method: 'SaveDocument', args: ['/d/a.json', '{"n": 12345678901234567890, }'] },
    ])
    w.unmount()
  })

  it('refuses to save while the read is pending and after it failed', async () => {
    const read = deferred()
    readAnswer = read.promise
    const w = await mountView(JsonView, 'json', '/d/slow.json')
    await w.find('textarea').setValue('typed before the read ended')
    await w.find('button.json-save').trigger('click')
    await flushPromises()
    expect(saves()).toEqual([])
    read.reject('open /d/slow.json: no such file or directory')
    await flushPromises()
    // The failed read is reported on the console, not thrown.
    await w.find('button.json-save').trigger('click')
    await flushPromises()
    expect(saves()).toEqual([])
    w.unmount()
  })

  // A large document's tree is drawn from its index: an edit inside one
  // record changes that record's rows, an edit that breaks the text shows the
  // text, and a syntax error at the very end is found once the scan gets there.
  const bigRecords = (tail = '\n]\n') =>
    '[\n' +
    Array.from({ length: 3000 }, (_, i) => `  {"id": ${i}, "name": "user-${i}", "tags": ["甲", "b"]}`).join(',\n') +
    tail
  const settle = async () => {
    for (let i = 0; i < 50; i++) {
      await new Promise((r) => setTimeout(r, 10))
      await flushPromises()
    }
    await nextTick()
  }
  const largeEditor = (w) => w.findComponent({ name: 'LargeTextEditor' }).vm.editorView()

  it('a large document: edits inside a record change its rows, a broken text shows as one string', async () => {
    readAnswer = Promise.resolve(bigRecords())
    const w = await mountView(JsonView, 'json', '/d/big.json')
    await settle()
    expect(w.find('.large-json-tree').text()).toContain('"user-0"')
    const view = largeEditor(w)
    const at = view.state.doc.toString().indexOf('"tags": ["甲"')
    view.dispatch({ changes: { from: at + 9, insert: '{"new": [1, 2]}, ' } })
    await settle()
    const tree = w.find('.large-json-tree').text().replace(/\s+/g, '')
    expect(tree).toContain('"name":"user-0","tags":[{"new":[1,2')
    // A quote too many: the text no longer parses.
    view.dispatch({ changes: { from: at, insert: '"' } })
    await settle()
    expect(w.find('.large-json-tree').text()).toContain('"[\n  {"id": 0, "name": "user-0", ""tags"')
    w.unmount()
 }, 30000)

  it('a large document: typing a value through states that do not parse never reads every record again', async () => {
    readAnswer = Promise.resolve(bigRecords())
    const w = await mountView(JsonView, 'json', '/d/big.json')
    await settle()
    const view = largeEditor(w)
    let at = view.state.doc.toString().indexOf('"tags": ["甲", "b"]}') + '"tags": ["甲", "b"]'.length
    const parse = vi.spyOn(JSON, 'parse')
    try {
      // The text does not parse until the value's closing quote, the last key.
      const typed = ', "n": "x"'
      for (const ch of typed.slice(0, -1)) {
        view.dispatch({ changes: { from: at, insert: ch } })
        at++
        await settle()
        expect(w.find('.large-json-tree').text()).toContain('"[\n  {"id": 0, "name": "user-0", "tags": ["甲", "b"],')
      }
      view.dispatch({ changes: { from: at, insert: '"' } })
      await settle()
      const tree = w.find('.large-json-tree').text().replace(/\s+/g, '')
      expect(tree).toContain('"tags":["甲","b"],"n":"x"')
      // One record parsed per keystroke (and the rows drawn), not all 3,000.
      expect(parse.mock.calls.length).toBeLessThan(200)
    } finally {
      parse.mockRestore()
    }
    w.unmount()
  }, 30000)

  it('a large document with an error at its very end shows its text once the scan gets there', async () => {
    readAnswer = Promise.resolve(bigRecords('\n}\n'))
    const w = await mountView(JsonView, 'json', '/d/broken.json')
    await settle()
    expect(w.find('.large-json-tree').text()).toContain('"[\n  {"id": 0, "name": "user-0"')
    expect(w.findAll('.large-json-tree-row')).toHaveLength(1)
    w.unmount()
 }, 30000)

  it('a large object with a repeated key shows the last value, as a parse does', async () => {
    const members = Array.from({ length: 4000 }, (_, i) => `"k${i}": {"n": ${i}, "s": "甲乙"}`).join(',\n')
    readAnswer = Promise.resolve(`{"dup": "first",\n${members},\n"dup": "second"}\n`)
    const w = await mountView(JsonView, 'json', '/d/dup.json')
    await settle()
    const tree = w.find('.large-json-tree').text()
    expect(tree).toContain('"dup": "second"')
    expect(tree).not.toContain('"first"')
    w.unmount()
  }, 30000)

  it('a large document: the tree shows before the editor holds the text; until then keys are refused and a save writes the file', async () => {
    // Pretty-printed records: many lines, so the editor's line index takes
    // several slices; every look at the clock ends a slice.
    const text =
      '[\n' +
      Array.from({ length: 3000 }, (_, i) => `  {\n    "id": ${i},\n    "name": "user-${i}",\n    "tags": ["甲", "b"]\n  }`).join(',\n') +
      '\n]\n'
    let clock = 0
    const now = vi.spyOn(performance, 'now').mockImplementation(() => (clock += 10))
    const parse = vi.spyOn(JSON, 'parse')
    const read = deferred()
    readAnswer = read.promise
    try {
      const w = await mountView(JsonView, 'json', '/d/big.json')
      read.resolve(text)
      // Only the read's promises and the first render: no later task yet.
      for (let i = 0; i < 50; i++) await Promise.resolve()
      await nextTick()
      expect(w.find('.large-json-tree').text()).toContain('"user-0"')
      const editor = w.findComponent({ name: 'LargeTextEditor' }).vm
      expect(editor.holds()).toBe(false)
      const view = editor.editorView()
      expect(view.state.doc.length).toBe(0)
      expect(view.state.facet(EditorView.editable)).toBe(false)
      expect(view.contentDOM.getAttribute('contenteditable')).toBe('false')
      // A save meanwhile writes the file's text, not the empty editor's.
      await w.find('button.json-save').trigger('click')
      for (let i = 0; i < 50; i++) await Promise.resolve()
      expect(saves().at(-1).args).toEqual(['/d/big.json', text])

      await settle()
      expect(editor.holds()).toBe(true)
      expect(view.state.doc.toString()).toBe(text)
      expect(view.contentDOM.getAttribute('contenteditable')).toBe('true')
      // The index made from the text as read stays (each record parsed once
      // by the scan, not again when the editor took the text), and its
      // positions are the editor's: an edit reaches the right record.
      expect(parse.mock.calls.length).toBeLessThan(4500)
      const at = view.state.doc.toString().indexOf('"user-0"')
      view.dispatch({ changes: { from: at + 1, to: at + 5, insert: 'member' } })
      await settle()
      expect(w.find('.large-json-tree').text()).toContain('"name": "member-0"')
      expect(w.find('.large-json-tree').text()).not.toContain('"user-0"')
      w.unmount()
    } finally {
      now.mockRestore()
      parse.mockRestore()
    }
  }, 30000)

  it('a large document read again after a change on disk shows the new text in its tree', async () => {
    const records = (first) =>
      '[\n' +
      Array.from({ length: 3000 }, (_, i) => `  {"id": ${i}, "name": "${i === 0 ? first : `user-${i}`}", "tags": ["甲", "b"]}`).join(',\n') +
      '\n]\n'
    readAnswer = Promise.resolve(records('user-0'))
    const w = await mountView(JsonView, 'json', '/d/big.json')
    await flushPromises()
    expect(w.find('.large-json-tree').exists()).toBe(true)
    expect(w.find('.large-json-tree').text()).toContain('"user-0"')

    // Another program wrote the file; the clean document reads it again.
    stamp = 's2'
    readAnswer = Promise.resolve(records('user-0-from-disk'))
    window.__kivoHost.dispatch('fileChanged', ['/d/big.json'])
    await flushPromises()
    await nextTick()
    expect(w.find('.large-json-tree').text()).toContain('"user-0-from-disk"')
    expect(calls.filter((c) => c.method === 'ReadDocument')).toHaveLength(2)
    w.unmount()
  })
})
