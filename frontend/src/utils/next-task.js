/**
 * Runs `fn` in a later task without the 4 ms a timer chain of more than a
 * few timeouts waits in browsers (a message to itself is not clamped). Page
 * thread.
 */
export function nextTask(fn) {
  if (typeof MessageChannel === 'undefined') return setTimeout(fn, 0)
  const channel = new MessageChannel()
  channel.port1.onmessage = () => {
    channel.port1.close()
    fn()
  }
  channel.port2.postMessage(null)
}
