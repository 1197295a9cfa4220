// Open editable documents by path (see composables/document-life.js): which
// are unsaved, the recovered text waiting for its view, and the host's
// file-change events routed to their document.
import { shallowReactive } from 'vue'
import { defineStore } from 'pinia'
import { notification } from 'ant-design-vue'
import { EventsOn, KivoApp } from '@/host/kivo-host.js'
import { createDocument } from '@/composables/document-life.js'
import { createDocumentReader, createHostByteReader } from '@/composables/read-document.js'
import { ask } from '@/composables/use-prompt.js'

function notifyError(text) {
  notification.error({ message: '保存失败', description: text, duration: 0, class: 'kivo-save-error' })
}

export const useDocumentsStore = defineStore('documents', () => {
  const docs = shallowReactive(new Map())
  // Unsaved texts found in the journal at start-up, by path, until their view reads them.
  const recovered = new Map()
  // Large files come as one buffer of bytes (else from the file endpoint)
  // rather than through the host's answer.
  const read = createDocumentReader({ host: KivoApp, readBytes: createHostByteReader({ host: KivoApp }) })

  /** The document of `path`, created on first use. */
  function open(path) {
    let doc = docs.get(path)
    if (!doc || doc.closed) {
      doc = createDocument(path, { host: KivoApp, read, ask, notifyError })
      docs.set(path, doc)
    }
    return doc
  }

  /**
   * Ends `doc`, the document of `path` (its view is gone). A newer document
   * of the same path (a view rebuilt before the old one went) stays.
   */
  function close(path, doc) {
    doc.close()
    if (docs.get(path) === doc) docs.delete(path)
  }

  const get = (path) => docs.get(path)
  /** True when the document of `path` is open with unsaved edits. */
  const isDirty = (path) => docs.get(path)?.state.dirty === true
  /** Every open document with unsaved edits. */
  const dirtyDocs = () => [...docs.values()].filter((doc) => doc.state.dirty)

  function setRecovered(path, text) {
    recovered.set(path, text)
  }
  /** The recovered text of `path` (once), or undefined. */
  function takeRecovered(path) {
    const text = recovered.get(path)
    recovered.delete(path)
    return text
  }

  EventsOn('fileChanged', (path) => docs.get(path)?.fileChanged())

  return { open, close, get, isDirty, dirtyDocs, setRecovered, takeRecovered }
})
