// Layout settings and theme. The record is kept whole in local storage; of
// `themeConfig` only `token` reaches the JSON text (the algorithm is a
// function), so a restored state keeps the algorithm chosen at creation.
import { computed, nextTick, reactive, watch } from 'vue'
import { defineStore } from 'pinia'
import { theme } from 'ant-design-vue'

export const DEFAULT_LAYOUT_SETTING = Object.freeze({
  navTheme: 'dark',
  colorPrimary: '#1677FF',
  layout: 'sidemenu',
  contentWidth: 'Fluid',
  fixedHeader: false,
  fixSiderbar: false,
  colorWeak: false,
  menu: Object.freeze({ locale: true }),
  title: 'Kivo',
  pwa: false,
  iconfontUrl: '',
  cacheTabs: false,
})

/** Theme name → design-system algorithm; other names give undefined. */
export const themeAlgorithm = (name) =>
  ({ light: theme.defaultAlgorithm, dark: theme.defaultAlgorithm, realDark: theme.darkAlgorithm })[name]

export const useLayoutSettingStore = defineStore(
  'layout-setting',
  () => {
    const layoutSetting = reactive({
      ...DEFAULT_LAYOUT_SETTING,
      menu: { ...DEFAULT_LAYOUT_SETTING.menu },
    })
    const themeConfig = reactive({
      algorithm: themeAlgorithm(layoutSetting.navTheme) ?? theme.defaultAlgorithm,
      token: { colorPrimary: layoutSetting.colorPrimary },
    })

    const getNavTheme = computed(() => layoutSetting.navTheme)

    /** Applies a theme name: class "dark" on the root element for "realDark", and its algorithm. */
    function toggleTheme(name) {
      document.documentElement.classList.toggle('dark', name === 'realDark')
      themeConfig.algorithm = themeAlgorithm(name)
    }

    function setColorPrimary(colour) {
      themeConfig.token.colorPrimary = colour
    }

    /** Copies the given members into the record, one level deep. */
    function updateLayoutSetting(fields = {}) {
      Object.assign(layoutSetting, fields)
    }

    function applyTheme() {
      if (layoutSetting.navTheme) toggleTheme(layoutSetting.navTheme)
      if (layoutSetting.colorPrimary) setColorPrimary(layoutSetting.colorPrimary)
    }
    // Once after creation (a restored state is merged in by then), then on
    // every change of the two fields the theme depends on.
    nextTick(applyTheme)
    watch(() => [layoutSetting.navTheme, layoutSetting.colorPrimary], applyTheme)

    return { layoutSetting, themeConfig, getNavTheme, toggleTheme, setColorPrimary, updateLayoutSetting }
  },
  { persist: true },
)
