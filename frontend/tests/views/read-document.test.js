// Reading a large document's bytes as one buffer from the host, else from the
// file endpoint, instead of through the host's answer: which way a file takes
// (and the fallbacks when a way fails), that the text is the file's exactly
// (byte-order mark, CRLF, CJK, malformed bytes), that a file written while it
// was read is read again, and that a document read this way saves the same
// bytes back.
import { describe, expect, it, vi } from 'vitest'
import { backgroundWorkHeld } from '@/utils/background-work.js'
import {
  createDocumentReader,
  createHostByteReader,
  decodeFileText,
  decodeHead,
  readText,
  stampSize,
} from '@/composables/read-document.js'
import { createDocument } from '@/composables/document-life.js'

const enc = new TextEncoder()
const bytesOf = (...parts) => {
  const chunks = parts.map((p) => (typeof p === 'string' ? enc.encode(p) : Uint8Array.from(p)))
  const out = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0))
  let at = 0
  for (const c of chunks) {
    out.set(c, at)
    at += c.length
  }
  return out
}

// A disk of byte files whose stamps carry their size as the host's do, with
// the host methods the reader uses and an endpoint fetch over the same files.
// ReadDocumentBytes hands a copy of the bytes to `page.__kivoBytes` before
// it answers, as the host's web process part does; `bytesWay` set to
// 'missing' makes it fail as a host without that part does.
function createByteDisk() {
  const files = new Map()
  let next = 1
  const calls = []
  const disk = {
    files,
    calls,
    // Called after each fetch or hand-over has taken its bytes (e.g. another
    // program writes).
    afterFetch: null,
    // The page the host hands bytes to, and how that way behaves.
    page: {},
    bytesWay: 'works',
    write(path, bytes) {
      files.set(path, { bytes, stamp: `${next++}.0:${bytes.length}:2049:77` })
    },
    host: {
      async FileStamp(path) {
        return files.get(path)?.stamp ?? ''
      },
      async ReadDocument(path) {
        calls.push('ReadDocument')
        const f = files.get(path)
        if (!f) throw { code: 'not_found', message: `open ${path}: No such file or directory` }
        // The host sends the bytes as a JSON string: malformed bytes become U+FFFD.
        return { text: Buffer.from(f.bytes).toString('utf8'), stamp: f.stamp }
      },
      async SaveDocument(path, text) {
        disk.write(path, enc.encode(text))
        return { ok: true, stamp: files.get(path).stamp }
      },
      async ReadDocumentBytes(path, id) {
        calls.push('bytes')
        if (disk.bytesWay === 'missing') throw { code: 'io', message: 'the web process did not take the bytes' }
        const f = files.get(path)
        if (!f) throw { code: 'not_found', message: `open ${path}: No such file or directory` }
        const copy = f.bytes.slice().buffer
        disk.afterFetch?.(path)
        if (disk.bytesWay !== 'lost') disk.page.__kivoBytes(id, copy)
        return true
      },
      async WatchFile() {},
      async UnwatchFile() {},
      async JournalRemove() {},
    },
    async fetchBytes(path) {
      calls.push('fetch')
      const f = files.get(path)
      if (!f) throw new Error('file endpoint answered 404')
      const copy = f.bytes.slice().buffer
      disk.afterFetch?.(path)
      return copy
    },
  }
  return disk
}

describe('stampSize', () => {
  it.each([
    ['1765900000.123456789:104857600:2049:1234', 104857600],
    ['1.0:0:1:2', 0],
    ['', NaN],
    ['s1', NaN],
    ['1.0:-3:1:2', NaN],
  ])('%j → %s', (stamp, size) => {
    expect(stampSize(stamp)).toBe(size)
  })
})

describe('which way a file is read', () => {
  it.each([
    ['below the threshold: through the host', 99, ['ReadDocument']],
    ['at the threshold: from the endpoint', 100, ['fetch']],
    ['above it: from the endpoint', 5000, ['fetch']],
  ])('%s', async (_, size, expected) => {
    const disk = createByteDisk()
    disk.write('/d/a.json', bytesOf('"' + 'x'.repeat(size - 2) + '"'))
    const read = createDocumentReader({ host: disk.host, fetchBytes: disk.fetchBytes, largeFrom: 100 })
    const { text, stamp } = await read('/d/a.json')
    expect(disk.calls).toEqual(expected)
    expect(text.length).toBe(size)
    expect(stamp).toBe(disk.files.get('/d/a.json').stamp)
  })

  it('marks the start and end of a read from the endpoint on the timeline, and nothing for a small file', async () => {
    const disk = createByteDisk()
    disk.write('/d/big.json', bytesOf('[' + '1,'.repeat(100) + '1]'))
    disk.write('/d/small.json', bytesOf('[1]'))
    const read = createDocumentReader({ host: disk.host, fetchBytes: disk.fetchBytes, largeFrom: 100 })
    const marks = () =>
      performance
        .getEntriesByType('mark')
        .filter((m) => m.name.startsWith('kivo-doc-'))
        .map((m) => [m.name, m.detail])
    performance.clearMarks()
    await read('/d/small.json')
    expect(marks()).toEqual([])
    await read('/d/big.json')
    expect(marks()).toEqual([
      ['kivo-doc-read', '/d/big.json'],
      ['kivo-doc-fetched', '/d/big.json'],
    ])
    performance.clearMarks()
  })

  it('falls back to the host when the endpoint cannot serve, and fails with the host error when the file is gone', async () => {
    const disk = createByteDisk()
    disk.write('/d/a.json', bytesOf('[' + '1,'.repeat(100) + '1]'))
    const failing = vi.fn(async () => {
      throw new Error('Load failed')
    })
    const read = createDocumentReader({ host: disk.host, fetchBytes: failing, largeFrom: 10 })
    expect((await read('/d/a.json')).text).toBe('[' + '1,'.repeat(100) + '1]')
    expect(failing).toHaveBeenCalledTimes(1)
    expect(disk.calls).toEqual(['ReadDocument'])
    await expect(read('/d/gone.json')).rejects.toMatchObject({ code: 'not_found' })
  })

  it('fetches again when the file was written while it was fetched, and takes the stamp of the bytes it got', async () => {
    const disk = createByteDisk()
    disk.write('/d/a.json', bytesOf('{"v": 1, "pad": "' + 'p'.repeat(64) + '"}'))
    // Two writes, each while a fetch runs: v becomes 2, then 3.
    let v = 1
    disk.afterFetch = (path) => {
      if (v < 3) disk.write(path, bytesOf(`{"v": ${++v}, "pad": "` + 'q'.repeat(64) + '"}'))
    }
    const read = createDocumentReader({ host: disk.host, fetchBytes: disk.fetchBytes, largeFrom: 10 })
    const { text, stamp } = await read('/d/a.json')
    expect(disk.calls).toEqual(['fetch', 'fetch', 'fetch'])
    expect(JSON.parse(text).v).toBe(3)
    expect(stamp).toBe(disk.files.get('/d/a.json').stamp)
  })

  // [what, file size or null (no file), host hands bytes over]
  it.each([
    ['a small file, read through the host', 40, false],
    ['a large file, fetched from the endpoint', 400, false],
    ['a large file, its bytes handed over', 400, true],
    ['no file', null, false],
  ])('tells the stamp before it reads: %s', async (_, size, handed) => {
    const disk = createByteDisk()
    if (size !== null) disk.write('/d/a.md', bytesOf('#'.repeat(size)))
    const read = createDocumentReader({
      host: disk.host,
      fetchBytes: disk.fetchBytes,
      readBytes: handed ? createHostByteReader({ host: disk.host, target: disk.page }) : undefined,
      largeFrom: 100,
    })
    const told = []
    const onStamp = (stamp) => told.push({ stamp, readsBefore: disk.calls.length })
    // The view opening a document hands it to the document's load.
    const doc = createDocument('/d/a.md', { host: disk.host, read, ask: async () => 'cancel', notifyError() {} })
    const loaded = doc.load(undefined, { onStamp })
    if (size === null) await expect(loaded).rejects.toMatchObject({ code: 'not_found' })
    else expect((await loaded).length).toBe(size)
    expect(told).toEqual([{ stamp: size === null ? '' : disk.files.get('/d/a.md').stamp, readsBefore: 0 }])
    expect(stampSize(told[0].stamp)).toBe(size ?? NaN)
  })

  it('reads through the host when the file is removed while it was fetched', async () => {
    const disk = createByteDisk()
    disk.write('/d/a.json', bytesOf('[1, 2, 3, 4, 5, 6, 7, 8, 9]'))
    disk.afterFetch = (path) => disk.files.delete(path)
    const read = createDocumentReader({ host: disk.host, fetchBytes: disk.fetchBytes, largeFrom: 10 })
    await expect(read('/d/a.json')).rejects.toMatchObject({ code: 'not_found' })
    expect(disk.calls).toEqual(['fetch', 'ReadDocument'])
  })
})

describe('bytes handed over by the host', () => {
  const readerOf = (disk, options = {}) =>
    createDocumentReader({
      host: disk.host,
      readBytes: createHostByteReader({ host: disk.host, target: disk.page, ...options }),
      fetchBytes: disk.fetchBytes,
      largeFrom: 10,
    })
  const json = '[' + '1,'.repeat(100) + '1]'

  it.each([
    ['the host hands the bytes over', 'works', ['bytes'], ['kivo-doc-read', 'kivo-doc-bytes', 'kivo-doc-fetched']],
    [
      'the host has no way to (no web process part): from the endpoint',
      'missing',
      ['bytes', 'fetch'],
      ['kivo-doc-read', 'kivo-doc-fetched'],
    ],
  ])('%s', async (_, way, expected, marks) => {
    const disk = createByteDisk()
    disk.bytesWay = way
    disk.write('/d/a.json', bytesOf(json))
    performance.clearMarks()
    const { text, stamp } = await readerOf(disk)('/d/a.json')
    expect(disk.calls).toEqual(expected)
    expect(
      performance
        .getEntriesByType('mark')
        .filter((m) => m.name.startsWith('kivo-doc-'))
        .map((m) => m.name),
    ).toEqual(marks)
    performance.clearMarks()
    expect(text).toBe(json)
    expect(stamp).toBe(disk.files.get('/d/a.json').stamp)
  })

  it('goes to the endpoint when the host answered but the bytes never came', async () => {
    vi.useFakeTimers()
    try {
      const disk = createByteDisk()
      disk.bytesWay = 'lost'
      disk.write('/d/a.json', bytesOf(json))
      const reading = readerOf(disk, { waitMs: 500 })('/d/a.json')
      await vi.advanceTimersByTimeAsync(499)
      expect(disk.calls).toEqual(['bytes'])
      await vi.advanceTimersByTimeAsync(1)
      expect((await reading).text).toBe(json)
      expect(disk.calls).toEqual(['bytes', 'fetch'])
    } finally {
      vi.useRealTimers()
    }
  })

  it('fails with the host error when every way fails (the file is gone)', async () => {
    const disk = createByteDisk()
    disk.write('/d/a.json', bytesOf(json))
    disk.afterFetch = (path) => disk.files.delete(path)
    // Removed while its bytes were handed over: read again, through the host.
    await expect(readerOf(disk)('/d/a.json')).rejects.toMatchObject({ code: 'not_found' })
    expect(disk.calls).toEqual(['bytes', 'ReadDocument'])
    // Not there at all: each way fails, the host's error is the answer.
    disk.calls.length = 0
    await expect(readerOf(disk)('/d/gone.json')).rejects.toMatchObject({ code: 'not_found' })
  })

  it('reads again when the file was written while its bytes were handed over, and takes the stamp of the bytes it got', async () => {
    const disk = createByteDisk()
    disk.write('/d/a.json', bytesOf('{"v": 1, "pad": "' + 'p'.repeat(64) + '"}'))
    let v = 1
    disk.afterFetch = (path) => {
      if (v < 3) disk.write(path, bytesOf(`{"v": ${++v}, "pad": "` + 'q'.repeat(64) + '"}'))
    }
    const { text, stamp } = await readerOf(disk)('/d/a.json')
    expect(disk.calls).toEqual(['bytes', 'bytes', 'bytes'])
    expect(JSON.parse(text).v).toBe(3)
    expect(stamp).toBe(disk.files.get('/d/a.json').stamp)
  })

  it('gives each of several reads at once its own bytes, and drops bytes nobody waits for', async () => {
    const disk = createByteDisk()
    disk.write('/d/a.json', bytesOf('["a", ' + '0,'.repeat(20) + '0]'))
    disk.write('/d/b.json', bytesOf('["b", ' + '1,'.repeat(30) + '1]'))
    const readBytes = createHostByteReader({ host: disk.host, target: disk.page })
    const [a, b] = await Promise.all([readBytes('/d/a.json'), readBytes('/d/b.json')])
    expect(decodeFileText(a)).toBe('["a", ' + '0,'.repeat(20) + '0]')
    expect(decodeFileText(b)).toBe('["b", ' + '1,'.repeat(30) + '1]')
    expect(() => disk.page.__kivoBytes(123456, new ArrayBuffer(1))).not.toThrow()
  })

  it('passes on the host error of a file the host refuses', async () => {
    const disk = createByteDisk()
    const readBytes = createHostByteReader({ host: disk.host, target: disk.page })
    await expect(readBytes('/d/gone.json')).rejects.toMatchObject({ code: 'not_found' })
  })
})

describe('the text is the file exactly', () => {
  const cases = [
    ['a byte-order mark stays as U+FEFF', bytesOf([0xef, 0xbb, 0xbf], '{"a": 1}\n'), '\ufeff{"a": 1}\n'],
    ['CRLF line ends stay', bytesOf('[\r\n  1,\r\n  2\r\n]\r\n'), '[\r\n  1,\r\n  2\r\n]\r\n'],
    ['CJK and letters outside the BMP', bytesOf('{"名": "数据 编辑 😀"}'), '{"名": "数据 编辑 😀"}'],
    ['a malformed byte is U+FFFD', bytesOf('["a', [0xff], 'b"]'), '["a\ufffdb"]'],
    ['a sequence cut short is one U+FFFD', bytesOf('["', [0xe6, 0x95], '"]'), '["\ufffd"]'],
  ]

  it.each(cases)('%s, as the host would give it', async (_, bytes, text) => {
    expect(decodeFileText(bytes.buffer)).toBe(text)
    // The same text as the host's answer for these bytes.
    const disk = createByteDisk()
    disk.write('/d/a.json', bytes)
    const viaHost = await createDocumentReader({ host: disk.host, largeFrom: Infinity })('/d/a.json')
    const viaEndpoint = await createDocumentReader({ host: disk.host, fetchBytes: disk.fetchBytes, largeFrom: 1 })(
      '/d/a.json',
    )
    expect(viaEndpoint.text).toBe(viaHost.text)
    const viaBytes = await createDocumentReader({
      host: disk.host,
      readBytes: createHostByteReader({ host: disk.host, target: disk.page }),
      largeFrom: 1,
    })('/d/a.json')
    expect(viaBytes.text).toBe(viaHost.text)
    expect(disk.calls).toEqual(['ReadDocument', 'fetch', 'bytes'])
  })

  it.each(cases)('%s, also when the bytes come in pieces cut anywhere', async (_, bytes, text) => {
    for (const size of [1, 2, 3, 5]) {
      const pieces = []
      for (let at = 0; at < bytes.length; at += size) pieces.push(bytes.slice(at, at + size))
      const response = {
        body: {
          getReader: () => ({
            read: async () => (pieces.length ? { done: false, value: pieces.shift() } : { done: true }),
          }),
        },
      }
      expect(await readText(response)).toBe(text)
    }
    // Without a body stream: the bytes at once.
    expect(await readText({ arrayBuffer: async () => bytes.slice().buffer })).toBe(text)
  })

  it.each(cases.slice(0, 3))('%s: a document read this way saves the same bytes, with and without an edit', async (_, bytes) => {
    const disk = createByteDisk()
    disk.write('/d/a.json', bytes)
    const read = createDocumentReader({ host: disk.host, fetchBytes: disk.fetchBytes, largeFrom: 1 })
    const doc = createDocument('/d/a.json', { host: disk.host, read, ask: async () => 'cancel', notifyError: () => {} })
    const editor = { value: '' }
    doc.attach({ getText: () => editor.value, getLength: () => editor.value.length, setText: (t) => (editor.value = t) })
    editor.value = await doc.load()
    expect(disk.calls).toEqual(['fetch'])
    expect(editor.value.includes('\r')).toBe(false)

    expect(await doc.save()).toBe(true)
    expect(disk.files.get('/d/a.json').bytes).toEqual(bytes)

    // An edit and back: the same bytes again, line ends included.
    editor.value = editor.value + ' '
    doc.edited()
    expect(doc.state.dirty).toBe(true)
    editor.value = editor.value.slice(0, -1)
    doc.edited()
    expect(await doc.save()).toBe(true)
    expect(disk.files.get('/d/a.json').bytes).toEqual(bytes)
    doc.close()
  })
})

describe('the text\'s beginning before the whole', () => {
  // Around the cut (16 bytes here) every kind of byte sequence: the
  // beginning must be exactly the start of the whole decode.
  const pad = (n) => 'a'.repeat(n)
  const cases = [
    ['plain ASCII', bytesOf(pad(40))],
    ['a byte-order mark', bytesOf([0xef, 0xbb, 0xbf], pad(40))],
    ['CJK across the cut', bytesOf(pad(15), '数据编辑文件', pad(20))],
    ['a letter outside the BMP across the cut', bytesOf(pad(14), '😀😀', pad(20))],
    ['non-ASCII all the rest of the way', bytesOf(pad(10), '中'.repeat(30))],
    ['a malformed byte at the cut', bytesOf(pad(16), [0xff, 0xfe], pad(20))],
    ['a sequence cut short just before the cut', bytesOf(pad(14), [0xe6, 0x95], pad(20))],
    ['a sequence cut short just after the cut', bytesOf(pad(16), [0xe6, 0x95], pad(20))],
    ['a lone continuation byte at the cut', bytesOf(pad(16), [0x95], '中', pad(20))],
  ]

  it.each(cases)('%s: the beginning of the whole decode', (_, bytes) => {
    const whole = decodeFileText(bytes.buffer)
    const head = decodeHead(bytes.buffer, 16)
    expect(head).not.toBe(null)
    expect(head.length).toBeGreaterThan(0)
    expect(whole.startsWith(head)).toBe(true)
    // The cut is at the first ASCII byte from the size on, and all before it is in.
    const at = bytes.findIndex((b, i) => i >= 16 && b < 0x80)
    expect(head).toBe(decodeFileText(bytes.subarray(0, at < 0 ? bytes.length : at)))
  })

  it.each([
    ['empty', bytesOf('')],
    ['no more than twice the size', bytesOf(pad(32))],
  ])('%s: no beginning (the whole decode is as quick)', (_, bytes) => {
    expect(decodeHead(bytes.buffer, 16)).toBe(null)
  })

  it('a reader asked for it gives the beginning of the handed-over bytes once, before the text', async () => {
    const disk = createByteDisk()
    const json = '[' + '"数据",'.repeat(200_000) + '1]'
    disk.write('/d/a.json', bytesOf(json))
    const heads = []
    let resolved = false
    const reading = createDocumentReader({
      host: disk.host,
      readBytes: createHostByteReader({ host: disk.host, target: disk.page }),
      largeFrom: 10,
    })('/d/a.json', {
      head: (text) => heads.push({ text, resolved }),
    })
    const { text } = await reading
    resolved = true
    expect(text).toBe(json)
    expect(heads).toHaveLength(1)
    expect(heads[0].resolved).toBe(false)
    expect(heads[0].text.length).toBeGreaterThan(1000)
    expect(heads[0].text.length).toBeLessThan(json.length)
    expect(json.startsWith(heads[0].text)).toBe(true)
  })

  it('a document asks for it only when no recovered text replaces the file\'s', async () => {
    const asked = []
    const read = vi.fn(async (path, options) => {
      asked.push(options?.head !== undefined)
      options?.head?.('[1,')
      return { text: '[1, 2]', stamp: 's1' }
    })
    const host = { WatchFile: async () => {}, JournalRemove: async () => {}, JournalWrite: async () => {} }
    const heads = []
    const doc = createDocument('/d/a.json', { host, read, ask: async () => 'cancel', notifyError: () => {} })
    expect(await doc.load(undefined, { head: (t) => heads.push(t) })).toBe('[1, 2]')
    expect(heads).toEqual(['[1,'])
    const recovered = createDocument('/d/a.json', { host, read, ask: async () => 'cancel', notifyError: () => {} })
    expect(await recovered.load('[3]', { head: (t) => heads.push(t) })).toBe('[3]')
    expect(heads).toEqual(['[1,'])
    expect(asked).toEqual([true, false])
  })

  it.each([
    ['CRLF line ends', '[\r\n1,\r\n2]', '[\r\n1,'],
    ['a beginning cut between "\\r" and "\\n"', '[\r\n1,\r\n2]', '[\r\n1,\r'],
    ['a lone "\\r" before the cut', '["a\rb", 2]', '["a\r'],
  ])('%s: the beginning a document gives is the beginning of its editor text', async (_, file, start) => {
    const read = async (path, options) => {
      options?.head?.(start)
      return { text: file, stamp: 's1' }
    }
    const host = { WatchFile: async () => {}, JournalRemove: async () => {} }
    const heads = []
    const doc = createDocument('/d/a.json', { host, read, ask: async () => 'cancel', notifyError: () => {} })
    const text = await doc.load(undefined, { head: (t) => heads.push(t) })
    expect(heads).toHaveLength(1)
    expect(text.startsWith(heads[0])).toBe(true)
    expect(heads[0].length).toBeGreaterThan(0)
  })
})

describe('the handed-over buffer', () => {
  it('is given back (detached) once decoded, not before', async () => {
    const json = '[' + '"数据",'.repeat(300_000) + '1]'
    const bytes = bytesOf(json)
    let buffer = null
    let released = 0
    const readBytes = async () => {
      buffer = bytes.slice().buffer
      // The engine's detach, as far as a reader of the buffer can tell: its
      // bytes are gone.
      buffer.transfer = () => {
        released++
        new Uint8Array(buffer).fill(0)
        return new ArrayBuffer(0)
      }
      return buffer
    }
    const host = { FileStamp: async () => `1.0:${bytes.length}:1:1`, ReadDocument: async () => ({ text: '', stamp: '' }) }
    for (const head of [undefined, () => {}]) {
      released = 0
      const { text } = await createDocumentReader({ host, readBytes, largeFrom: 10 })('/d/a.json', { head })
      expect(text).toBe(json)
      expect(released).toBe(1)
    }
  })
})

describe('background work while a large file is read', () => {
  // Each case reads one file and records whether background work was held
  // while its bytes were taken, and after the read has ended.
  it.each([
    ['a small file through the host', 50, 'works', false],
    ['a large file from the endpoint', 5000, 'works', true],
    ['a large file whose fetch fails (read through the host then)', 5000, 'fails', true],
  ])('%s', async (_, size, fetchWay, heldDuringRead) => {
    const disk = createByteDisk()
    disk.write('/d/a.json', bytesOf('"' + 'x'.repeat(size - 2) + '"'))
    let held = null
    const fetchBytes = async (p) => {
      held = backgroundWorkHeld()
      if (fetchWay === 'fails') throw new Error('endpoint down')
      return disk.fetchBytes(p)
    }
    const host = {
      ...disk.host,
      async ReadDocument(p) {
        held ??= backgroundWorkHeld()
        return disk.host.ReadDocument(p)
      },
    }
    const { text } = await createDocumentReader({ host, fetchBytes, largeFrom: 100 })('/d/a.json')
    expect(text.length).toBe(size)
    expect(held).toBe(heldDuringRead)
    expect(backgroundWorkHeld()).toBe(false)
  })

  it('ends its hold when the file cannot be read at all', async () => {
    const disk = createByteDisk()
    disk.write('/d/a.json', bytesOf('"' + 'x'.repeat(500) + '"'))
    const host = {
      ...disk.host,
      async ReadDocument() {
        throw { code: 'permission_denied', message: 'denied' }
      },
    }
    const failing = async () => {
      throw new Error('endpoint down')
    }
    await expect(createDocumentReader({ host, fetchBytes: failing, largeFrom: 100 })('/d/a.json')).rejects.toMatchObject({
      code: 'permission_denied',
    })
    expect(backgroundWorkHeld()).toBe(false)
  })
})
