// Timing marks for the Markdown editor's page-thread work, collected only
// while `window.__kivoMdTrace` is true (set by a benchmark or from the web
// inspector). The web view has no long-task observer, so the costs of one
// keystroke are measured where they are spent. Page thread only.

/** True while marks are collected. */
export function tracing() {
  return globalThis.__kivoMdTrace === true
}

/**
 * Notes that `name` took `ms` milliseconds, ending now (`at`, from
 * performance.now()), in `window.__kivoMdTraceLog`. Does nothing while not
 * tracing.
 */
export function traceMark(name, ms) {
  if (!tracing()) return
  const log = (globalThis.__kivoMdTraceLog ??= [])
  log.push({ name, ms, at: performance.now() })
}

/** Runs `fn()` and notes its time as `name` while tracing; returns its value. */
export function traced(name, fn) {
  if (!tracing()) return fn()
  const t0 = performance.now()
  try {
    return fn()
  } finally {
    traceMark(name, performance.now() - t0)
  }
}

let keyAt = 0

/** Notes a key press in the source (while tracing). */
export function noteKey() {
  if (tracing()) keyAt = performance.now()
}

/** Milliseconds since the key noted last, or 0 when none is noted. */
export function sinceKey() {
  const ms = keyAt ? performance.now() - keyAt : 0
  keyAt = 0
  return ms
}

// Where a callback was handed over: the caller of the function that took it
// (the bundle's file:line:column in a built page).
function origin() {
  // 0: here, 1: timed(), 2: the patched setTimeout & co., 3: its caller.
  const frame = (new Error().stack ?? '').split('\n')[3] ?? '?'
  return frame.trim().slice(-70)
}

let tasksTraced = false

/**
 * While tracing: every timer, animation frame and event listener callback
 * (added from now on) that takes `over` ms or more is noted as
 * `task:<kind> <origin>` (the web view has no long-task observer). Called
 * once, before the editor is created; does nothing when not tracing. Page
 * thread only.
 */
export function traceTasks(over = 16) {
  if (!tracing() || tasksTraced) return
  tasksTraced = true
  const timed = (kind, fn) => {
    if (typeof fn !== 'function') return fn
    const where = `task:${kind} ${fn.name || '?'} ${origin()}`
    return function traceTask(...args) {
      const t0 = performance.now()
      try {
        return fn.apply(this, args)
      } finally {
        const ms = performance.now() - t0
        if (ms >= over) traceMark(where, ms)
      }
    }
  }
  const { setTimeout: ownTimeout, requestAnimationFrame: ownFrame } = window
  window.setTimeout = (fn, ...rest) => ownTimeout(timed('timeout', fn), ...rest)
  window.requestAnimationFrame = (fn) => ownFrame(timed('frame', fn))
  const ownAdd = EventTarget.prototype.addEventListener
  const ownRemove = EventTarget.prototype.removeEventListener
  const wrapped = new WeakMap()
  EventTarget.prototype.addEventListener = function addEventListener(type, fn, ...rest) {
    if (typeof fn !== 'function') return ownAdd.call(this, type, fn, ...rest)
    let w = wrapped.get(fn)
    if (!w) wrapped.set(fn, (w = timed(`event:${type}`, fn)))
    return ownAdd.call(this, type, w, ...rest)
  }
  EventTarget.prototype.removeEventListener = function removeEventListener(type, fn, ...rest) {
    return ownRemove.call(this, type, wrapped.get(fn) ?? fn, ...rest)
  }
}
