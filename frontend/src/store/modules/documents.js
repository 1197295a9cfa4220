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

/** How long (ms) a read started ahead waits for its document. */
export const READ_AHEAD_KEEP_MS = 10000

export const useDocumentsStore = defineStore('documents', () => {
  const docs = shallowReactive(new Map())
  // Unsaved texts found in the journal at start-up, by path, until their view reads them.
  const recovered = new Map()
  // Large files come as one buffer of bytes (else from the file endpoint)
  // rather than through the host's answer.
  const readFile = createDocumentReader({ host: KivoApp, readBytes: createHostByteReader({ host: KivoApp }) })
  // Reads started while a file's view is still being loaded, by path (see
  // readAhead); the document's first read takes the one under way.
  const ahead = new Map()

  /**
   * Starts reading the file at `path` for a document about to be opened, so
   * that the read runs while the view's code loads and its editor is made.
   * Does nothing when the document is open already or a read of it is under
   * way. The document's first read (its view's `load`) takes this read, its
   * stamp and its beginning; a read not taken within `keepMs` is dropped.
   */
  function readAhead(path, keepMs = READ_AHEAD_KEEP_MS) {
    const doc = docs.get(path)
    if (ahead.has(path) || (doc && !doc.closed)) return
    const entry = { stamp: undefined, head: undefined, onStamp: null, onHead: null, timer: 0 }
    entry.reading = readFile(path, {
      onStamp: (stamp) => {
        entry.stamp = stamp
        entry.onStamp?.(stamp)
      },
      head: (text) => {
        entry.head = text
        entry.onHead?.(text)
      },
    })
    entry.reading.catch(() => {}) // the document's load reports it, if taken
    entry.timer = setTimeout(() => {
      if (ahead.get(path) === entry) ahead.delete(path)
    }, keepMs)
    ahead.set(path, entry)
  }

  // The documents' reader: a read started ahead is taken once, with what it
  // told already handed on (as a read of its own would: after the call
  // returns, before its result) and the rest as it comes.
  function read(path, options = {}) {
    const entry = ahead.get(path)
    if (!entry) return readFile(path, options)
    ahead.delete(path)
    clearTimeout(entry.timer)
    queueMicrotask(() => {
      entry.onStamp = options.onStamp ?? null
      entry.onHead = options.head ?? null
      if (entry.stamp !== undefined) entry.onStamp?.(entry.stamp)
      if (entry.head !== undefined) entry.onHead?.(entry.head)
    })
    return entry.reading
  }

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

  return { open, close, get, isDirty, dirtyDocs, setRecovered, takeRecovered, readAhead }
})
