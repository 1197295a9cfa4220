import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp, h } from 'vue'
import { createStoreContainer } from '@/store/index.js'
import { useLocaleStore } from '@/store/modules/locale.js'
import { setupI18n } from '@/locales/index.js'

afterEach(() => vi.restoreAllMocks())

// Starts the message set-up on a fresh store container with `record` as the
// "LOCALE__" entry (undefined: none) and renders the six tab-menu texts.
async function start(record) {
  localStorage.clear()
  if (record !== undefined) localStorage.setItem('LOCALE__', record)
  const pinia = createStoreContainer()
  const i18n = await setupI18n(pinia)
  const keys = ['reload', 'close', 'closeLeft', 'closeRight', 'closeOther', 'closeAll']
  const el = document.createElement('div')
  const app = createApp({
    render: () => keys.map((k) => h('p', app.config.globalProperties.$t(`layout.multipleTab.${k}`))),
  })
  app.use(pinia).use(i18n).mount(el)
  const texts = [...el.querySelectorAll('p')].map((p) => p.textContent)
  app.unmount()
  return { pinia, i18n, texts, lang: document.documentElement.getAttribute('lang') }
}

const ZH = ['重新加载', '关闭标签页', '关闭左侧标签页', '关闭右侧标签页', '关闭其它标签页', '关闭全部标签页']
const EN = ['Refresh current', 'Close current', 'Close Left', 'Close Right', 'Close Other', 'Close All']
const hour = 3600 * 1000

describe('locale record', () => {
  it.each([
    ['none', undefined, 'zh_CN', ZH],
    ['"en" without expiry', JSON.stringify({ value: 'en', expire: null }), 'en', EN],
    ['"en" not yet expired', JSON.stringify({ value: 'en', expire: Date.now() + hour }), 'en', EN],
    ['a locale without catalogue', JSON.stringify({ value: 'fr', expire: null }), 'zh_CN', ZH],
  ])('%s', async (_, record, locale, texts) => {
    const log = vi.spyOn(console, 'log')
    const started = await start(record)
    expect(started.lang).toBe(locale)
    expect(started.i18n.global.locale.value).toBe(locale)
    expect(started.texts).toEqual(texts)
    // only the active catalogue is loaded
    expect(Object.keys(started.i18n.global.messages.value)).toEqual([locale])
    expect(log).not.toHaveBeenCalled()
  })

  it('removes an expired record and uses "zh_CN"', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {})
    const started = await start(JSON.stringify({ value: 'en', expire: Date.now() - 1000 }))
    expect(started.lang).toBe('zh_CN')
    expect(started.texts).toEqual(ZH)
    expect(localStorage.getItem('LOCALE__')).toBeNull()
    expect(log).toHaveBeenCalledWith('remove:', 'LOCALE__')
  })

  it('logs an unreadable record and uses "zh_CN"', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const started = await start('{"value": "en"')
    expect(started.lang).toBe('zh_CN')
    expect(started.texts).toEqual(ZH)
    expect(error).toHaveBeenCalledTimes(1)
    expect(error.mock.calls[0][0]).toBeInstanceOf(SyntaxError)
  })

  it('shows a key it lacks as the key, without warnings', async () => {
    const warn = vi.spyOn(console, 'warn')
    const { i18n } = await start(JSON.stringify({ value: 'en', expire: null }))
    expect(i18n.global.t('layout.header.missing')).toBe('layout.header.missing')
    expect(warn).not.toHaveBeenCalled()
  })

  it('setLocale writes a record without expiry that the next start reads', async () => {
    const { pinia } = await start(undefined)
    useLocaleStore(pinia).setLocale('en')
    expect(JSON.parse(localStorage.getItem('LOCALE__'))).toEqual({ value: 'en', expire: null })
    const pinia2 = createStoreContainer()
    expect(useLocaleStore(pinia2).getLocale).toBe('en')
  })
})
