// Re-rendering views of files another program changes: the host watches the
// file while the view exists and reports each change as fileChanged(path).
import { onUnmounted } from 'vue'
import { EventsOn, KivoApp } from '@/host/kivo-host.js'

/** Wait (ms) for a burst of change reports (one write may give several) to end. */
export const SETTLE_DELAY = 300

/**
 * Calls `onChange` once after each burst of changes of the file at `path`,
 * until the calling component unmounts. Call from a component's setup.
 */
export function useFileWatch(path, onChange) {
  if (!path) return
  let timer = null
  KivoApp.WatchFile(path).catch(() => {})
  const off = EventsOn('fileChanged', (changed) => {
    if (changed !== path) return
    clearTimeout(timer)
    timer = setTimeout(onChange, SETTLE_DELAY)
  })
  onUnmounted(() => {
    clearTimeout(timer)
    off()
    KivoApp.UnwatchFile(path).catch(() => {})
  })
}
