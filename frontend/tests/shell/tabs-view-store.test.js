import { describe, expect, it } from 'vitest'
import { useTabsViewStore } from '@/store/modules/tabs-view.js'
import { useKeepAliveStore } from '@/store/modules/keep-alive.js'
import { useLayoutSettingStore } from '@/store/modules/layout-setting.js'
import { doc, makeShell, makeShellSync, settle } from './shell-setup.js'

const A = doc('md', 'C:\\docs\\a.md', 'a')
const B = doc('md', 'C:\\docs\\b.md', 'b')
const C = doc('json', 'C:\\docs\\c.json', 'c')
const KEY = '__persisted__tabs-view'

// A shell on "/" with a tab store and the pages `locations` opened in order.
async function shellWith(locations, options) {
  const shell = await makeShell(options)
  const store = useTabsViewStore(shell.pinia)
  for (const location of locations) await shell.router.push(location)
  const labels = () => store.tabsList.map((entry) => entry.params.tabName ?? '(start)')
  const fullPathOf = (location) => shell.router.resolve(location).fullPath
  return { ...shell, store, labels, fullPathOf, current: () => shell.router.currentRoute.value }
}

describe('recording', () => {
  it('gives each page one tab and selects an open page again', async () => {
    const { router, store, labels, fullPathOf } = await shellWith([A, B])
    expect(labels()).toEqual(['(start)', 'a', 'b'])
    expect(store.getTabsList).toHaveLength(3)
    await router.push(A) // the same file again
    expect(labels()).toEqual(['(start)', 'a', 'b'])
    expect(store.getCurrentTab.fullPath).toBe(fullPathOf(A))
  })

  it('copies the route as an entry with matched cut to meta, path and name', async () => {
    const { store } = await shellWith([A])
    const entry = store.tabsList[1]
    expect(entry).toEqual({
      path: '/md/C:%5Cdocs%5Ca.md/a',
      name: 'md',
      params: { name: 'C:\\docs\\a.md', tabName: 'a' },
      query: {},
      hash: '',
      fullPath: '/md/C:%5Cdocs%5Ca.md/a',
      meta: {},
      matched: [{ meta: {}, path: '/md/:name/:tabName', name: 'md' }],
    })
    await settle()
    // stored as plain JSON; A is current, so it is what the unload rule leaves
    expect(JSON.parse(localStorage.getItem(KEY))).toEqual({ tabsList: [JSON.parse(JSON.stringify(entry))] })
  })

  it('never records hidden routes', async () => {
    const { router, store, labels } = await shellWith([A])
    await router.push({ name: 'Redirect', params: { path: '/x' } })
    expect(labels()).toEqual(['(start)', 'a'])
    expect(store.addTabs({ name: 'Login', fullPath: '/login', meta: {} })).toBe(false)
    expect(store.addTabs({ name: 'x', fullPath: '/x', meta: { hideInTabs: true } })).toBe(false)
    expect(store.addTabs(router.currentRoute.value)).toBe(false)
    expect(store.tabsList).toHaveLength(2)
  })

  it('records the start location without a name when created before the first navigation ends', async () => {
    const { router, pinia } = makeShellSync()
    const store = useTabsViewStore(pinia)
    await router.push('/')
    expect(store.tabsList).toHaveLength(1)
    expect(store.tabsList[0].name).toBeUndefined()
    expect(JSON.parse(JSON.stringify(store.tabsList[0]))).not.toHaveProperty('name')
    expect(store.getTabsList).toEqual([]) // never shown
    await router.push(A)
    await router.push('/') // its full path has an entry already
    expect(store.getTabsList.map((entry) => entry.name)).toEqual(['md'])
  })
})

describe('closing', () => {
  it('closes left, right and others around the given tab', async () => {
    const { store, labels, fullPathOf } = await shellWith([A, B, C])
    store.closeLeftTabs({ fullPath: fullPathOf(B) })
    expect(labels()).toEqual(['b', 'c'])
    store.closeRightTabs({ fullPath: fullPathOf(B) })
    expect(labels()).toEqual(['b'])

    const other = await shellWith([A, B, C])
    other.store.closeOtherTabs({ fullPath: other.fullPathOf(B) })
    expect(other.labels()).toEqual(['b'])
  })

  it('does nothing for a tab that has no entry', async () => {
    const { store, labels } = await shellWith([A, B])
    for (const close of ['closeLeftTabs', 'closeRightTabs', 'closeOtherTabs', 'closeCurrentTab']) {
      store[close]({ fullPath: '/md/nowhere/x' })
    }
    expect(labels()).toEqual(['(start)', 'a', 'b'])
  })

  it('shows the last entry after closing the current tab', async () => {
    const { router, store, labels, current, fullPathOf } = await shellWith([A, B, C])
    await router.push(A)
    store.closeCurrentTab(current())
    await settle()
    expect(labels()).toEqual(['(start)', 'b', 'c'])
    expect(current().fullPath).toBe(fullPathOf(C))
  })

  it('leaves the page alone when the closed tab is not the current one', async () => {
    const { store, labels, current, fullPathOf } = await shellWith([A, B, C])
    store.closeCurrentTab({ fullPath: fullPathOf(A) })
    await settle()
    expect(labels()).toEqual(['(start)', 'b', 'c'])
    expect(current().fullPath).toBe(fullPathOf(C))
  })

  it('does not navigate when the last entry goes', async () => {
    const { store, current, fullPathOf } = await shellWith([A])
    store.closeOtherTabs(current())
    store.closeCurrentTab(current())
    await settle()
    expect(store.tabsList).toEqual([])
    expect(current().fullPath).toBe(fullPathOf(A))
  })

  it('closes everything', async () => {
    const { store } = await shellWith([A, B, C])
    store.closeAllTabs()
    expect(store.tabsList).toEqual([])
    expect(store.getCurrentTab).toBeUndefined()
  })

  it('releases a kept view only when no open tab shows it any more', async () => {
    const { pinia, store, fullPathOf } = await shellWith([A, B, C])
    const keepAlive = useKeepAliveStore(pinia)
    keepAlive.add(['MdView', 'JsonView', 'PdfView'])
    store.closeCurrentTab({ fullPath: fullPathOf(A) })
    expect(keepAlive.list).toEqual(['MdView', 'JsonView', 'PdfView']) // b.md still open
    store.closeRightTabs({ fullPath: fullPathOf(B) })
    expect(keepAlive.list).toEqual(['MdView', 'PdfView'])
    store.closeAllTabs()
    expect(keepAlive.list).toEqual(['PdfView'])
  })
})

describe('shown tabs', () => {
  it('hides saved entries of routes the router does not know and hidden ones', async () => {
    const saved = {
      tabsList: [
        { fullPath: '/old/x', name: 'old', params: { tabName: 'x' }, meta: {} },
        { fullPath: '/redirect/a', name: 'Redirect', params: {}, meta: {} },
        {
          fullPath: '/md/C:%5Ca.md/a',
          path: '/md/C:%5Ca.md/a',
          name: 'md',
          params: { name: 'C:\\a.md', tabName: 'a' },
          meta: {},
        },
      ],
    }
    const { store } = await shellWith([], { storage: { [KEY]: JSON.stringify(saved) } })
    expect(store.tabsList).toHaveLength(3)
    expect(store.getTabsList.map((entry) => entry.name)).toEqual(['md'])
  })
})

describe('unload rule', () => {
  const unload = () => window.dispatchEvent(new Event('beforeunload'))
  const saved = () =>
    JSON.parse(localStorage.getItem(KEY)).tabsList.map((entry) => entry.params.tabName ?? '(start)')

  it('keeps only the current tab when cacheTabs is false', async () => {
    const { router, labels } = await shellWith([A, B, C])
    await router.push(B)
    unload()
    expect(saved()).toEqual(['b']) // written at once, before the page goes
    expect(labels()).toEqual(['b'])
  })

  it('keeps the first entry while a hidden route is shown', async () => {
    const hidden = await shellWith([A, B])
    await hidden.router.push({ name: 'Redirect', params: { path: '/x' } })
    unload()
    expect(saved()).toEqual(['(start)'])
  })

  it('leaves an empty list empty', async () => {
    const noCurrent = await shellWith([A, B])
    noCurrent.store.closeLeftTabs({ fullPath: noCurrent.fullPathOf(B) }) // B current
    noCurrent.store.closeCurrentTab({ fullPath: noCurrent.fullPathOf(B) }) // nothing left: no navigation
    expect(noCurrent.store.tabsList).toEqual([])
    await settle()
    unload()
    expect(JSON.parse(localStorage.getItem(KEY))).toEqual({ tabsList: [] })
  })

  it('keeps the first entry when the shown page has no tab', async () => {
    const { router, store, fullPathOf } = await shellWith([A, B, C])
    await router.push(B)
    store.closeOtherTabs({ fullPath: fullPathOf(C) })
    store.addTabs({ ...router.resolve(A) }) // list [c, a], page b has no tab
    unload()
    expect(saved()).toEqual(['c'])
  })

  it('keeps the stored list equal to what the rule leaves, also without unloading', async () => {
    const { pinia, router, store } = await shellWith([A, B, C])
    await router.push(B)
    await settle()
    expect(saved()).toEqual(['b'])
    expect(store.tabsList).toHaveLength(4) // the page itself still has every tab
    useLayoutSettingStore(pinia).updateLayoutSetting({ cacheTabs: true })
    await settle()
    expect(saved()).toEqual(['(start)', 'a', 'b', 'c'])
    store.closeLeftTabs(router.currentRoute.value)
    await settle()
    expect(saved()).toEqual(['b', 'c'])
  })

  it('keeps the whole list when cacheTabs is true', async () => {
    const { pinia, router } = await shellWith([A, B, C])
    useLayoutSettingStore(pinia).updateLayoutSetting({ cacheTabs: true })
    await router.push(B)
    unload()
    expect(saved()).toEqual(['(start)', 'a', 'b', 'c'])
  })

  it('brings the saved list back at the next start in place of the first recording', async () => {
    const first = await shellWith([A, B, C])
    await first.router.push(B)
    unload()
    first.app.unmount?.()
    first.pinia._e.stop()

    const text = localStorage.getItem(KEY)
    const next = await shellWith([], { storage: { [KEY]: text } })
    expect(next.labels()).toEqual(['b'])
    expect(next.current().fullPath).toBe('/')
    expect(next.store.getCurrentTab).toBeUndefined()
  })

  it('ignores a damaged saved list', async () => {
    for (const text of [
      '{"tabsList": "oops"}',
      '{not json',
      '[1,2]',
      '{"tabsList":[null,{"x":1},{"fullPath":"/"},{"fullPath":"/"}]}',
    ]) {
      const { store } = await shellWith([], { storage: { [KEY]: text } })
      expect(Array.isArray(store.tabsList)).toBe(true)
      expect(store.tabsList.every((entry) => typeof entry.fullPath === 'string')).toBe(true)
      expect(new Set(store.tabsList.map((entry) => entry.fullPath)).size).toBe(store.tabsList.length)
    }
  })
})
