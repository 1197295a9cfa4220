// A document's life against a scripted host that behaves like a real disk
// (a map of path to bytes and stamp): the unsaved mark, line ends, honest
// saves, the journal and changes made by other programs.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  createDocument,
  lineSeparatorOf,
  saveFailureText,
  toEditorText,
  toFileText,
} from '@/composables/document-life.js'
import { settleBeforeClose, settleBeforeQuit } from '@/composables/close-documents.js'
import { HostError } from '@/host/kivo-host.js'

// A disk: files by path with a stamp that changes on every write.
function createDisk() {
  const files = new Map()
  // The journal as a new start would read it: each entry's text with its
  // logged changes applied (a change that does not fit is refused, as the
  // host's reading would stop there).
  const journal = new Map()
  const generations = new Map()
  let next = 1
  const calls = []
  const disk = {
    files,
    journal,
    generations,
    calls,
    failNextSave: null,
    failNextAppend: false,
    write(path, bytes) {
      files.set(path, { bytes, stamp: `t${next++}` })
    },
    host: {
      async ReadDocument(path) {
        const f = files.get(path)
        if (!f) throw `open ${path}: no such file or directory`
        return { text: f.bytes, stamp: f.stamp }
      },
      async FileStamp(path) {
        return files.get(path)?.stamp ?? ''
      },
      async SaveDocument(path, bytes) {
        calls.push(['save', path, bytes])
        if (disk.failNextSave) {
          const failure = disk.failNextSave
          disk.failNextSave = null
          return { ok: false, ...failure }
        }
        disk.write(path, bytes)
        return { ok: true, stamp: files.get(path).stamp }
      },
      async JournalWrite(path, text, gen) {
        calls.push(['journal-write', path, text.length])
        journal.set(path, text)
        generations.set(path, gen)
        return true
      },
      async JournalAppend(path, gen, from, to, text, length) {
        calls.push(['journal-append', path, text.length])
        if (disk.failNextAppend) {
          disk.failNextAppend = false
          throw { code: 'no_space', message: 'write: No space left on device' }
        }
        const old = journal.get(path)
        if (generations.get(path) !== gen || old === undefined) throw new Error('change of another generation')
        if (!(from <= to && to <= old.length)) throw new Error(`change [${from}, ${to}) outside ${old.length}`)
        const next = old.slice(0, from) + text + old.slice(to)
        if (next.length !== length) throw new Error(`length ${next.length}, said ${length}`)
        journal.set(path, next)
        return true
      },
      async JournalRemove(path) {
        journal.delete(path)
        generations.delete(path)
        return true
      },
      async WatchFile() {},
      async UnwatchFile() {},
    },
  }
  return disk
}

// An editor holding a text, as the views attach theirs.
function createEditor() {
  const editor = {
    value: '',
    getText: () => editor.value,
    getLength: () => editor.value.length,
    setText: (t) => (editor.value = t),
  }
  return editor
}

let disk
let answers
let errors
let asked

// The user: records each question and gives the next scripted answer.
async function ask(question) {
  asked.push(question)
  return answers.shift() ?? 'cancel'
}

async function openDoc(path, bytes, recovered) {
  if (bytes !== undefined) disk.write(path, bytes)
  const doc = createDocument(path, { host: disk.host, ask, notifyError: (text) => errors.push(text) })
  const editor = createEditor()
  doc.attach(editor)
  editor.value = await doc.load(recovered)
  const type = async (text) => {
    editor.value = text
    doc.edited()
  }
  return { doc, editor, type }
}

beforeEach(() => {
  vi.useFakeTimers()
  disk = createDisk()
  answers = []
  errors = []
  asked = []
})
afterEach(() => vi.useRealTimers())

describe('line ends', () => {
  it.each([
    ['a\r\nb\r\n', '\r\n', 'a\nb\n'],
    ['a\nb\n', '\n', 'a\nb\n'],
    ['one line', '\n', 'one line'],
    ['\r\nfirst empty', '\r\n', '\nfirst empty'],
    ['mixed\nthen\r\n', '\n', 'mixed\nthen\n'],
  ])('%j: separator %j, editor text %j', (bytes, separator, shown) => {
    expect(lineSeparatorOf(bytes)).toBe(separator)
    expect(toEditorText(bytes)).toBe(shown)
  })

  it('writes every line end with the file separator', () => {
    expect(toFileText('a\nb\r\nc', '\r\n')).toBe('a\r\nb\r\nc')
    expect(toFileText('a\r\nb', '\n')).toBe('a\nb')
  })

  it('saves a CRLF file without an edit byte for byte, and an edited one with CRLF', async () => {
    const bytes = '# t\r\n\r\nbody\r\n'
    const { doc, editor, type } = await openDoc('/d/crlf.md', bytes)
    expect(editor.value).toBe('# t\n\nbody\n')
    expect(await doc.save()).toBe(true)
    expect(disk.files.get('/d/crlf.md').bytes).toBe(bytes)
    await type('# t\n\nbody\nmore\n')
    expect(await doc.save()).toBe(true)
    expect(disk.files.get('/d/crlf.md').bytes).toBe('# t\r\n\r\nbody\r\nmore\r\n')
  })

  it('keeps a file with mixed line ends as it is when saved without an edit', async () => {
    const bytes = 'a\r\nb\nc\r\n'
    const { doc } = await openDoc('/d/mixed.md', bytes)
    await doc.save()
    expect(disk.files.get('/d/mixed.md').bytes).toBe(bytes)
  })
})

describe('unsaved mark', () => {
  it('appears on an edit, clears on a save and on undoing back to the saved text', async () => {
    const { doc, type } = await openDoc('/d/a.md', 'abc')
    expect(doc.state.dirty).toBe(false)
    await type('abcd')
    expect(doc.state.dirty).toBe(true)
    await type('abc')
    // Same length: compared once the edits pause.
    await vi.advanceTimersByTimeAsync(300)
    expect(doc.state.dirty).toBe(false)
    await type('abx')
    await vi.advanceTimersByTimeAsync(300)
    expect(doc.state.dirty).toBe(true)
    expect(await doc.save()).toBe(true)
    expect(doc.state.dirty).toBe(false)
    expect(disk.files.get('/d/a.md').bytes).toBe('abx')
  })

  it('does not compare whole texts on each keystroke', async () => {
    const { doc, editor } = await openDoc('/d/a.md', 'x'.repeat(1000))
    const getText = vi.spyOn(editor, 'getText')
    for (let i = 0; i < 50; i++) {
      editor.value = 'x'.repeat(1000 + i + 1)
      doc.edited()
    }
    expect(getText).not.toHaveBeenCalled()
    expect(doc.state.dirty).toBe(true)
  })
})

describe('honest saves', () => {
  it.each([
    ['permission_denied', '没有写入权限'],
    ['no_space', '磁盘空间已满'],
    ['is_directory', '文件夹'],
    ['io', 'EIO happened'],
  ])('a failed save (%s) says why, names the file and stays unsaved', async (code, words) => {
    const { doc, type } = await openDoc('/d/notes.md', 'old')
    await type('new text')
    disk.failNextSave = { code, message: 'EIO happened' }
    expect(await doc.save()).toBe(false)
    expect(errors).toHaveLength(1)
    expect(errors[0]).toContain('notes.md')
    expect(errors[0]).toContain(words)
    expect(doc.state.dirty).toBe(true)
    expect(disk.files.get('/d/notes.md').bytes).toBe('old')
  })

  it.each([
    ['permission_denied', '没有写入权限'],
    ['bad_arguments', 'SaveDocument: argument 2 has the wrong type'],
  ])('a rejected save call (%s) says why by the error code', async (code, words) => {
    const { doc, type } = await openDoc('/d/notes.md', 'old')
    await type('new text')
    disk.host.SaveDocument = async () => {
      throw new HostError(code, 'SaveDocument: argument 2 has the wrong type (null)')
    }
    expect(await doc.save()).toBe(false)
    expect(errors).toHaveLength(1)
    expect(errors[0]).toContain('notes.md')
    expect(errors[0]).toContain(words)
    expect(doc.state.dirty).toBe(true)
  })

  it('names the reason in plain words', () => {
    expect(saveFailureText('/a/b/c.json', { code: 'no_space' })).toBe('无法保存“c.json”：磁盘空间已满。')
  })

  it('refuses to save a document whose read failed', async () => {
    const doc = createDocument('/d/missing.md', { host: disk.host, ask: vi.fn(), notifyError: vi.fn() })
    doc.attach(createEditor())
    await expect(doc.load()).rejects.toMatch('no such file')
    expect(await doc.save()).toBe(false)
    expect(disk.calls).toEqual([])
  })
})

describe('journal', () => {
  it('holds the unsaved text within a second of an edit and loses it on save', async () => {
    const { doc, type } = await openDoc('/d/a.md', 'saved')
    await type('saved and typed')
    expect(disk.journal.has('/d/a.md')).toBe(false)
    await vi.advanceTimersByTimeAsync(1000)
    expect(disk.journal.get('/d/a.md')).toBe('saved and typed')
    // Typing on: written again within the next second, not only after a pause.
    for (let i = 0; i < 10; i++) {
      await type('saved and typed' + 'x'.repeat(i + 1))
      await vi.advanceTimersByTimeAsync(150)
    }
    expect(disk.journal.get('/d/a.md')).toMatch(/^saved and typedx{6,}$/)
    await doc.save()
    expect(disk.journal.has('/d/a.md')).toBe(false)
  })

  it('drops the entry when the edits are discarded and when they are undone', async () => {
    const { doc, type } = await openDoc('/d/a.md', 'abc')
    await type('abcd')
    await vi.advanceTimersByTimeAsync(1000)
    expect(disk.journal.has('/d/a.md')).toBe(true)
    await type('abc')
    await vi.advanceTimersByTimeAsync(1000)
    expect(disk.journal.has('/d/a.md')).toBe(false)
    await type('abcde')
    await doc.flushJournal()
    expect(disk.journal.get('/d/a.md')).toBe('abcde')
    await doc.discard()
    expect(disk.journal.has('/d/a.md')).toBe(false)
  })

  it('restores recovered text as unsaved, also when the file is gone', async () => {
    disk.journal.set('/d/a.md', 'recovered')
    const { doc, editor } = await openDoc('/d/a.md', 'on disk', 'recovered')
    expect(editor.value).toBe('recovered')
    expect(doc.state.dirty).toBe(true)
    const gone = await openDoc('/d/gone.md', undefined, 'only here')
    expect(gone.editor.value).toBe('only here')
    expect(gone.doc.state.dirty).toBe(true)
    expect(await gone.doc.save()).toBe(true)
    expect(disk.files.get('/d/gone.md').bytes).toBe('only here')
  })
})

describe('changes on disk', () => {
  it('reloads a clean document silently', async () => {
    const { doc, editor } = await openDoc('/d/a.md', 'one')
    disk.write('/d/a.md', 'two\r\n')
    await doc.fileChanged()
    expect(editor.value).toBe('two\n')
    expect(doc.state.dirty).toBe(false)
    expect(doc.state.changedOnDisk).toBe(false)
  })

  it('ignores the report of its own save', async () => {
    const { doc, editor, type } = await openDoc('/d/a.md', 'one')
    await type('one more')
    await doc.save()
    await type('one more!')
    await doc.fileChanged()
    expect(editor.value).toBe('one more!')
    expect(doc.state.changedOnDisk).toBe(false)
  })

  it('notices a change reported while its own save was under way', async () => {
    const { doc, editor, type } = await openDoc('/d/a.md', 'one')
    await type('mine')
    // The host reports the save's own write, and then another program's,
    // before the save has answered.
    const save = disk.host.SaveDocument
    disk.host.SaveDocument = async (path, bytes) => {
      const answer = await save(path, bytes)
      await doc.fileChanged()
      disk.write(path, 'theirs')
      await doc.fileChanged()
      return answer
    }
    expect(await doc.save()).toBe(true)
    await vi.waitFor(() => expect(editor.value).toBe('theirs'))
    expect(doc.state.dirty).toBe(false)
  })

  it('offers a reload to a dirty document and asks before a save overwrites the change', async () => {
    const { doc, editor, type } = await openDoc('/d/a.md', 'one')
    await type('mine')
    disk.write('/d/a.md', 'theirs')
    await doc.fileChanged()
    expect(doc.state.changedOnDisk).toBe(true)
    expect(editor.value).toBe('mine')
    doc.keepEdits()
    answers.push('cancel')
    expect(await doc.save()).toBe(false)
    expect(asked).toHaveLength(1)
    expect(disk.files.get('/d/a.md').bytes).toBe('theirs')
    answers.push('overwrite')
    expect(await doc.save()).toBe(true)
    expect(disk.files.get('/d/a.md').bytes).toBe('mine')
  })

  it('reload takes the disk text and clears the mark', async () => {
    const { doc, editor, type } = await openDoc('/d/a.md', 'one')
    await type('mine')
    disk.write('/d/a.md', 'theirs')
    await doc.fileChanged()
    await doc.reload()
    expect(editor.value).toBe('theirs')
    expect(doc.state.dirty).toBe(false)
  })

  it('keeps a deleted file open and unsaved; a save recreates it without asking', async () => {
    const { doc } = await openDoc('/d/a.md', 'kept')
    disk.files.delete('/d/a.md')
    await doc.fileChanged()
    expect(doc.state.missing).toBe(true)
    expect(doc.state.dirty).toBe(true)
    expect(await doc.save()).toBe(true)
    expect(asked).toEqual([])
    expect(disk.files.get('/d/a.md').bytes).toBe('kept')
    expect(doc.state.dirty).toBe(false)
  })
})

// A seeded sequence of edits as a user types them (inserts, deletions,
// replacements, CJK and emoji among them) near a caret that jumps elsewhere
// every 20 edits; each step gives the new text and the change as
// { from, to, inserted }.
function* editsOf(text, count, seed = 7) {
  let x = seed
  const rand = (n) => {
    x = (x * 1103515245 + 12345) % 2147483648
    return x % n
  }
  const pieces = ['a', 'xyz', '文字', '😀', '\n', '']
  let caret = 0
  for (let i = 0; i < count; i++) {
    if (i % 20 === 0) caret = rand(text.length + 1)
    const from = Math.max(0, Math.min(text.length, caret + rand(9) - 4))
    const to = Math.min(text.length, from + (rand(3) === 0 ? rand(20) : 0))
    const insert = pieces[rand(pieces.length)]
    text = text.slice(0, from) + insert + text.slice(to)
    caret = from + insert.length
    yield { text, change: { from, to, inserted: insert.length } }
  }
}

describe('journal of a large document', () => {
  const big = Array.from({ length: 20000 }, (_, i) => `line ${i} 行`).join('\n')

  it.each([
    ['comparing texts (an editor without change ranges)', false],
    ['from the change ranges the editor reports', true],
  ])('sends the whole text once, then only what changed: %s', async (_, ranged) => {
    const { doc, editor } = await openDoc('/d/big.md', big)
    let wholeTexts = 0
    if (ranged) {
      editor.slice = (from, to) => editor.value.slice(from, to)
      const getText = editor.getText
      editor.getText = () => {
        wholeTexts++
        return getText()
      }
    }
    let step = 0
    for (const { text, change } of editsOf(big, 60)) {
      editor.value = text
      doc.edited(ranged ? change : undefined)
      // Several edits per journal write, and writes while typing goes on.
      if (++step % 4 === 0) await vi.advanceTimersByTimeAsync(1000)
    }
    await doc.flushJournal()
    expect(disk.journal.get('/d/big.md')).toBe(editor.value)
    const writes = disk.calls.filter((c) => c[0] === 'journal-write')
    const appends = disk.calls.filter((c) => c[0] === 'journal-append')
    expect(writes).toHaveLength(1)
    expect(appends.length).toBeGreaterThan(10)
    expect(Math.max(...appends.map((c) => c[2]))).toBeLessThan(100)
    // With ranges the document never builds its whole text after the first write.
    if (ranged) expect(wholeTexts).toBe(0)
  })

  it('writes the whole text again once the changes add up to half of it', async () => {
    const { doc, type } = await openDoc('/d/a.md', 'start')
    let text = 'start'
    for (let i = 0; i < 40; i++) {
      text += 'y'.repeat(4000)
      await type(text)
      await vi.advanceTimersByTimeAsync(1000)
    }
    expect(disk.journal.get('/d/a.md')).toBe(text)
    expect(disk.calls.filter((c) => c[0] === 'journal-write').length).toBeGreaterThan(1)
  })

  it('after a failed write the next one sends the whole text', async () => {
    const { doc, type } = await openDoc('/d/a.md', 'abc')
    await type('abcd')
    await vi.advanceTimersByTimeAsync(1000)
    disk.failNextAppend = true
    await type('abcde')
    await vi.advanceTimersByTimeAsync(1000)
    expect(disk.journal.get('/d/a.md')).toBe('abcd')
    await type('abcdef')
    await doc.flushJournal()
    expect(disk.journal.get('/d/a.md')).toBe('abcdef')
    expect(disk.calls.filter((c) => c[0] === 'journal-write')).toHaveLength(2)
  })
})

describe('journal of a large document started from its file', () => {
  // Over a million characters, CRLF on disk: the editor holds LF.
  const bytes = Array.from({ length: 90000 }, (_, i) => `line ${i} 行`).join('\r\n')

  // The host's copy of the file into the journal (the page sends no text).
  function allowFromFile() {
    disk.host.JournalWriteFromFile = async (path, gen, stamp) => {
      disk.calls.push(['journal-from-file', path])
      const f = disk.files.get(path)
      if (!f || f.stamp !== stamp) throw { code: 'invalid_argument', message: 'the file changed since it was read' }
      disk.journal.set(path, toEditorText(f.bytes))
      disk.generations.set(path, gen)
      return true
    }
  }

  async function openRanged(path, recovered) {
    const opened = await openDoc(path, bytes, recovered)
    const { editor } = opened
    editor.slice = (from, to) => editor.value.slice(from, to)
    opened.wholeTexts = 0
    const getText = editor.getText
    editor.getText = () => {
      opened.wholeTexts++
      return getText()
    }
    return opened
  }

  it('sends no whole text: the host copies the file, the edits follow as changes', async () => {
    allowFromFile()
    const opened = await openRanged('/d/big.json')
    const { doc, editor } = opened
    let step = 0
    for (const { text, change } of editsOf(editor.value, 40, 3)) {
      editor.value = text
      doc.edited(change)
      if (++step % 5 === 0) await vi.advanceTimersByTimeAsync(1000)
    }
    await doc.flushJournal()
    expect(disk.journal.get('/d/big.json')).toBe(editor.value)
    const kinds = disk.calls.map((c) => c[0]).filter((k) => k.startsWith('journal'))
    expect(kinds[0]).toBe('journal-from-file')
    expect(kinds).not.toContain('journal-write')
    expect(Math.max(...disk.calls.filter((c) => c[0] === 'journal-append').map((c) => c[2]))).toBeLessThan(200)
    expect(opened.wholeTexts).toBe(0)
    // Saved: the file and the text agree again, the entry goes.
    expect(await doc.save()).toBe(true)
    expect(disk.journal.has('/d/big.json')).toBe(false)
  })

  it.each([
    ['the file changed on disk since it was read', 'changed'],
    ['the text came from the journal, not the file', 'recovered'],
    ['an edit did not say where it was', 'unranged'],
    ['the host cannot copy files into the journal', 'no-host'],
  ])('writes the whole text when %s', async (_, kind) => {
    if (kind !== 'no-host') allowFromFile()
    const recovered = kind === 'recovered' ? toEditorText(bytes) + ' ' : undefined
    const { doc, editor } = await openRanged('/d/big.json', recovered)
    if (kind === 'changed') disk.write('/d/big.json', bytes + ' ')
    editor.value = 'x' + editor.value
    doc.edited(kind === 'unranged' ? undefined : { from: 0, to: 0, inserted: 1 })
    await doc.flushJournal()
    expect(disk.journal.get('/d/big.json')).toBe(editor.value)
    expect(disk.calls.filter((c) => c[0] === 'journal-write')).toHaveLength(1)
  })

  it('clears the unsaved mark after undoing back to the file text by comparing only the edited part', async () => {
    const opened = await openRanged('/d/big.json')
    const { doc, editor } = opened
    const text = editor.value
    const at = text.length - 10
    editor.value = text.slice(0, at) + 'Z' + text.slice(at + 1)
    doc.edited({ from: at, to: at + 1, inserted: 1 })
    await vi.advanceTimersByTimeAsync(300)
    expect(doc.state.dirty).toBe(true)
    editor.value = text
    doc.edited({ from: at, to: at + 1, inserted: 1 })
    await vi.advanceTimersByTimeAsync(300)
    expect(doc.state.dirty).toBe(false)
    expect(opened.wholeTexts).toBe(0)
  })
})

describe('closing and quitting', () => {
  it.each([
    ['save', true, 'edited', false],
    ['discard', true, 'old', false],
    ['cancel', false, 'old', true],
  ])('closing an unsaved tab, answer %s', async (answer, closes, onDisk, journalKept) => {
    const { doc, type } = await openDoc('/d/a.md', 'old')
    await type('edited')
    await doc.flushJournal()
    answers.push(answer)
    expect(await settleBeforeClose([doc], ask)).toBe(closes)
    expect(asked[0].buttons.map((b) => b.label)).toEqual(['保存', '不保存', '取消'])
    expect(asked[0].content).toContain('a.md')
    expect(disk.files.get('/d/a.md').bytes).toBe(onDisk)
    expect(disk.journal.has('/d/a.md')).toBe(journalKept)
  })

  it('a save that fails keeps the tab open', async () => {
    const { doc, type } = await openDoc('/d/a.md', 'old')
    await type('edited')
    answers.push('save')
    disk.failNextSave = { code: 'permission_denied', message: 'x' }
    expect(await settleBeforeClose([doc], ask)).toBe(false)
    expect(errors).toHaveLength(1)
  })

  it('closing clean tabs asks nothing', async () => {
    const { doc } = await openDoc('/d/a.md', 'old')
    expect(await settleBeforeClose([doc, undefined], ask)).toBe(true)
    expect(asked).toEqual([])
  })

  it('quitting asks once, naming every unsaved document', async () => {
    const a = await openDoc('/d/a.md', 'a')
    const b = await openDoc('/d/b.json', '[]')
    const c = await openDoc('/d/c.md', 'c')
    await a.type('a!')
    await b.type('[1]')
    answers.push('saveAll')
    expect(await settleBeforeQuit([a.doc, b.doc, c.doc], ask)).toBe(true)
    expect(asked).toHaveLength(1)
    expect(asked[0].content).toContain('a.md')
    expect(asked[0].content).toContain('b.json')
    expect(asked[0].content).not.toContain('c.md')
    expect(asked[0].buttons.map((x) => x.label)).toEqual(['全部保存', '不保存', '取消'])
    expect(disk.files.get('/d/a.md').bytes).toBe('a!')
    expect(disk.files.get('/d/b.json').bytes).toBe('[1]')
  })

  it('quitting: cancel keeps running with the journal written; discard drops it', async () => {
    const a = await openDoc('/d/a.md', 'a')
    await a.type('a!')
    answers.push('cancel')
    expect(await settleBeforeQuit([a.doc], ask)).toBe(false)
    expect(disk.journal.get('/d/a.md')).toBe('a!')
    answers.push('discard')
    expect(await settleBeforeQuit([a.doc], ask)).toBe(true)
    expect(disk.journal.has('/d/a.md')).toBe(false)
    expect(disk.files.get('/d/a.md').bytes).toBe('a')
  })

  it('quitting without unsaved documents asks nothing', async () => {
    const a = await openDoc('/d/a.md', 'a')
    expect(await settleBeforeQuit([a.doc], ask)).toBe(true)
    expect(asked).toEqual([])
  })
})
