// What the editor library's save event carries in the Markdown view: the
// view and the library run for real (the preview without its worker, which
// this environment lacks); the library's component is wrapped only to record
// the text its save event hands the view's handler.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref, Suspense } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'
import Antd from 'ant-design-vue'
import { createPinia } from 'pinia'
import { EditorView } from '@codemirror/view'
import { useFakeHost } from '../support/fake-host.js'

// Every text the library's save event gave the view's handler, in order.
const saveEvents = []
vi.mock('md-editor-v3', async (importOriginal) => {
  const library = await importOriginal()
  const Recording = defineComponent({
    name: 'RecordingMdEditor',
    inheritAttrs: false,
    setup(_, { attrs, slots, expose }) {
      const inner = ref(null)
      // The view calls the library's exposed methods (getEditorView, on, …).
      expose(new Proxy({}, { get: (_, key) => inner.value?.[key], has: (_, key) => key in (inner.value ?? {}) }))
      return () => {
        // The view's handler (its template names it "on-save").
        const { 'on-save': kebab, onSave, ...rest } = attrs
        const handler = kebab ?? onSave
        return h(
          library.MdEditor,
          {
            ...rest,
            ref: inner,
            onSave: (text, html) => {
              saveEvents.push(text)
              return handler?.(text, html)
            },
          },
          slots,
        )
      }
    },
  })
  return { ...library, MdEditor: Recording }
})
const { default: MdView } = await import('@/views/md-view.vue')

let saved
let mounted = null
beforeEach(() => {
  saveEvents.length = 0
  saved = []
})
afterEach(() => {
  mounted?.unmount()
  mounted = null
})

// A host that has the file `text` at /d/a.md and takes every save (each
// gives the file a new stamp).
function hostWith(text) {
  let stamp = `1.0:${new TextEncoder().encode(text).length}:1:2`
  useFakeHost((method, args) => {
    if (['WatchFile', 'UnwatchFile', 'JournalWrite', 'JournalAppend', 'JournalRemove', 'NoteOpened'].includes(method)) {
      return true
    }
    if (method === 'FileStamp') return stamp
    if (method === 'FileEndpoint') return { port: 9, key: 'k' }
    if (method === 'ReadDocument') return { text, stamp }
    if (method === 'SaveDocument') {
      saved.push(args[1])
      stamp = `2.${saved.length}:${new TextEncoder().encode(args[1]).length}:1:2`
      return { ok: true, stamp }
    }
    throw { code: 'unknown_method', message: `unknown method ${method}` }
  })
}

async function mountView(text) {
  hostWith(text)
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [{ path: '/md/:name/:tabName', name: 'md', component: MdView }],
  })
  router.push({ name: 'md', params: { name: '/d/a.md', tabName: 'doc' } })
  await router.isReady()
  const Root = defineComponent({ render: () => h(Suspense, null, { default: () => h(RouterView) }) })
  const wrapper = mount(Root, {
    global: { plugins: [router, Antd, createPinia()], stubs: { teleport: true } },
    attachTo: document.body,
  })
  mounted = wrapper
  return wrapper
}

// The source's editor once it holds `length` characters and takes input.
async function sourceHolding(length) {
  let view = null
  await vi.waitFor(
    () => {
      const content = document.querySelector('.md-editor .cm-content')
      view = content && EditorView.findFromDOM(content)
      if (view?.state.doc.length !== length || content.getAttribute('contenteditable') !== 'true') {
        throw new Error('the source does not hold the text yet')
      }
    },
    { timeout: 15000, interval: 20 },
  )
  return view
}

// The next key event: keys are events of their own, after the page's
// pending work (Vue's updates) ran.
const nextEvent = () => new Promise((resolve) => setTimeout(resolve, 0))

function press(view, init) {
  view.contentDOM.dispatchEvent(
    new KeyboardEvent('keydown', { bubbles: true, cancelable: true, keyCode: 83, ...init }),
  )
}

function body(length) {
  let text = '# Start\n\n'
  for (let i = 0; text.length < length; ++i) text += `Line ${i} of the body.\n\n`
  return text
}

describe('the editor library’s save event in the Markdown view', () => {
  it.each([
    ['a small text (a plain model)', body(2000)],
    ['a large text (the model taken on demand)', body(70 * 1024)],
  ])('%s: Ctrl+S right after typing carries the editor’s text', async (_, text) => {
    const wrapper = await mountView(text)
    const view = await sourceHolding(text.length)

    // Typing at both ends, then the save key in the source.
    view.dispatch({ changes: { from: view.state.doc.length, insert: ' far' }, userEvent: 'input.type' })
    view.dispatch({ changes: { from: 7, insert: ' near' }, userEvent: 'input.type' })
    const now = view.state.doc.toString()
    expect(now).toBe(text.slice(0, 7) + ' near' + text.slice(7) + ' far')
    await nextEvent()
    press(view, { key: 's', code: 'KeyS', ctrlKey: true })
    await vi.waitFor(() => expect(saved).toHaveLength(1), { timeout: 5000 })
    expect(saveEvents).toEqual([now])
    expect(saved).toEqual([now])

    // Once more after another edit: the event follows the text again.
    view.dispatch({ changes: { from: 0, insert: 'x' }, userEvent: 'input.type' })
    await nextEvent()
    press(view, { key: 's', code: 'KeyS', ctrlKey: true })
    await vi.waitFor(() => expect(saved).toHaveLength(2), { timeout: 5000 })
    expect(saveEvents).toEqual([now, 'x' + now])
    expect(saved[1]).toBe('x' + now)
  })

  it('Ctrl+Shift+S in a large text still strikes through and saves nothing', async () => {
    const text = body(70 * 1024)
    const wrapper = await mountView(text)
    const view = await sourceHolding(text.length)
    view.dispatch({ changes: { from: view.state.doc.length, insert: ' far' }, userEvent: 'input.type' })
    view.dispatch({ selection: { anchor: view.state.doc.length - 3, head: view.state.doc.length } })
    await nextEvent()
    press(view, { key: 'S', code: 'KeyS', ctrlKey: true, shiftKey: true })
    await vi.waitFor(() => expect(view.state.doc.toString().endsWith(' ~~far~~')).toBe(true), { timeout: 5000 })
    await flushPromises()
    expect(saveEvents).toEqual([])
    expect(saved).toEqual([])
  })
})

describe('opening a very large file in the Markdown view', () => {
  it('holds work started ahead of need until the source holds the text', async () => {
    const { backgroundWorkHeld, whenBackgroundWorkFree } = await import('@/utils/background-work.js')
    const text = body(1100 * 1024)
    await mountView(text)
    await vi.waitFor(() => expect(backgroundWorkHeld()).toBe(true), { timeout: 15000, interval: 5 })
    let lengthWhenRun = null
    whenBackgroundWorkFree(() => {
      const content = document.querySelector('.md-editor .cm-content')
      lengthWhenRun = content ? EditorView.findFromDOM(content)?.state.doc.length : -1
    })
    await sourceHolding(text.length)
    await vi.waitFor(() => expect(lengthWhenRun).toBe(text.length), { timeout: 15000, interval: 20 })
    expect(backgroundWorkHeld()).toBe(false)
  })
})
