// The page's only door to the native host. Everything that knows how bound
// calls and host events travel lives here; the rest of the page imports
// `KivoApp` (bound methods) and `EventsOn` (host events) from this module.
//
// Calls: the page posts the JSON text {"method", "args"} to the script message
// handler "kivo"; the host answers the promise with the JSON text of the
// result, or rejects it with the error's plain text.
// Events: the host calls window.__kivoHost.dispatch(name, values) once the page
// has said it is ready. Deliveries for a name nobody listens to yet are kept and
// handed to its first listener, so nothing sent during start-up is lost.

// Paths. A file name on the host is any sequence of bytes; here it is text.
// The host sends every path in a reversible text form and reads it back the
// same way: valid UTF-8 stays as it is, and each byte that is not part of
// valid UTF-8 arrives as the private-use character U+10FF00 + the byte
// (U+10FF80 to U+10FFFF). Pass paths back to the host unchanged; use the
// helpers below where the raw bytes or a readable form are needed.
const BYTE_ESCAPE_BASE = 0x10ff00

function escapedByte(codePoint) {
  return codePoint >= BYTE_ESCAPE_BASE + 0x80 && codePoint <= BYTE_ESCAPE_BASE + 0xff
    ? codePoint - BYTE_ESCAPE_BASE
    : -1
}

/**
 * The path as one URI component of its raw bytes: every character except
 * ASCII letters, digits and - _ . ! ~ * ' ( ) percent-encoded as UTF-8, and
 * each escaped byte as that byte ("caf" + U+10FFE9 gives "caf%E9").
 */
export function pathUriComponent(path) {
  let out = ''
  for (const ch of path) {
    const byte = escapedByte(ch.codePointAt(0))
    out +=
      byte >= 0 ? '%' + byte.toString(16).toUpperCase().padStart(2, '0') : encodeURIComponent(ch)
  }
  return out
}

/** The path for showing: each byte that is not UTF-8 as U+FFFD. */
export function pathForDisplay(path) {
  let out = ''
  for (const ch of path) out += escapedByte(ch.codePointAt(0)) >= 0 ? '\ufffd' : ch
  return out
}

const listeners = new Map()
const pending = new Map()

function handler() {
  return globalThis.window?.webkit?.messageHandlers?.kivo
}

/**
 * Calls the bound host method `method` with the given arguments.
 * Resolves with the method's result; rejects with the error text (a string).
 */
export async function callHost(method, ...args) {
  const h = handler()
  if (!h) throw 'Kivo host is not available'
  let reply
  try {
    reply = await h.postMessage(JSON.stringify({ method, args }))
  } catch (err) {
    throw typeof err === 'string' ? err : (err?.message ?? String(err))
  }
  return reply === undefined || reply === null || reply === '' ? null : JSON.parse(reply)
}

/** Bound object: KivoApp.SelectFile(), KivoApp.SaveFile(path, text), ... */
export const KivoApp = new Proxy(
  {},
  { get: (_, name) => (typeof name === 'string' ? (...args) => callHost(name, ...args) : undefined) },
)

/**
 * Subscribes `callback` to the host event `name` for any number of
 * deliveries; each delivery passes the event's values as separate arguments.
 * Returns a function that ends the subscription.
 */
export function EventsOn(name, callback) {
  if (!listeners.has(name)) listeners.set(name, new Set())
  listeners.get(name).add(callback)
  const queued = pending.get(name)
  if (queued) {
    pending.delete(name)
    for (const values of queued) callback(...values)
  }
  return () => listeners.get(name)?.delete(callback)
}

function dispatch(name, values) {
  const set = listeners.get(name)
  if (!set || set.size === 0) {
    if (!pending.has(name)) pending.set(name, [])
    pending.get(name).push(values)
    return
  }
  for (const cb of [...set]) {
    try {
      cb(...values)
    } catch (err) {
      console.error(err)
    }
  }
}

if (globalThis.window) {
  window.__kivoHost = { dispatch }
  handler()?.postMessage(JSON.stringify({ ready: true }))
}
