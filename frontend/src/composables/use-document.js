// Wires a view's editor to its document (composables/document-life.js): the
// document lives as long as the view (the view area keeps it until its tab
// closes).
import { onUnmounted } from 'vue'
import { useDocumentsStore } from '@/store/modules/documents.js'

/**
 * The document of `path` with `editor` ({ getText, getLength, setText })
 * attached. Call from a view's setup.
 */
export function useDocument(path, editor) {
  const store = useDocumentsStore()
  const doc = store.open(path)
  doc.attach(editor)
  onUnmounted(() => store.close(path, doc))
  return doc
}
