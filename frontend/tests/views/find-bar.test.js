// The find bar against a provider over a real text: Ctrl+F only where the
// view can search, the "n/m" count, stepping with wrap-around, match case,
// Esc giving the focus back, and the matching rules shared by the providers;
// and against a provider that answers progressively: the first match shown
// before the count is known, stepping while counting, the renumbering at the
// end, and cancelling on a new query or Esc.
import { afterEach, describe, expect, it } from 'vitest'
import { defineComponent, h } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { RouterView, createMemoryHistory, createRouter } from 'vue-router'
import FindBar from '@/components/find-bar.vue'
import { findAll, foldText, registerProvider, stepIndex, useFindProvider } from '@/composables/use-find.js'

const tick = (ms = 10) => new Promise((resolve) => setTimeout(resolve, ms))
async function until(check, ms = 2000) {
  for (const end = Date.now() + ms; Date.now() < end; await tick()) if (check()) return true
  return check()
}

// A provider over `text` that records what the bar asked of it.
function textProvider(text) {
  const provider = {
    matches: [],
    shown: [],
    cleared: 0,
    async find(query, { matchCase }) {
      provider.matches = findAll(text, query, { matchCase })
      return provider.matches.length
    },
    async show(index) {
      if (index < 0 || index >= provider.matches.length) throw new Error(`no match ${index}`)
      provider.shown.push(index)
    },
    clear() {
      provider.cleared++
      provider.matches = []
    },
  }
  return provider
}

const mounted = []
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount()
  document.body.innerHTML = ''
})

// The bar beside a router view; the page "/doc" registers `provider` through
// useFindProvider, the page "/plain" has none.
async function mountBar(provider) {
  const Doc = defineComponent({
    setup() {
      useFindProvider(provider)
      return () => h('textarea', { class: 'doc' })
    },
  })
  const Plain = defineComponent({ render: () => h('div', { class: 'plain' }) })
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/doc', component: Doc },
      { path: '/plain', component: Plain },
    ],
  })
  await router.push('/doc')
  const Root = defineComponent({ render: () => [h(FindBar), h(RouterView)] })
  const wrapper = mount(Root, { global: { plugins: [router] }, attachTo: document.body })
  mounted.push(wrapper)
  await flushPromises()
  return { wrapper, router }
}

function pressCtrlF(target = document.body) {
  const event = new KeyboardEvent('keydown', { key: 'f', ctrlKey: true, bubbles: true, cancelable: true })
  target.dispatchEvent(event)
  return event
}

async function type(wrapper, text) {
  const input = wrapper.find('.kivo-find-input')
  await input.setValue(text)
  await until(() => wrapper.find('.kivo-find-count').text() !== '')
  await flushPromises()
}

async function press(wrapper, key, extra = {}) {
  await wrapper.find('.kivo-find-input').trigger('keydown', { key, ...extra })
  await flushPromises()
}

describe('find bar', () => {
  it('opens on Ctrl+F only where the view can search, and takes the key', async () => {
    const { wrapper, router } = await mountBar(textProvider('abc'))
    const taken = pressCtrlF()
    await flushPromises()
    expect(taken.defaultPrevented).toBe(true)
    expect(wrapper.find('.kivo-find-bar').exists()).toBe(true)
    expect(document.activeElement).toBe(wrapper.find('.kivo-find-input').element)

    await router.push('/plain')
    await flushPromises()
    expect(wrapper.find('.kivo-find-bar').exists()).toBe(false)
    const passed = pressCtrlF()
    await flushPromises()
    expect(passed.defaultPrevented).toBe(false)
    expect(wrapper.find('.kivo-find-bar').exists()).toBe(false)
  })

  it('counts matches, steps with Enter / Shift+Enter and wraps', async () => {
    const provider = textProvider('Apple apple APPLE pear')
    const { wrapper } = await mountBar(provider)
    pressCtrlF()
    await flushPromises()
    await type(wrapper, 'apple')
    expect(wrapper.find('.kivo-find-count').text()).toBe('1/3')
    expect(provider.shown).toEqual([0])

    await press(wrapper, 'Enter')
    await press(wrapper, 'Enter')
    expect(wrapper.find('.kivo-find-count').text()).toBe('3/3')
    await press(wrapper, 'Enter')
    expect(wrapper.find('.kivo-find-count').text()).toBe('1/3')
    await press(wrapper, 'Enter', { shiftKey: true })
    expect(wrapper.find('.kivo-find-count').text()).toBe('3/3')
    expect(provider.shown).toEqual([0, 1, 2, 0, 2])
  })

  it('matches case when toggled, and shows 0/0 for no match', async () => {
    const provider = textProvider('Apple apple APPLE')
    const { wrapper } = await mountBar(provider)
    pressCtrlF()
    await flushPromises()
    await type(wrapper, 'APPLE')
    expect(wrapper.find('.kivo-find-count').text()).toBe('1/3')
    await wrapper.find('.kivo-find-case').trigger('click')
    await until(() => wrapper.find('.kivo-find-count').text() === '1/1')
    expect(wrapper.find('.kivo-find-count').text()).toBe('1/1')
    await type(wrapper, 'Pear')
    expect(wrapper.find('.kivo-find-count').text()).toBe('0/0')
    await press(wrapper, 'Enter')
    expect(wrapper.find('.kivo-find-count').text()).toBe('0/0')
  })

  it('closes on Esc, clears the highlights and gives the focus back', async () => {
    const provider = textProvider('数据 数据 data')
    const { wrapper } = await mountBar(provider)
    const doc = wrapper.find('.doc').element
    doc.focus()
    pressCtrlF(doc)
    await flushPromises()
    await type(wrapper, '数据')
    expect(wrapper.find('.kivo-find-count').text()).toBe('1/2')
    await press(wrapper, 'Escape')
    expect(wrapper.find('.kivo-find-bar').exists()).toBe(false)
    expect(provider.cleared).toBeGreaterThan(0)
    expect(document.activeElement).toBe(doc)
  })
})

describe('matching', () => {
  it.each([
    ['case-insensitive by default', 'Apple apple', 'APPLE', false, [0, 6]],
    ['match case', 'Apple apple', 'apple', true, [6]],
    ['Chinese', '查找中文，中文查找', '中文', false, [2, 5]],
    ['Japanese and Korean', 'データ 한국어 データ', 'データ', false, [0, 8]],
    ['no overlap', 'aaaa', 'aa', false, [0, 2]],
    ['empty query', 'abc', '', false, []],
    ['absent', 'abc', 'x', false, []],
    ['accented capitals', 'ÉCOLE école', 'école', false, [0, 6]],
  ])('%s', (_name, text, query, matchCase, starts) => {
    expect(findAll(text, query, { matchCase })).toEqual(starts)
  })

  it('folding keeps every offset of the original text', () => {
    const text = 'İstanbul ẞ Ǆ straße'
    expect(foldText(text, false).length).toBe(text.length)
  })

  it.each([
    [-1, 3, 1, 0],
    [-1, 3, -1, 2],
    [2, 3, 1, 0],
    [0, 3, -1, 2],
    [1, 3, 1, 2],
    [0, 0, 1, -1],
  ])('step from %i of %i by %i is %i', (current, count, step, next) => {
    expect(stepIndex(current, count, step)).toBe(next)
  })

  it('a provider registered for another page is never the current one', async () => {
    const other = textProvider('abc')
    const remove = registerProvider('/elsewhere', other)
    const { wrapper, router } = await mountBar(textProvider('abc'))
    await router.push('/plain')
    await flushPromises()
    pressCtrlF()
    await flushPromises()
    expect(wrapper.find('.kivo-find-bar').exists()).toBe(false)
    remove()
  })
})

// A provider over pages of text that searches page by page from `startPage`
// (wrapping), one page each time the test calls run.next(), reporting
// progress as a progressive view does. Matches are named "page:offset" so a
// test sees which real match the bar asked for in either numbering.
function progressiveProvider(pages, startPage) {
  const provider = {
    runs: [],
    shown: [],
    cleared: 0,
    find(query, { matchCase, onProgress, signal }) {
      const order = pages.map((_, i) => ((startPage - 1 + i) % pages.length) + 1)
      const run = { query, signal, found: [], done: null, final: null }
      const matchesOf = (page) => findAll(pages[page - 1], query, { matchCase }).map((at) => `${page}:${at}`)
      run.next = () => {
        const page = order.shift()
        const more = matchesOf(page)
        run.found.push(...more)
        if (more.length) onProgress(run.found.length)
        return page
      }
      run.end = () => {
        while (order.length) run.next()
        run.final = pages.flatMap((_, i) => matchesOf(i + 1))
        // Matches found before wrapping come after the ones on earlier pages.
        const before = pages.slice(0, startPage - 1).flatMap((_, i) => matchesOf(i + 1)).length
        run.done({ count: run.final.length, shift: before })
      }
      provider.runs.push(run)
      return new Promise((resolve) => (run.done = resolve))
    },
    async show(index) {
      const run = provider.runs.at(-1)
      const list = run.final ?? run.found
      if (!(index >= 0 && index < list.length)) throw new Error(`no match ${index}`)
      provider.shown.push(list[index])
    },
    clear() {
      provider.cleared++
    },
  }
  return provider
}

describe('find bar with a progressive provider', () => {
  const pages = ['zebra', 'none', 'a zebra', 'zebra zebra', 'none', 'zebra']
  const counter = (wrapper) => wrapper.find('.kivo-find-count').text()

  async function startSearch(startPage, query = 'zebra') {
    const provider = progressiveProvider(pages, startPage)
    const { wrapper } = await mountBar(provider)
    pressCtrlF()
    await flushPromises()
    await wrapper.find('.kivo-find-input').setValue(query)
    await until(() => provider.runs.length === 1)
    return { provider, wrapper, run: provider.runs[0] }
  }

  it('shows the first match found before the count is known, then the count in document order', async () => {
    const { provider, wrapper, run } = await startSearch(3)
    expect(counter(wrapper)).toBe('')
    run.next() // page 3
    await flushPromises()
    expect(provider.shown).toEqual(['3:2'])
    expect(counter(wrapper)).toBe('1/1…')
    run.next() // page 4
    await flushPromises()
    expect(counter(wrapper)).toBe('1/3…')
    run.end()
    await flushPromises()
    // Page 1's match comes first in the document: the shown match is the 2nd of 5.
    expect(counter(wrapper)).toBe('2/5')
    expect(provider.shown).toEqual(['3:2'])
    await press(wrapper, 'Enter')
    expect(provider.shown.at(-1)).toBe('4:0')
    expect(counter(wrapper)).toBe('3/5')
  })

  it('steps with Enter while counting and waits for the next match when at the last found', async () => {
    const { provider, wrapper, run } = await startSearch(4)
    run.next() // page 4: two matches
    await flushPromises()
    await press(wrapper, 'Enter')
    expect(provider.shown).toEqual(['4:0', '4:6'])
    expect(counter(wrapper)).toBe('2/2…')
    // Past the matches found so far: the step waits for the next one.
    const stepping = wrapper.find('.kivo-find-input').trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(provider.shown).toHaveLength(2)
    run.next() // page 5: none
    await flushPromises()
    expect(provider.shown).toHaveLength(2)
    run.next() // page 6
    await stepping
    await flushPromises()
    expect(provider.shown.at(-1)).toBe('6:0')
    expect(counter(wrapper)).toBe('3/3…')
    run.end()
    await flushPromises()
    expect(counter(wrapper)).toBe('5/5')
    // The last match of the document stays current; Enter wraps to the first.
    await press(wrapper, 'Enter')
    expect(provider.shown.at(-1)).toBe('1:0')
    expect(counter(wrapper)).toBe('1/5')
    await press(wrapper, 'Enter', { shiftKey: true })
    expect(provider.shown.at(-1)).toBe('6:0')
  })

  it('Shift+Enter at the first match found waits for the count, then goes to the previous match', async () => {
    const { provider, wrapper, run } = await startSearch(3)
    run.next()
    await flushPromises()
    const back = wrapper.find('.kivo-find-input').trigger('keydown', { key: 'Enter', shiftKey: true })
    await flushPromises()
    expect(provider.shown).toEqual(['3:2'])
    run.end()
    await back
    await flushPromises()
    expect(provider.shown.at(-1)).toBe('1:0')
    expect(counter(wrapper)).toBe('1/5')
  })

  it('a new query cancels the running search; its late answers change nothing', async () => {
    const { provider, wrapper, run } = await startSearch(1)
    run.next()
    await flushPromises()
    expect(counter(wrapper)).toBe('1/1…')
    await wrapper.find('.kivo-find-input').setValue('none')
    expect(run.signal.aborted).toBe(true)
    await until(() => provider.runs.length === 2)
    const second = provider.runs[1]
    expect(second.signal.aborted).toBe(false)
    // The old search goes on answering: ignored.
    run.end()
    await flushPromises()
    expect(counter(wrapper)).toBe('')
    second.end()
    await flushPromises()
    expect(counter(wrapper)).toBe('1/2')
    expect(provider.shown).toEqual(['1:0', '2:0'])
  })

  it('Esc cancels the running search and clears', async () => {
    const { provider, wrapper, run } = await startSearch(2)
    run.next()
    run.next()
    await flushPromises()
    await press(wrapper, 'Escape')
    expect(run.signal.aborted).toBe(true)
    expect(provider.cleared).toBeGreaterThan(0)
    expect(wrapper.find('.kivo-find-bar').exists()).toBe(false)
    run.end()
    await flushPromises()
    expect(wrapper.find('.kivo-find-bar').exists()).toBe(false)
    expect(provider.shown).toEqual(['3:2'])
  })
})
