import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp, defineComponent, h } from 'vue'
import { createMemoryHistory } from 'vue-router'
import { createOpenQueue, fileLocation, openFileDialog, openPath } from '@/utils/open-file.js'
import { createAppRouter } from '@/router/index.js'
import { routes } from '@/router/routes.js'
import { useTabsViewStore } from '@/store/modules/tabs-view.js'
import { installedStore, makeShell, settle } from './shell-setup.js'

afterEach(() => vi.restoreAllMocks())

// path chosen in the dialog → route name and tabName, or the logged failure
const cases = [
  { path: 'C:\\docs\\notes.final.md', route: 'md', tabName: 'notes.final' },
  { path: 'D:/data/b.json', route: 'json', tabName: 'b' },
  { path: '/home/ana/报告 第1版.docx', route: 'docx', tabName: '报告 第1版' },
  { path: 'C:\\Users\\a\\Q1 sales.xlsx', route: 'xlsx', tabName: 'Q1 sales' },
  { path: 'C:\\mixed/dir\\inner.pdf', route: 'pdf', tabName: 'dir\\inner' }, // last "/" wins over backslashes
  { path: 'plain.md', route: 'md', tabName: 'plain' },
  { path: 'C:\\docs\\readme', ignored: true }, // no "." at all
  { path: '', ignored: true }, // dialog cancelled
  { path: 'C:\\app.old\\readme', logged: true }, // extension "old\readme"
  { path: 'C:\\docs\\Report.PDF', logged: true },
  { path: 'C:\\docs\\notes.MD', logged: true },
  { path: 'C:\\docs\\notes.txt', logged: true },
  { path: 'C:\\docs\\.md', logged: true }, // empty stem
  { path: 'C:\\docs\\start.index', logged: true }, // not a document route
  { path: 'C:\\docs\\again.Redirect', logged: true },
]

describe('open-file flow', () => {
  it.each(cases)('$path', async ({ path, route, tabName, ignored, logged }) => {
    const { router } = await makeShell()
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    await openFileDialog(router, async () => path)
    await settle()
    const current = router.currentRoute.value
    if (route) {
      expect(current.name).toBe(route)
      expect(current.params).toEqual({ name: path, tabName })
      expect(error).not.toHaveBeenCalled()
    } else {
      expect(current.fullPath).toBe('/')
      if (ignored) expect(error).not.toHaveBeenCalled()
      if (logged) {
        expect(error).toHaveBeenCalledTimes(1)
        expect(error.mock.calls[0][0]).toBe('打开文件失败:')
        expect(error.mock.calls[0][1]).toBeInstanceOf(Error)
      }
    }
  })

  it('logs a failing dialog with its error text and stays on the page', async () => {
    const { router } = await makeShell()
    await router.push({ name: 'md', params: { name: '/a/x.md', tabName: 'x' } })
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    await openFileDialog(router, () => Promise.reject('选择文件失败: no display'))
    expect(error).toHaveBeenCalledWith('打开文件失败:', '选择文件失败: no display')
    expect(router.currentRoute.value.params.tabName).toBe('x')
  })

  it('encodes the path as one segment and reads it back exactly', async () => {
    const { router } = await makeShell()
    const path = 'C:\\dir #1\\why?\\100% done,ok.md'
    openPath(router, path)
    await settle()
    const current = router.currentRoute.value
    expect(current.fullPath).toBe('/md/C:%5Cdir%20%231%5Cwhy%3F%5C100%25%20done,ok.md/100%25%20done,ok')
    expect(current.params).toEqual({ name: path, tabName: '100% done,ok' })
    // the same file always gives the same full path
    expect(router.resolve(fileLocation(path)).fullPath).toBe(current.fullPath)
    expect(router.resolve(fileLocation('/srv/a/b.md')).fullPath).toBe('/md/%2Fsrv%2Fa%2Fb.md/b')
  })

  it('opens paths the host hands over by their own extension', async () => {
    const { router } = await makeShell()
    openPath(router, '/tmp/data.json') // PluginOpenFile says "md" for every file
    await settle()
    expect(router.currentRoute.value.name).toBe('json')
  })
})

describe('paths handed over together', () => {
  // Views that take a while to load, as the real chunks do.
  async function slowShell() {
    localStorage.clear()
    const view = defineComponent({ name: 'SlowView', render: () => h('div') })
    const slow = () => new Promise((resolve) => setTimeout(() => resolve(view), 30))
    const router = createAppRouter({
      history: createMemoryHistory(),
      routeTable: routes.map((record) => ({ ...record, component: slow })),
    })
    const pinia = installedStore()
    createApp({ render: () => null })
      .use(router)
      .use(pinia)
    await router.push('/')
    const store = useTabsViewStore(pinia)
    return { router, labels: () => store.tabsList.map((entry) => entry.params.tabName).filter(Boolean) }
  }
  const paths = ['/d/a.md', '/d/b.json', '/d/c.md']

  it('each get a tab when opened in turn', async () => {
    const { router, labels } = await slowShell()
    const open = createOpenQueue(router)
    const done = paths.map((path) => open(path))
    await Promise.all(done)
    expect(labels()).toEqual(['a', 'b', 'c'])
    expect(router.currentRoute.value.params.tabName).toBe('c')
  })

  it('would cancel each other when opened at once', async () => {
    const { router, labels } = await slowShell()
    await Promise.all(paths.map((path) => openPath(router, path)))
    expect(labels()).toEqual(['c'])
  })
})
