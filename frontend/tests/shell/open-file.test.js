import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp, defineComponent, h } from 'vue'
import { createMemoryHistory } from 'vue-router'
import { message } from 'ant-design-vue'
import { createOpenQueue, fileLocation, openFileDialog, openPath, refuseOpen } from '@/utils/open-file.js'
import { createAppRouter } from '@/router/index.js'
import { routes } from '@/router/routes.js'
import { useTabsViewStore } from '@/store/modules/tabs-view.js'
import { installedStore, makeShell, settle } from './shell-setup.js'

afterEach(() => vi.restoreAllMocks())

// path chosen in the dialog → route name and tabName, or the refusal shown
const cases = [
  { path: 'C:\\docs\\notes.final.md', route: 'md', tabName: 'notes.final' },
  { path: 'D:/data/b.json', route: 'json', tabName: 'b' },
  { path: '/home/ana/报告 第1版.docx', route: 'docx', tabName: '报告 第1版' },
  { path: 'C:\\Users\\a\\Q1 sales.xlsx', route: 'xlsx', tabName: 'Q1 sales' },
  { path: 'C:\\mixed/dir\\inner.pdf', route: 'pdf', tabName: 'inner' },
  { path: 'plain.md', route: 'md', tabName: 'plain' },
  { path: 'C:\\docs\\Report.PDF', route: 'pdf', tabName: 'Report' }, // any case
  { path: '/docs/notes.MD', route: 'md', tabName: 'notes' },
  { path: '/docs/guide.markdown', route: 'md', tabName: 'guide' },
  { path: '/docs/.md', route: 'md', tabName: '.md' }, // a name that is all extension
  { path: '', ignored: true }, // dialog cancelled
  { path: 'C:\\docs\\readme', refused: '无法打开“readme”：不支持这种文件' },
  { path: 'C:\\app.old\\readme', refused: '无法打开“readme”：不支持这种文件' },
  { path: '/docs/notes.txt', refused: '无法打开“notes.txt”：不支持这种文件' },
  { path: 'C:\\docs\\start.index', refused: '无法打开“start.index”：不支持这种文件' },
  { path: 'C:\\docs\\again.Redirect', refused: '无法打开“again.Redirect”：不支持这种文件' },
]

describe('open-file flow', () => {
  it.each(cases)('$path', async ({ path, route, tabName, ignored, refused }) => {
    const { router } = await makeShell()
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const shown = vi.spyOn(message, 'error').mockImplementation(() => {})
    const recorded = []
    await openFileDialog(router, async () => path, (p) => recorded.push(p))
    await settle()
    const current = router.currentRoute.value
    if (route) {
      expect(current.name).toBe(route)
      expect(current.params).toEqual({ name: path, tabName })
      expect(error).not.toHaveBeenCalled()
      expect(recorded).toEqual([path])
    } else {
      expect(current.fullPath).toBe('/')
      expect(recorded).toEqual([])
      if (ignored) {
        expect(error).not.toHaveBeenCalled()
        expect(shown).not.toHaveBeenCalled()
      }
      if (refused) {
        expect(shown).toHaveBeenCalledWith(refused)
        expect(error).toHaveBeenCalledTimes(1)
        expect(error.mock.calls[0][0]).toBe('打开文件失败:')
      }
    }
  })

  it.each([
    ['not_found', '/gone/a.md', '无法打开“/gone/a.md”：文件不存在'],
    ['is_directory', '/srv/x.md', '无法打开“/srv/x.md”：这是一个文件夹'],
    ['unsupported', '/srv/a.txt', '无法打开“a.txt”：不支持这种文件'],
  ])('shows the host refusal %s by name', (reason, path, text) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const shown = vi.spyOn(message, 'error').mockImplementation(() => {})
    refuseOpen(path, reason)
    expect(shown).toHaveBeenCalledWith(text)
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
    openPath(router, path, () => {})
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
    openPath(router, '/tmp/data.json', () => {}) // PluginOpenFile says "md" for every file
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
    const open = createOpenQueue(router, () => {})
    const done = paths.map((path) => open(path))
    await Promise.all(done)
    expect(labels()).toEqual(['a', 'b', 'c'])
    expect(router.currentRoute.value.params.tabName).toBe('c')
  })

  it('would cancel each other when opened at once', async () => {
    const { router, labels } = await slowShell()
    await Promise.all(paths.map((path) => openPath(router, path, () => {})))
    expect(labels()).toEqual(['c'])
  })
})
