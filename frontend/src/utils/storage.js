// Local-storage records of the form {"value": ..., "expire": ms-or-null}.
// Record keys are written in upper case ("LOCALE__"); an expired record is
// removed the first time it is read.
import { safeLocalStorage } from './safe-storage.js'

export function recordKey(name) {
  return String(name).toUpperCase()
}

/**
 * Writes `value` under the record key of `name`. `expireMs` is a duration in
 * milliseconds from now, or null for a record that never expires.
 */
export function setRecord(name, value, expireMs = null, storage = safeLocalStorage) {
  const expire = expireMs == null ? null : Date.now() + expireMs
  storage.setItem(recordKey(name), JSON.stringify({ value, expire }))
}

/**
 * Reads the record of `name`. Returns its value while it has not expired;
 * returns `fallback` when there is no record, when it has expired (it is then
 * removed and "remove:" with the key goes to the console) or when its text
 * cannot be parsed (the error goes to the console).
 */
export function getRecord(name, fallback = null, storage = safeLocalStorage) {
  const key = recordKey(name)
  const text = storage.getItem(key)
  if (text == null) return fallback
  try {
    const { value, expire } = JSON.parse(text)
    if (typeof expire === 'number' && expire < Date.now()) {
      storage.removeItem(key)
      console.log('remove:', key)
      return fallback
    }
    return value ?? fallback
  } catch (err) {
    console.error(err)
    return fallback
  }
}

export function removeRecord(name, storage = safeLocalStorage) {
  storage.removeItem(recordKey(name))
}
