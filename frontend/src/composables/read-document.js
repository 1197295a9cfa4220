// Reading a document's file: its text and the stamp of exactly those bytes.
//
// Small files come through the bound method ReadDocument (the bytes as one
// JSON string in the host's answer). A large file would travel as a string of
// that size through the host, its answer and the page's JSON.parse of the
// answer, and be copied at each step; instead its bytes are fetched from the
// loopback file endpoint (which streams them) and decoded here. The text is
// the same either way: the bytes as UTF-8 with a byte-order mark kept as
// U+FEFF and every malformed sequence as U+FFFD.
//
// How fast it can be (measured, 100 MB): our endpoint sends the bytes in
// 50-100 ms (curl); WebKit's own fetch takes about 3 s, its network process
// reading 8 KB at a time and handing each piece to this process as one
// message, with a core busy all along. Decoding each piece as it arrives
// hides most of the decode in that wait; fetching into one buffer and
// decoding it at the end (1.2-1.6 s more), a worker, or a synchronous
// request were each slower or no faster.
//
// The stamp (modification time, size, device, inode) is taken before the
// fetch and checked after it: when another program wrote the file meanwhile
// the bytes are fetched again, as ReadDocument does on the host.
import { sourceUrl } from '@/utils/source-url.js'

/** Files of this many bytes and more are fetched from the file endpoint. */
export const ENDPOINT_READ_FROM = 4 * 1024 * 1024

// Reads of a file that keeps changing give up waiting for a quiet moment
// after this many attempts (the host's ReadDocument does the same).
const READ_ATTEMPTS = 5

/**
 * The file size a stamp ("<mtime>:<size>:<device>:<inode>", see the host's
 * FileStamp) records, or NaN for "" (no regular file) or another form.
 */
export function stampSize(stamp) {
  const parts = String(stamp).split(':')
  return parts.length === 4 && /^\d+$/.test(parts[1]) ? Number(parts[1]) : NaN
}

/**
 * The bytes of a file as text: UTF-8, a leading byte-order mark kept as
 * U+FEFF, each malformed sequence as U+FFFD. `bytes`: an ArrayBuffer or a
 * typed array. Any thread.
 */
export function decodeFileText(bytes) {
  return new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes)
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

/**
 * Makes the reader a document uses: `read(path)` resolves with `{ text,
 * stamp }` like the host's ReadDocument and rejects with its error.
 *
 * `host`: the bound methods FileStamp and ReadDocument. `fetchText(path)`:
 * the file's text, by default from the file endpoint (`fetchBytes(path)`,
 * an ArrayBuffer, may be given instead). `largeFrom`: the size from which the
 * file is fetched rather than read through the host. A fetch that fails
 * falls back to ReadDocument, so a file that is gone or unreadable fails with
 * the host's own error.
 */
export function createDocumentReader({ host, fetchText, fetchBytes, largeFrom = ENDPOINT_READ_FROM }) {
  const fetchFile = fetchText ?? (fetchBytes ? async (p) => decodeFileText(await fetchBytes(p)) : fetchFileText)
  return async function read(path) {
    let stamp = await host.FileStamp(path)
    if (!(stampSize(stamp) >= largeFrom)) return host.ReadDocument(path)
    // The read's start and end on the page's timeline (the benchmark takes
    // the read's time from them).
    performance.mark('kivo-doc-read', { detail: path })
    let text = null
    for (let attempt = 0; attempt < READ_ATTEMPTS; attempt++) {
      try {
        text = await fetchFile(path)
      } catch {
        return host.ReadDocument(path)
      }
      const after = await host.FileStamp(path)
      if (after === stamp) break
      // Written (or removed) while it was fetched: those bytes may be a mix.
      if (after === '') return host.ReadDocument(path)
      stamp = after
    }
    performance.mark('kivo-doc-fetched', { detail: path })
    return { text, stamp }
  }
}
