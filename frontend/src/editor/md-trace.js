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
