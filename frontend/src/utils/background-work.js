// Work the page starts ahead of need (the PDF views' shared worker, say) waits
// while a large document is read and decoded: that read holds the page's
// thread and a core for seconds, and a script loading beside it slows it
// down. A read holds background work until it ends; work planned meanwhile
// runs once the last hold has ended. Page thread only.

let holds = 0
let waiting = []

/**
 * Holds background work until the returned function is called (later calls of
 * it do nothing). Holds nest: work waits until every hold has ended.
 */
export function holdBackgroundWork() {
  holds++
  let ended = false
  return function endHold() {
    if (ended) return
    ended = true
    holds--
    if (holds > 0) return
    const run = waiting
    waiting = []
    for (const fn of run) fn()
  }
}

/** Whether some hold is in force. */
export function backgroundWorkHeld() {
  return holds > 0
}

/** Runs `fn` now when nothing holds background work, else when the last hold ends. */
export function whenBackgroundWorkFree(fn) {
  if (holds === 0) fn()
  else waiting.push(fn)
}
