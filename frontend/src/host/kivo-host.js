// The page's only door to the native host. Everything that knows how bound
// calls and host events travel lives here; the rest of the page imports
// `KivoApp` (bound methods) and `EventsOn` (host events) from this module.
//
// Transport: the host's backend gives the page `window.__kivoTransport`, an
// object with `send(text)` (page to host) and a `receive` callback that this
// module sets (host to page). Everything travels as JSON text:
//   page -> host  {"ready": true}, once, when this module has loaded
//                 {"id", "method", "args"}  a call
//   host -> page  {"id", "result"} or {"id", "error": {"code", "message"}}
//                 {"event", "values"}  a host event
// Answers are matched to calls by id, in whatever order they come. A failed
// call rejects with a HostError, whose `code` says what kind of failure it was
// ("not_found", "permission_denied", "no_space", "is_directory", "io", ...,
// or the protocol's "unknown_method", "bad_arguments", "internal", and
// "unavailable" when there is no host to send to).
// Events: deliveries for a name nobody listens to yet are kept and handed to
// its first listener, so nothing sent during start-up is lost. The host holds
// its events until this module has said it is ready.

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

/** A failed host call: `code` names the kind of failure, `message` says it in words. */
export class HostError extends Error {
  constructor(code, message) {
    super(message)
    this.name = 'HostError'
    this.code = code
  }
}

const listeners = new Map()
const pending = new Map()
// Calls waiting for their answer, by id.
const calls = new Map()
let transport = null
let nextId = 1

/**
 * Calls the bound host method `method` with the given arguments.
 * Resolves with the method's result; rejects with a HostError.
 */
export function callHost(method, ...args) {
  if (!transport) return Promise.reject(new HostError('unavailable', 'Kivo host is not available'))
  const id = nextId++
  return new Promise((resolve, reject) => {
    calls.set(id, { resolve, reject })
    try {
      transport.send(JSON.stringify({ id, method, args }))
    } catch (err) {
      calls.delete(id)
      reject(new HostError('unavailable', String(err?.message ?? err)))
    }
  })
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

// The page's hook object: the host's events go through its `dispatch` (which
// tests may wrap), and `call(method, args)` makes a call by name.
const hostObject = {
  dispatch,
  call: (method, args = []) => callHost(method, ...args),
}

function receive(message) {
  let msg = message
  if (typeof msg === 'string') {
    try {
      msg = JSON.parse(msg)
    } catch {
      console.error('Kivo host: a message that is not JSON')
      return
    }
  }
  if (!msg || typeof msg !== 'object') return
  if (typeof msg.event === 'string') {
    hostObject.dispatch(msg.event, Array.isArray(msg.values) ? msg.values : [])
    return
  }
  const call = calls.get(msg.id)
  if (!call) return
  calls.delete(msg.id)
  if (msg.error) {
    call.reject(new HostError(String(msg.error.code ?? 'io'), String(msg.error.message ?? '')))
  } else {
    call.resolve(msg.result === undefined ? null : msg.result)
  }
}

/**
 * Speaks to the host through `t` ({ send(text), receive }): takes its receive
 * callback and says that the page is ready. Done once at load with the
 * transport the backend injected; tests hand in their own.
 */
export function connectHost(t) {
  transport = t
  t.receive = receive
  t.send(JSON.stringify({ ready: true }))
}

if (globalThis.window) {
  window.__kivoHost = hostObject
  if (window.__kivoTransport) connectHost(window.__kivoTransport)
}
