// `requestIdleCallback` for a web view that has none (WebKitGTK's is off).
//
// Without it CodeMirror's background parser works in slices of up to 100 ms
// from a timer, which in a large document holds the page for that long after
// every keystroke; with it, the parser stops after 25 ms or when the idle
// period given ends. The stand-in runs the callback from a timer and gives it
// IDLE_SLICE ms. `installIdleCallback()` must run before CodeMirror's
// modules are evaluated (they look for the function once); it does nothing
// where the web view has its own. Page thread only.

/** Milliseconds an idle callback is told it may take. */
export const IDLE_SLICE = 10

/**
 * Calls `callback(deadline)` from a timer; `deadline.timeRemaining()` counts
 * down from IDLE_SLICE ms. Returns an id for `cancelIdle`.
 */
export function requestIdle(callback) {
  return setTimeout(() => {
    const end = performance.now() + IDLE_SLICE
    callback({ didTimeout: false, timeRemaining: () => Math.max(0, end - performance.now()) })
  }, 0)
}

/** Cancels a callback asked for with `requestIdle`. */
export function cancelIdle(id) {
  clearTimeout(id)
}

/** Installs `requestIdle` as `requestIdleCallback` where there is none. Idempotent. */
export function installIdleCallback(target = globalThis) {
  if (typeof target.requestIdleCallback === 'function') return
  target.requestIdleCallback = requestIdle
  target.cancelIdleCallback = cancelIdle
}
