// Opening a large Markdown file: the page creates the editor's worker while
// the file is read, hands it its options once the editor exists, and a very
// large text waits for the preview's first screen before the editor takes it.
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'

const workers = []
vi.mock('@/editor/markdown-worker.js?worker', () => ({
  default: class {
    constructor() {
      this.posts = []
      workers.push(this)
    }
    postMessage(message, transfer = []) {
      this.posts.push({ message, transfer })
    }
    terminate() {
      this.terminated = true
    }
  },
}))

let wp
beforeAll(async () => {
  wp = await import('@/editor/worker-preview.js')
})

const editorId = 'md-start'
afterEach(() => {
  wp.releaseEditor(editorId)
  workers.length = 0
  vi.useRealTimers()
})

// An editor whose markdown-it renders a code block as the editor library does.
function makeEditor(text) {
  const md = { render: () => '<span class="md-editor-copy-button" data-tips="copy">c</span>\n' }
  wp.workerPreviewPlugin(md, { editorId })
  wp.setTextSource(editorId, () => text)
  return md
}

const textOf = (n) => '# Title\n\n' + 'word '.repeat(n / 5)

describe('the worker made while the file is read', () => {
  // [what, file size, workers made]
  it.each([
    ['a small file: none', 60 * 1024, 0],
    ['a large file: one', 200 * 1024, 1],
    ['a very large file: still one', 600 * 1024, 1],
  ])('%s', (_what, size, count) => {
    wp.prepareWorker(editorId, size)
    expect(workers.length).toBe(count)
    // Asked again (the read's text, then the editor's first rendering), no more are made.
    wp.prepareWorker(editorId, size)
    expect(workers.length).toBe(count)
  })

  it('the editor starts it: options, then the text', () => {
    const text = textOf(600 * 1024)
    wp.prepareWorker(editorId, text.length)
    // The read's text before the editor exists: nothing is posted yet.
    expect(wp.requestRender(editorId, text)).toBe(true)
    expect(workers.flatMap((w) => w.posts)).toEqual([])
    makeEditor(text)
    expect(wp.requestRender(editorId, text)).toBe(true)
    expect(workers.length).toBe(1)
    const [main] = workers
    expect(main.posts.map((p) => p.message.type)).toEqual(['options', 'render'])
    expect(main.posts[1].message.src).toBe(text)
    wp.releaseEditor(editorId)
    expect(main.terminated).toBe(true)
  })
})

describe('firstResultShown', () => {
  const answer = (s, complete) =>
    s.worker.onmessage({
      data: { type: 'result', id: s.gen, heads: [], complete, start: 0, end: 0, middle: [{ id: 1, line: 0, html: '<h1>T</h1>' }], lineDelta: 0 },
    })

  it('resolves at once when the worker does not render the text', async () => {
    // A small text: the editor renders it itself.
    wp.requestRender(editorId, textOf(10 * 1024))
    await wp.firstResultShown(editorId, 60000)
    // A worker that could not start.
    makeEditor(textOf(200 * 1024))
    wp.requestRender(editorId, textOf(200 * 1024))
    wp.activeState(editorId).worker.onerror({ message: 'boom' })
    await wp.firstResultShown(editorId, 60000)
  })

  it('waits for the editor when the text came before it: its first rendering starts the worker with that text', async () => {
    const text = textOf(1200 * 1024)
    wp.prepareWorker(editorId, text.length)
    // The read's text before the editor exists (held back from the editor).
    expect(wp.requestRender(editorId, text)).toBe(true)
    const order = []
    wp.watchResults(editorId, () => order.push('preview'))
    const shown = wp.firstResultShown(editorId, 60000).then(() => order.push('editor'))
    await new Promise((r) => setTimeout(r, 20))
    expect(order).toEqual([])
    expect(workers[0].posts).toEqual([])
    // The editor is made with an empty text and renders it: the worker gets
    // its options, then the text held, its beginning first.
    const md = makeEditor('')
    md.render('', {})
    const posts = workers[0].posts.map((p) => p.message)
    expect(posts.map((m) => m.type)).toEqual(['options', 'render'])
    expect(posts[1].src).toBe(text)
    expect(posts[1].head).toBeGreaterThan(0)
    // A later rendering sends nothing again.
    md.render('', {})
    expect(workers[0].posts.length).toBe(2)
    answer(wp.activeState(editorId), false)
    await shown
    expect(order).toEqual(['preview', 'editor'])
  })

  it('sends the newest text when the view handed over another before the editor existed', async () => {
    const first = textOf(200 * 1024)
    const second = textOf(300 * 1024)
    wp.requestRender(editorId, first)
    wp.requestRender(editorId, second)
    makeEditor('').render('', {})
    const renders = workers[0].posts.filter((p) => p.message.type === 'render')
    expect(renders.map((p) => p.message.src.length)).toEqual([second.length])
  })

  it('resolves after the first result was shown and painted', async () => {
    const text = textOf(200 * 1024)
    makeEditor(text)
    wp.requestRender(editorId, text)
    const s = wp.activeState(editorId)
    const order = []
    wp.watchResults(editorId, () => order.push('preview'))
    const shown = wp.firstResultShown(editorId, 60000).then(() => order.push('editor'))
    await new Promise((r) => setTimeout(r, 20))
    expect(order).toEqual([])
    answer(s, false)
    await shown
    expect(order).toEqual(['preview', 'editor'])
    // Once a result is in, it resolves at once.
    await wp.firstResultShown(editorId, 60000)
  })

  it('resolves after the time given when no result comes', async () => {
    const text = textOf(200 * 1024)
    makeEditor(text)
    wp.requestRender(editorId, text)
    vi.useFakeTimers()
    let done = false
    wp.firstResultShown(editorId, 1500).then(() => (done = true))
    await vi.advanceTimersByTimeAsync(1400)
    expect(done).toBe(false)
    await vi.advanceTimersByTimeAsync(200)
    expect(done).toBe(true)
  })
})

describe("the editor's catalog of a large document", () => {
  const heads = (titles, from = 0) => titles.map((text, i) => ({ text, level: 2, line: from + 4 * i }))
  const result = (s, complete, list) =>
    s.worker.onmessage({
      data: { type: 'result', id: s.gen, heads: list, complete, start: 0, end: 0, middle: [], lineDelta: 0 },
    })

  it('takes the headings of complete results, replacing its list only when they changed', async () => {
    const { ref } = await import('vue')
    const catalog = ref([])
    wp.noteHeadsRef(editorId, catalog)
    const text = textOf(200 * 1024)
    makeEditor(text)
    wp.requestRender(editorId, text)
    const s = wp.activeState(editorId)
    const seen = []
    wp.watchResults(editorId, (r) => seen.push(r.heads))
    // [what, complete, headings sent (null: those of the last complete result), catalog after]
    const steps = [
      ['the first complete result', true, heads(['A', 'B', 'C']), heads(['A', 'B', 'C'])],
      ['unchanged headings are not sent', true, null, heads(['A', 'B', 'C'])],
      ['a heading renamed', true, heads(['A', 'B2', 'C']), heads(['A', 'B2', 'C'])],
      ['headings moved down a line', true, heads(['A', 'B2', 'C'], 1), heads(['A', 'B2', 'C'], 1)],
      ['unchanged again', true, null, heads(['A', 'B2', 'C'], 1)],
    ]
    let list = null
    for (const [what, complete, sent, after] of steps) {
      // Each result answers an edit of its own (only the latest request's answer is shown).
      if (list !== null) expect(wp.requestChanges(editorId, [{ from: 0, to: 0, insert: 'x' }], text.length)).toBe(true)
      result(s, complete, sent)
      expect(catalog.value, what).toEqual(after)
      expect(seen.at(-1), what).toEqual(after)
      // The list is replaced when the headings changed, and left alone otherwise.
      if (sent === null) expect(catalog.value, what).toBe(list)
      else expect(catalog.value, what).not.toBe(list)
      list = catalog.value
    }
  })
})

describe('the beginning of a very large file, decoded before the rest', () => {
  const text = textOf(1200 * 1024)
  const beginning = text.slice(0, 256 * 1024)
  const answerTo = (s, id, html = '<h1>T</h1>') =>
    s.worker.onmessage({
      data: { type: 'result', id, heads: [], complete: false, start: 0, end: 0, middle: [{ id: 1, line: 0, html }], lineDelta: 0 },
    })
  const messages = () => workers[0].posts.map((p) => p.message)
  const frame = () => new Promise((r) => setTimeout(r, 60))

  it('goes to the worker first; the whole text follows once its first part is painted', async () => {
    wp.prepareWorker(editorId, text.length)
    // Both come before the editor exists: nothing is posted yet.
    expect(wp.requestBeginning(editorId, beginning)).toBe(true)
    expect(wp.requestRender(editorId, text)).toBe(true)
    expect(messages()).toEqual([])
    const shown = []
    wp.watchResults(editorId, (r) => shown.push(r.blocks.map((b) => b.html)))
    makeEditor('').render('', {})
    expect(messages().map((m) => m.type)).toEqual(['options', 'begin'])
    expect(messages()[1].src).toBe(beginning)
    expect(messages()[1].head).toBe(wp.BEGINNING_PART)
    // The whole text is posted only after the first part was shown and a frame drawn.
    const s = wp.activeState(editorId)
    answerTo(s, messages()[1].id)
    expect(shown).toEqual([['<h1>T</h1>']])
    expect(messages().map((m) => m.type)).toEqual(['options', 'begin'])
    await frame()
    expect(messages().map((m) => m.type)).toEqual(['options', 'begin', 'render'])
    const render = messages()[2]
    expect(render.src).toBe(text)
    expect(render.id).toBeGreaterThan(messages()[1].id)
    // Its answers are shown; a late answer to the beginning is not.
    answerTo(s, render.id, '<h1>Whole</h1>')
    answerTo(s, messages()[1].id, '<h1>Late</h1>')
    expect(shown).toEqual([['<h1>T</h1>'], ['<h1>Whole</h1>']])
  })

  it('is not sent when the text read does not start with it (the file changed)', () => {
    wp.requestBeginning(editorId, beginning)
    const other = '# Other\n\n' + text
    wp.requestRender(editorId, other)
    makeEditor('').render('', {})
    expect(messages().map((m) => m.type)).toEqual(['options', 'render'])
    expect(messages()[1].src).toBe(other)
  })

  it('an edit while the whole text waits sends the whole text first', () => {
    makeEditor('')
    wp.requestBeginning(editorId, beginning)
    wp.requestRender(editorId, text)
    expect(messages().map((m) => m.type)).toEqual(['options', 'begin'])
    expect(wp.requestChanges(editorId, [{ from: 0, to: 0, insert: 'x' }], text.length + 1)).toBe(true)
    expect(messages().map((m) => m.type)).toEqual(['options', 'begin', 'render', 'edit'])
    expect(messages()[2].src).toBe(text)
  })

  it('a read that failed after it: the preview is emptied, and later answers to it are not shown', () => {
    makeEditor('')
    wp.requestBeginning(editorId, beginning)
    const s = wp.activeState(editorId)
    const shown = []
    wp.watchResults(editorId, (r) => shown.push(r.blocks.length))
    const id = messages()[1].id
    answerTo(s, id)
    wp.dropBeginning(editorId)
    expect(shown).toEqual([1, 0])
    expect(wp.activeState(editorId)).toBe(null)
    answerTo(s, id)
    expect(shown).toEqual([1, 0])
  })

  it("the editor's wait for the first screen counts from when the worker was given the text", async () => {
    wp.prepareWorker(editorId, text.length)
    wp.requestBeginning(editorId, beginning)
    wp.requestRender(editorId, text)
    vi.useFakeTimers()
    let done = false
    wp.firstResultShown(editorId, 1500).then(() => (done = true))
    // The editor is slow to come (its code loading): the wait has not begun.
    await vi.advanceTimersByTimeAsync(5000)
    expect(done).toBe(false)
    makeEditor('').render('', {})
    await vi.advanceTimersByTimeAsync(1400)
    expect(done).toBe(false)
    await vi.advanceTimersByTimeAsync(200)
    expect(done).toBe(true)
  })
})
