// Active locale of the page, read once from the "LOCALE__" record. A change
// takes effect at the next start, when the message set-up reads it again.
import { defineStore } from 'pinia'
import { getRecord, setRecord } from '@/utils/storage.js'

export const LOCALE_KEY = 'LOCALE__'
export const DEFAULT_LOCALE = 'zh_CN'

export const useLocaleStore = defineStore('locale', {
  state: () => ({ locale: getRecord(LOCALE_KEY, DEFAULT_LOCALE) }),
  getters: {
    getLocale: (state) => state.locale || DEFAULT_LOCALE,
  },
  actions: {
    /** Sets the locale and writes the record without expiry. */
    setLocale(locale) {
      this.locale = locale
      setRecord(LOCALE_KEY, locale, null)
    },
  },
})
