// The editor library's save key in the source pane (Ctrl+S; ⌘S on macOS,
// as its key map says) hands the library's save event the library's model.
// For a large text that model takes the editor's text only when something
// reads it (see md-view.vue), so pressed right after typing the event would
// get the text as it was when the source was last left. The handler made
// here lets the model take the editor's text first and then has the library
// save, so its event always carries the text as it is now; nothing of it
// runs for other keys.
import { nextTick } from 'vue'

const onMac = typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform ?? '')

/**
 * Whether `event` (a keydown) is the library's save key: "s" with Ctrl
 * (⌘ on macOS) and neither Shift (strikethrough) nor Alt. Like the editor's
 * key maps, a layout whose S key types another letter counts by the key's
 * code.
 */
export function isSaveKey(event) {
  if (event.type !== 'keydown' || event.shiftKey || event.altKey) return false
  if (onMac ? !event.metaKey || event.ctrlKey : !event.ctrlKey || event.metaKey) return false
  const key = event.key ?? ''
  if (key === 's') return true
  return key.length === 1 && key.charCodeAt(0) > 127 && event.keyCode === 83
}

/**
 * A keydown handler for an element around the editor, listening in the
 * capture phase (before the source's own key map). For the save key pressed
 * in the source while `lagging()` (the model does not hold the editor's text
 * yet) it stops the key, calls `take()` (the model takes the text) and, once
 * Vue has handed the new model to the editor, runs the library's own save
 * (`editor().triggerSave()`), and returns true; otherwise it leaves the
 * event alone and returns false.
 */
export function saveWithCurrentText({ lagging, take, editor }) {
  return (event) => {
    if (!isSaveKey(event) || !(event.target instanceof Element) || !event.target.closest('.cm-content')) return false
    if (!lagging()) return false
    event.preventDefault()
    event.stopPropagation()
    take()
    nextTick(() => editor()?.triggerSave())
    return true
  }
}
