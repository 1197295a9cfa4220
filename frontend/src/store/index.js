// The page's one store container. Every store lives in `store`; stores that
// declare `persist` are kept in local storage under "__persisted__" + id.
import { createPinia } from 'pinia'
import { createPersistedState } from 'pinia-plugin-persistedstate'
import { safeLocalStorage } from '@/utils/safe-storage.js'

export const PERSIST_PREFIX = '__persisted__'

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && Object.getPrototypeOf(value) === Object.prototype
}

// A saved value is the JSON text of an object. Anything else (broken text, a
// bare number, a list) throws here and the plug-in ignores it without a word,
// so a damaged entry can never replace a store's whole state.
function parseSaved(text) {
  const value = JSON.parse(text)
  if (!isPlainObject(value)) throw new TypeError('saved state is not an object')
  return value
}

/**
 * Creates a Pinia instance with the persistence plug-in. Saved state is merged
 * over a store's own set-up by `$patch`: plain objects member by member, every
 * other value (lists included) replaced. Read and write failures are silent.
 */
export function createStoreContainer() {
  const pinia = createPinia()
  pinia.use(
    createPersistedState({
      key: (id) => PERSIST_PREFIX + id,
      storage: safeLocalStorage,
      serializer: { serialize: (state) => JSON.stringify(state), deserialize: parseSaved },
    }),
  )
  return pinia
}

export const store = createStoreContainer()
