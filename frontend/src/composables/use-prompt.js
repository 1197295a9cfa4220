// One modal question at a time for the whole page ("保存 / 不保存 / 取消" and
// the like), shown by components/kivo-prompt.vue. Questions asked while one
// is open wait for it.
import { shallowRef } from 'vue'

/** The question on screen: { title, content, buttons, answer }, or null. */
export const currentPrompt = shallowRef(null)
const queue = []

function showNext() {
  if (currentPrompt.value || queue.length === 0) return
  currentPrompt.value = queue.shift()
}

/**
 * Asks the user. `buttons` is a list of { key, label, primary?, danger? };
 * resolves with the chosen key, or 'cancel' when the question is dismissed.
 */
export function ask({ title, content, buttons }) {
  return new Promise((resolve) => {
    queue.push({
      title,
      content,
      buttons,
      answer(key) {
        currentPrompt.value = null
        resolve(key)
        showNext()
      },
    })
    showNext()
  })
}
