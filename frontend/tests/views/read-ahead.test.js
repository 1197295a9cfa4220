// A file's read starts with the navigation to its view, before the view's
// code has loaded; the view's document then takes that read instead of
// reading again, and is told what the read told before it asked (the stamp,
// the beginning of a large file's text). The page's host module talks to a
// fake host as it would to the real one.
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useFakeHost } from '../support/fake-host.js'
import { ENDPOINT_READ_FROM } from '@/composables/read-document.js'

const { useDocumentsStore } = await import('@/store/modules/documents.js')

// The fake disk: path → text; every write gives a new stamp.
const files = new Map()
let version = 1
function write(path, text) {
  files.set(path, { text, stamp: `${version++}.0:${Buffer.byteLength(text)}:2049:7` })
}
const { sent } = useFakeHost((method, args) => {
  const [path] = args
  switch (method) {
    case 'FileStamp':
      return files.get(path)?.stamp ?? ''
    case 'ReadDocument':
      return { text: files.get(path).text, stamp: files.get(path).stamp }
    case 'ReadDocumentBytes': {
      // The web process part hands the bytes over after the host's answer.
      const bytes = new TextEncoder().encode(files.get(path).text)
      setTimeout(() => globalThis.__kivoBytes(args[1], bytes.buffer), 0)
      return null
    }
    default:
      return null
  }
})
const calls = (method, path) => sent.filter((m) => m.method === method && m.args[0] === path).length
const settle = () => new Promise((r) => setTimeout(r, 20))

let store
beforeEach(() => {
  setActivePinia(createPinia())
  store = useDocumentsStore()
  sent.length = 0
})
afterEach(() => files.clear())

describe('a read started ahead of the view', () => {
  // [what, file size, read through]
  it.each([
    ['a small file', 100, 'ReadDocument'],
    ['a large file', ENDPOINT_READ_FROM + 1024, 'ReadDocumentBytes'],
  ])('%s: the document takes it, with its stamp and its beginning', async (_what, size, through) => {
    const path = `/d/${size}.md`
    const text = '# Title\n\n' + 'word\n'.repeat(size / 5)
    write(path, text)
    const { stamp } = files.get(path)
    store.readAhead(path)
    // Read (a large file's stamp is taken again after its bytes).
    const stamps = size >= ENDPOINT_READ_FROM ? 2 : 1
    for (let i = 0; i < 500 && calls('FileStamp', path) < stamps; i++) await settle()
    await settle()
    expect(calls(through, path)).toBe(1)
    // Changed after that read: the document holds what was read when it opened.
    write(path, 'changed later\n')
    const told = { stamps: [], heads: [] }
    const doc = store.open(path)
    const loaded = await doc.load(undefined, {
      onStamp: (s) => told.stamps.push(s),
      head: (h) => told.heads.push(h),
    })
    expect(loaded).toBe(text)
    expect(calls(through, path)).toBe(1)
    expect(told.stamps).toEqual([stamp])
    if (size >= ENDPOINT_READ_FROM) {
      expect(told.heads.length).toBe(1)
      expect(told.heads[0].length).toBeGreaterThan(0)
      expect(text.startsWith(told.heads[0])).toBe(true)
    } else {
      expect(told.heads).toEqual([])
    }
    // Its next read (a reload) reads the file again.
    store.close(path, doc)
    expect(await store.open(path).load()).toBe('changed later\n')
  })

  it('a read the document did not take in time is dropped: the document reads the file', async () => {
    const path = '/d/late.md'
    write(path, 'first\n')
    store.readAhead(path, 30)
    await settle()
    await new Promise((r) => setTimeout(r, 40))
    write(path, 'second\n')
    expect(await store.open(path).load()).toBe('second\n')
    expect(calls('ReadDocument', path)).toBe(2)
  })

  it('an open document is not read again, nor is a file whose read is under way', async () => {
    const path = '/d/open.md'
    write(path, 'text\n')
    const doc = store.open(path)
    await doc.load()
    sent.length = 0
    store.readAhead(path)
    await settle()
    expect(sent).toEqual([])
    store.close(path, doc)
    store.readAhead(path)
    store.readAhead(path)
    await settle()
    expect(calls('FileStamp', path)).toBe(1)
    expect(calls('ReadDocument', path)).toBe(1)
  })

  it('a read that failed fails the load that takes it', async () => {
    store.readAhead('/d/missing.md')
    await settle()
    await expect(store.open('/d/missing.md').load()).rejects.toThrow()
  })
})
