// Asking before unsaved documents go: closing tabs ("保存 / 不保存 / 取消"
// for each unsaved one) and quitting (one question naming them all,
// "全部保存 / 不保存 / 取消").
import { ask as askUser } from '@/composables/use-prompt.js'
import { fileName } from '@/composables/document-life.js'

/**
 * Settles the unsaved documents among `docs` before their tabs close, one
 * question each. Resolves with true when the tabs may close (each unsaved
 * document saved or its edits discarded), false when the user cancelled or a
 * save failed (the failure is shown; nothing closes). `ask` puts the question
 * (see use-prompt.js).
 */
export async function settleBeforeClose(docs, ask = askUser) {
  for (const doc of docs) {
    if (!doc?.state.dirty) continue
    const choice = await ask({
      title: '保存修改？',
      content: `“${fileName(doc.path)}”有未保存的修改。关闭前要保存吗？`,
      buttons: [
        { key: 'save', label: '保存', primary: true },
        { key: 'discard', label: '不保存' },
        { key: 'cancel', label: '取消' },
      ],
    })
    if (choice === 'save') {
      if (!(await doc.save())) return false
    } else if (choice === 'discard') {
      await doc.discard()
    } else {
      return false
    }
  }
  return true
}

/**
 * Settles every unsaved document before the program quits: resolves with
 * true to quit, false to keep running. The journal is brought up to date
 * first, so even an answer that never comes loses nothing. `ask` as above.
 */
export async function settleBeforeQuit(docs, ask = askUser) {
  await Promise.all(docs.map((doc) => doc.flushJournal()))
  const dirty = docs.filter((doc) => doc.state.dirty)
  if (dirty.length === 0) return true
  const names = dirty.map((doc) => `“${fileName(doc.path)}”`).join('、')
  const choice = await ask({
    title: '退出前保存修改？',
    content: `以下文件有未保存的修改：${names}。`,
    buttons: [
      { key: 'saveAll', label: '全部保存', primary: true },
      { key: 'discard', label: '不保存' },
      { key: 'cancel', label: '取消' },
    ],
  })
  if (choice === 'saveAll') {
    for (const doc of dirty) if (!(await doc.save())) return false
    return true
  }
  if (choice === 'discard') {
    await Promise.all(dirty.map((doc) => doc.discard()))
    return true
  }
  return false
}
