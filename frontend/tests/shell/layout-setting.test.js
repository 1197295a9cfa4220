import { beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { theme } from 'ant-design-vue'
import { useLayoutSettingStore } from '@/store/modules/layout-setting.js'
import { installedStore, settle } from './shell-setup.js'

const KEY = '__persisted__layout-setting'
const root = () => document.documentElement.classList

async function createSettings(saved) {
  localStorage.clear()
  if (saved) localStorage.setItem(KEY, JSON.stringify(saved))
  const store = useLayoutSettingStore(installedStore())
  await nextTick()
  return store
}

beforeEach(() => root().add('dark')) // a leftover class the effect must clear

describe('layout settings and theme', () => {
  it('starts with the defaults: no "dark" class, default algorithm, cacheTabs off', async () => {
    const store = await createSettings()
    expect(root().contains('dark')).toBe(false)
    expect(store.themeConfig.algorithm).toBe(theme.defaultAlgorithm)
    expect(store.themeConfig.token).toEqual({ colorPrimary: '#1677FF' })
    expect(store.layoutSetting.cacheTabs).toBe(false)
    expect(store.getNavTheme).toBe('dark')
  })

  it('applies a saved "realDark" and keeps the rest of the record', async () => {
    const store = await createSettings({
      layoutSetting: { navTheme: 'realDark', menu: {} },
      themeConfig: { token: { colorPrimary: '#00aa00' } },
    })
    expect(root().contains('dark')).toBe(true)
    expect(store.themeConfig.algorithm).toBe(theme.darkAlgorithm)
    expect(store.themeConfig.token.colorPrimary).toBe('#1677FF') // the record's colour wins
    expect(store.layoutSetting.menu).toEqual({ locale: true })
    expect(store.layoutSetting.layout).toBe('sidemenu')
  })

  it('follows changes of navTheme and colorPrimary', async () => {
    const store = await createSettings()
    store.updateLayoutSetting({ navTheme: 'realDark', colorPrimary: '#ff0000' })
    await nextTick()
    expect(root().contains('dark')).toBe(true)
    expect(store.themeConfig.token.colorPrimary).toBe('#ff0000')
    store.updateLayoutSetting({ navTheme: 'light' })
    await nextTick()
    expect(root().contains('dark')).toBe(false)
    expect(store.themeConfig.algorithm).toBe(theme.defaultAlgorithm)
    store.toggleTheme('sepia')
    expect(store.themeConfig.algorithm).toBeUndefined()
  })

  it('saves the whole record and only the token of themeConfig', async () => {
    const store = await createSettings()
    store.updateLayoutSetting({ cacheTabs: true })
    await settle()
    const saved = JSON.parse(localStorage.getItem(KEY))
    expect(Object.keys(saved)).toEqual(['layoutSetting', 'themeConfig'])
    expect(saved.themeConfig).toEqual({ token: { colorPrimary: '#1677FF' } })
    expect(Object.keys(saved.layoutSetting)).toEqual([
      'navTheme',
      'colorPrimary',
      'layout',
      'contentWidth',
      'fixedHeader',
      'fixSiderbar',
      'colorWeak',
      'menu',
      'title',
      'pwa',
      'iconfontUrl',
      'cacheTabs',
    ])
    expect(saved.layoutSetting.cacheTabs).toBe(true)
  })
})
