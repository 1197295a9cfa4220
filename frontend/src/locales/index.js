// Message set-up: loads the catalogue of the active locale (and only that
// one), marks the document with the locale and creates the i18n instance.
import { createI18n } from 'vue-i18n'
import { DEFAULT_LOCALE, useLocaleStore } from '@/store/modules/locale.js'

export const catalogues = {
  en: () => import('./lang/en.js'),
  zh_CN: () => import('./lang/zh_CN.js'),
}

/**
 * Returns the i18n instance for the locale kept in the locale store of
 * `pinia`. A locale without a catalogue counts as "zh_CN". Rejects when the
 * catalogue's script cannot be loaded.
 */
export async function setupI18n(pinia) {
  const wanted = useLocaleStore(pinia).getLocale
  const locale = Object.hasOwn(catalogues, wanted) ? wanted : DEFAULT_LOCALE
  const catalogue = await catalogues[locale]()
  const message = catalogue.message ?? catalogue.default?.message ?? {}
  document.documentElement.setAttribute('lang', locale)
  return createI18n({
    legacy: false,
    locale,
    fallbackLocale: DEFAULT_LOCALE,
    messages: { [locale]: message },
    globalInjection: true,
    silentTranslationWarn: true,
    missingWarn: false,
    silentFallbackWarn: true,
    fallbackWarn: false,
  })
}
