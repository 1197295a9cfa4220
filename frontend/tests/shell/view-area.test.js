import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount, flushPromises } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import Antd from 'ant-design-vue'
import TabsView from '@/components/tabs-view.vue'
import { createAppRouter } from '@/router/index.js'
import { routes } from '@/router/routes.js'
import { setupI18n } from '@/locales/index.js'
import { useKeepAliveStore } from '@/store/modules/keep-alive.js'
import { useTabsViewStore } from '@/store/modules/tabs-view.js'
import { installedStore } from './shell-setup.js'

const tick = (ms = 30) => new Promise((resolve) => setTimeout(resolve, ms))
async function until(check, ms = 2000) {
  for (const end = Date.now() + ms; Date.now() < end; await tick(10)) if (check()) return true
  return check()
}
let built = 0

// A view that keeps itself alive and whose set-up is asynchronous, like the
// Markdown view; each instance shows its own serial number.
const KeptView = defineComponent({
  name: 'MdView',
  async setup() {
    useKeepAliveStore().add('MdView')
    const serial = ++built
    await tick(20)
    return () => h('div', { class: 'kept' }, `kept ${serial}`)
  },
})
const PlainView = defineComponent({
  name: 'JsonView',
  setup: () => () => h('div', { class: 'plain' }, `plain ${++built}`),
})
const StartView = defineComponent({ name: 'IndexView', render: () => h('div', { class: 'start' }, 'start') })

async function mountStrip() {
  localStorage.clear()
  const views = { index: StartView, md: KeptView, json: PlainView }
  const router = createAppRouter({
    history: createMemoryHistory(),
    routeTable: routes.map((record) => ({ ...record, component: views[record.name] ?? record.component })),
  })
  const pinia = installedStore()
  await router.push('/')
  const i18n = await setupI18n(pinia)
  const errors = []
  const wrapper = mount(TabsView, {
    attachTo: document.body,
    global: { plugins: [router, pinia, i18n, Antd], config: { errorHandler: (err) => errors.push(err) } },
  })
  const open = async (kind, name) => {
    await router.push({ name: kind, params: { name: `/d/${name}.${kind}`, tabName: name } })
    await tick(60)
    await flushPromises()
  }
  const content = () => wrapper.find('.tabs-view-content').text()
  return { wrapper, router, pinia, open, content, errors, store: useTabsViewStore(pinia) }
}

afterEach(() => {
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

describe('view area', () => {
  it('shows the loading text while an asynchronous view is set up', async () => {
    const { router, wrapper } = await mountStrip()
    await router.push({ name: 'md', params: { name: '/d/a.md', tabName: 'a' } })
    await flushPromises()
    expect(wrapper.find('.tabs-view-content').text()).toBe('正在加载...')
    await tick(60)
    expect(wrapper.find('.tabs-view-content').text()).toMatch(/^kept \d+$/)
  })

  it('leaves pages whose views are still loading', async () => {
    const { router, content, errors } = await mountStrip()
    const go = (kind, name) =>
      router.push({ name: kind, params: { name: `/d/${name}.${kind}`, tabName: name } })
    await go('json', 'd')
    await tick()
    await go('md', 'a')
    await tick(5)
    await go('md', 'c')
    await tick(5)
    await go('json', 'd')
    expect(await until(() => /^plain \d+$/.test(content()))).toBe(true)
    expect(errors).toEqual([])
  })

  it('keeps one view per tab, drops it on close and rebuilds the others anew', async () => {
    const { open, content, errors, store, router } = await mountStrip()
    await open('md', 'a')
    const a = content()
    await open('md', 'b')
    const b = content()
    expect(b).not.toBe(a)
    await open('json', 'c')
    const c = content()
    await open('md', 'a')
    expect(content()).toBe(a) // kept alive
    await open('md', 'b')
    expect(content()).toBe(b)
    await open('json', 'c')
    expect(content()).not.toBe(c) // not in the keep-alive list: built anew

    // Closing a's tab drops its view only; b stays kept.
    store.closeCurrentTab({
      fullPath: router.resolve({ name: 'md', params: { name: '/d/a.md', tabName: 'a' } }).fullPath,
    })
    await open('md', 'b')
    expect(content()).toBe(b)
    await open('md', 'a')
    expect(content()).not.toBe(a)
    expect(errors).toEqual([])
  })

  it('reload through the menu builds the current view anew', async () => {
    const { open, content, wrapper, errors } = await mountStrip()
    await open('md', 'a')
    const before = content()
    const operator = wrapper.findAllComponents({ name: 'TabOperator' }).find((c) => c.props('isExtra'))
    await operator.find('.ant-dropdown-link').trigger('click')
    await tick(60)
    const item = [...document.querySelectorAll('.ant-dropdown-menu-item')].find((el) =>
      el.textContent.includes('重新加载'),
    )
    item.click()
    expect(await until(() => /^kept \d+$/.test(content()) && content() !== before)).toBe(true)
    expect(content()).not.toBe(before)
    expect(errors).toEqual([])
  })

  it('labels two open files of the same name by their folders, and only while both are open', async () => {
    const { router, wrapper, store } = await mountStrip()
    const go = (folder) =>
      router.push({ name: 'json', params: { name: `/d/${folder}/data.json`, tabName: 'data' } })
    const shown = () => wrapper.findAll('.ant-tabs-tab').map((t) => t.text().trim())
    await go('a')
    await go('b')
    await flushPromises()
    expect(shown().slice(-2)).toEqual(['data — a/', 'data — b/'])
    // The route and the stored entries keep the full path and the file's stem.
    expect(router.currentRoute.value.params.name).toBe('/d/b/data.json')
    const stored = store.tabsList.filter((t) => t.name === 'json')
    expect(stored.map((t) => [t.params.name, t.params.tabName])).toEqual([
      ['/d/a/data.json', 'data'],
      ['/d/b/data.json', 'data'],
    ])
    store.closeCurrentTab({ fullPath: stored[0].fullPath })
    await flushPromises()
    expect(shown().slice(-1)).toEqual(['data'])
  })
})
