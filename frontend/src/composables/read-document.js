// Reading a document's file: its text and the stamp of exactly those bytes.
//
// Small files come through the bound method ReadDocument (the bytes as one
// JSON string in the host's answer). A large file would travel as a string of
// that size through the host, its answer and the page's JSON.parse of the
// answer, and be copied at each step; instead its bytes reach the page as
// one ArrayBuffer and are decoded here. The text is the same either way: the
// bytes as UTF-8 with a byte-order mark kept as U+FEFF and every malformed
// sequence as U+FFFD.
//
// The bytes of a large file come, in this order of preference:
//  1. from the host's ReadDocumentBytes: the host opens the file and the web
//     view's own process reads it into one buffer handed to
//     `window.__kivoBytes(id, buffer)` (createHostByteReader) — 100 MB in
//     well under a second;
//  2. from the loopback file endpoint with fetch, when the host cannot hand
//     bytes over (no such part in this web view): WebKit's network process
//     reads the body 8 KB at a time and hands each piece to this process as
//     one message (about 3 s per 100 MB here, a core busy all along), so each
//     piece is decoded as it arrives to hide the decode in that wait;
//  3. through ReadDocument, when both fail (the host's own error then says
//     why: no such file, a folder, …).
//
// A reader may want the text's beginning before the whole is decoded (the
// JSON view draws its first rows from it): `read(path, { head })` calls
// `head(text)` with the decode of the first HEAD_BYTES or so of the handed
// over bytes, cut just before an ASCII byte (never inside a character, so it
// is exactly the beginning of the whole decode), and lets a frame be drawn
// before decoding the rest.
//
// The stamp (modification time, size, device, inode) is taken before the
// read and checked after it: when another program wrote the file meanwhile
// the bytes are read again, as ReadDocument does on the host.
import { stampSize } from '@/utils/file-stamp.js'
import { sourceUrl } from '@/utils/source-url.js'
import { holdBackgroundWork } from '@/utils/background-work.js'

/**
 * Files of this many bytes and more are read as bytes (handed over by the
 * host, else fetched from the file endpoint) rather than through ReadDocument.
 */
export const ENDPOINT_READ_FROM = 4 * 1024 * 1024

/** Bytes decoded first for a reader that asks for the text's beginning. */
export const HEAD_BYTES = 256 * 1024

// Reads of a file that keeps changing give up waiting for a quiet moment
// after this many attempts (the host's ReadDocument does the same).
const READ_ATTEMPTS = 5

// The size in a file stamp, NaN when it has none (see utils/file-stamp.js).
export { stampSize }

/**
 * The bytes of a file as text: UTF-8, a leading byte-order mark kept as
 * U+FEFF, each malformed sequence as U+FFFD. `bytes`: an ArrayBuffer or a
 * typed array. Any thread.
 */
export function decodeFileText(bytes) {
  return new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes)
}

/**
 * The decode of the beginning of `bytes` (an ArrayBuffer): its first `size`
 * bytes and up to the next ASCII byte, which no character's bytes hold, so
 * the result is exactly the beginning of `decodeFileText(bytes)`. Null when
 * the bytes are not more than twice `size` (the whole decode is as quick).
 * Any thread.
 */
export function decodeHead(bytes, size = HEAD_BYTES) {
  if (bytes.byteLength <= 2 * size) return null
  const view = new Uint8Array(bytes)
  let cut = size
  while (cut < view.length && view[cut] >= 0x80) cut++
  return decodeFileText(view.subarray(0, cut))
}

// Resolves once a frame has been drawn (at once where there are no frames).
function frameDrawn() {
  if (typeof requestAnimationFrame === 'undefined') return Promise.resolve()
  return new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)))
}

// Gives the memory of `bytes` (an ArrayBuffer nobody reads any more) back now
// rather than at the collector's next run: a 100 MB buffer left to it stays
// resident for seconds after the decode. The buffer is detached (empty).
function release(bytes) {
  if (typeof bytes?.transfer === 'function' && !bytes.detached) bytes.transfer(0)
}

/**
 * Fetches the file at `path` from the file endpoint, never from a cache, and
 * decodes it as `decodeFileText` does, piece by piece as the bytes arrive (the
 * decoding overlaps the transfer, and no whole copy of the bytes is made).
 * Resolves with the text; rejects when the endpoint is not running or does
 * not answer 200 (no file there, no longer a file, …).
 */
export async function fetchFileText(path) {
  const response = await fetch(await sourceUrl(path), { cache: 'no-store' })
  if (!response.ok) throw new Error(`file endpoint answered ${response.status}`)
  return readText(response)
}

/**
 * The text of a fetched `response` (its body stream, else its bytes at
 * once), decoded as `decodeFileText` does.
 */
export async function readText(response) {
  const reader = response.body?.getReader?.()
  if (!reader) return decodeFileText(await response.arrayBuffer())
  const decoder = new TextDecoder('utf-8', { ignoreBOM: true })
  const parts = []
  for (;;) {
    const { done, value } = await reader.read()
    if (done) break
    parts.push(decoder.decode(value, { stream: true }))
  }
  parts.push(decoder.decode())
  return parts.join('')
}

// How long the page waits for bytes the host said it handed over.
const BYTES_WAIT_MS = 10000

// Byte requests waiting for their buffer, by id, per page window.
const byteWaits = new WeakMap()

function waitsOf(target) {
  let waits = byteWaits.get(target)
  if (!waits) {
    waits = new Map()
    byteWaits.set(target, waits)
    // The host's web process part calls this with the request's id and the
    // file's bytes. Ids nobody waits for (a request given up) are dropped.
    Object.defineProperty(target, '__kivoBytes', {
      configurable: true,
      value(id, buffer) {
        const wait = waits.get(id)
        if (!wait) return
        waits.delete(id)
        wait.resolve(buffer)
      },
    })
  }
  return waits
}

let nextByteRequest = 1

/**
 * Makes `readBytes(path)`: the file's bytes as one ArrayBuffer through the
 * host's ReadDocumentBytes (the host opens the file as ReadDocument does and
 * its web process part hands the bytes to `target.__kivoBytes(id, buffer)`).
 * Rejects with the host's error (the file cannot be opened, or the host
 * cannot hand bytes to this page), or when the bytes did not come within
 * `waitMs` of the host's answer. `target`: the object the host calls into
 * (the page's window). Page thread.
 */
export function createHostByteReader({ host, target = globalThis, waitMs = BYTES_WAIT_MS }) {
  const waits = waitsOf(target)
  return async function readBytes(path) {
    const id = nextByteRequest++
    let arrived
    const bytes = new Promise((resolve) => {
      arrived = resolve
    })
    waits.set(id, { resolve: arrived })
    let timer = null
    try {
      await host.ReadDocumentBytes(path, id)
      return await Promise.race([
        bytes,
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error('the file\'s bytes did not arrive')), waitMs)
        }),
      ])
    } finally {
      clearTimeout(timer)
      waits.delete(id)
    }
  }
}

/**
 * Makes the reader a document uses: `read(path, { onStamp })` resolves with
 * `{ text, stamp }` like the host's ReadDocument and rejects with its error.
 * `onStamp(stamp)` (optional) is called with the file's stamp as soon as it
 * is known, before the read itself, so a caller can act on the file's size
 * (see stampSize) without asking the host for it again.
 *
 * `host`: the bound methods FileStamp and ReadDocument. `readBytes(path)`:
 * the file's bytes as an ArrayBuffer the fast way (createHostByteReader), if
 * any. `fetchText(path)`: the file's text from the file endpoint (the
 * default; `fetchBytes(path)`, an ArrayBuffer, may be given instead), taken
 * when `readBytes` fails. `largeFrom`: the size from which the file is read
 * these ways rather than through ReadDocument. When these fail too the file
 * is read through ReadDocument, so a file that is gone or unreadable fails
 * with the host's own error.
 */
export function createDocumentReader({ host, readBytes, fetchText, fetchBytes, largeFrom = ENDPOINT_READ_FROM }) {
  const fetchFile = fetchText ?? (fetchBytes ? async (p) => decodeFileText(await fetchBytes(p)) : fetchFileText)
  async function readLarge(path, head) {
    if (readBytes) {
      let bytes = null
      try {
        bytes = await readBytes(path)
      } catch {
        // The endpoint below, then the host, say what is wrong with the file.
      }
      if (bytes) {
        // The bytes are here; the decode follows (the benchmark tells the two apart).
        performance.mark('kivo-doc-bytes', { detail: path })
        const start = head ? decodeHead(bytes) : null
        if (start !== null) {
          head(start)
          await frameDrawn()
        }
        const text = decodeFileText(bytes)
        release(bytes)
        return text
      }
    }
    return fetchFile(path)
  }
  return async function read(path, { head, onStamp = null } = {}) {
    let stamp = await host.FileStamp(path)
    onStamp?.(stamp)
    if (!(stampSize(stamp) >= largeFrom)) return host.ReadDocument(path)
    // The read's start and end on the page's timeline (the benchmark takes
    // the read's time from them).
    performance.mark('kivo-doc-read', { detail: path })
    // Nothing started ahead of need competes with the read for the page's
    // thread and the cores.
    const endHold = holdBackgroundWork()
    try {
      let text = null
      for (let attempt = 0; attempt < READ_ATTEMPTS; attempt++) {
        try {
          // The beginning is given once: a second read follows a change of the
          // file, whose text the reader then checks against the beginning.
          text = await readLarge(path, attempt === 0 ? head : undefined)
        } catch {
          return host.ReadDocument(path)
        }
        const after = await host.FileStamp(path)
        if (after === stamp) break
        // Written (or removed) while it was read: those bytes may be a mix.
        if (after === '') return host.ReadDocument(path)
        stamp = after
      }
      performance.mark('kivo-doc-fetched', { detail: path })
      return { text, stamp }
    } finally {
      endHold()
    }
  }
}
