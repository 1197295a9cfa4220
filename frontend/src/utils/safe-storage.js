// Local storage that never throws: reading answers null and writing does
// nothing when the web view refuses access (private mode, quota, no window).

function backing() {
  try {
    return globalThis.localStorage ?? null
  } catch {
    return null
  }
}

export const safeLocalStorage = {
  getItem(key) {
    try {
      return backing()?.getItem(key) ?? null
    } catch {
      return null
    }
  },
  setItem(key, value) {
    try {
      backing()?.setItem(key, value)
    } catch {
      // storage full or denied: the value is simply not kept
    }
  },
  removeItem(key) {
    try {
      backing()?.removeItem(key)
    } catch {
      // nothing to undo
    }
  },
}
