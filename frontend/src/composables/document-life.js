// The life of one editable document (a Markdown or JSON file in its view):
// its path, the bytes last read or written, the text as edited, whether that
// text is saved, its crash-journal entry and the stamp of the file on disk.
// The views only hand it their text; everything between the editor and the
// file goes through here.
//
// Texts: the editor always gets the file's text with "\r\n" turned into "\n"
// (editors differ in how they keep line ends); a save turns every line end
// back into the file's own separator. A save without an edit writes the
// bytes last read or written, unchanged.
//
// Unsaved state: each edit bumps a version. The text is unsaved when its
// length differs from the saved text's (checked at once, O(1)); when the
// lengths agree the two texts are compared once the edits pause, so undoing
// back to the saved text clears the mark without a per-keystroke cost.
//
// Journal: while the document is unsaved its text goes to the host's crash
// journal at most `journalDelay` ms after an edit; the entry goes when the
// document is saved or its edits are discarded. The whole text is written
// once; after that each write sends only the part that changed since the
// previous one (found from the editor's change ranges, or by comparing with
// the text last sent), so typing into a large document costs a few bytes a
// second instead of the whole text. The whole text is written again once the
// changes sent add up to half of it. A large document whose editor reports
// where it changed does not even send its text once: the host copies the
// file's text into the journal (JournalWriteFromFile) and the page appends
// its edits to that.
import { reactive } from 'vue'

/** Default wait (ms) between an edit and its journal write. */
export const JOURNAL_DELAY = 1000
/** Wait (ms) after the last edit before a same-length text is compared. */
export const COMPARE_DELAY = 250
/** Changes sent (characters) below which the whole text is never rewritten. */
export const JOURNAL_REWRITE_MIN = 64 * 1024
/** Texts (characters) from which the journal starts from the file's own text. */
export const JOURNAL_FROM_FILE_MIN = 1024 * 1024

// Chunk (UTF-16 units) compared at once when looking for the changed part:
// the engine compares a chunk natively, far faster than a loop per character.
const DIFF_CHUNK = 4096

/**
 * The part of `next` that differs from `prev`: `{ from, to, text }` replaces
 * `prev`'s units [from, to) with `text` to give `next`; null when equal.
 */
export function changedPart(prev, next) {
  if (prev === next) return null
  const shorter = Math.min(prev.length, next.length)
  let from = 0
  while (from + DIFF_CHUNK <= shorter && prev.substring(from, from + DIFF_CHUNK) === next.substring(from, from + DIFF_CHUNK))
    from += DIFF_CHUNK
  while (from < shorter && prev.charCodeAt(from) === next.charCodeAt(from)) from++
  let tail = 0
  const room = shorter - from
  while (
    tail + DIFF_CHUNK <= room &&
    prev.substring(prev.length - tail - DIFF_CHUNK, prev.length - tail) ===
      next.substring(next.length - tail - DIFF_CHUNK, next.length - tail)
  )
    tail += DIFF_CHUNK
  while (tail < room && prev.charCodeAt(prev.length - tail - 1) === next.charCodeAt(next.length - tail - 1)) tail++
  return { from, to: prev.length - tail, text: next.substring(from, next.length - tail) }
}

function newGeneration() {
  const bytes = new Uint8Array(8)
  crypto.getRandomValues(bytes)
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
}

/** The first line separator of `text`: "\r\n" or "\n" (also for none). */
export function lineSeparatorOf(text) {
  const i = text.indexOf('\n')
  return i > 0 && text[i - 1] === '\r' ? '\r\n' : '\n'
}

/** `text` with every "\r\n" as "\n". */
export function toEditorText(text) {
  return text.includes('\r\n') ? text.replace(/\r\n/g, '\n') : text
}

// `head` given the beginning of a file's text as the beginning of the
// editor's text (toEditorText); a "\r" at its very end is left out, as it
// may be the first half of a line end.
function editorHead(head) {
  return (text) => {
    const lf = toEditorText(text)
    head(lf.endsWith('\r') ? lf.slice(0, -1) : lf)
  }
}

/** The editor's `text` with every line end written as `separator`. */
export function toFileText(text, separator) {
  const lf = toEditorText(text)
  return separator === '\n' ? lf : lf.replace(/\n/g, separator)
}

/** Last element of a path, for messages. */
export function fileName(path) {
  const parts = String(path).split('/').filter(Boolean)
  return parts.length ? parts[parts.length - 1] : String(path)
}

const REASONS = {
  permission_denied: '没有写入权限',
  no_space: '磁盘空间已满',
  is_directory: '该路径现在是一个文件夹，不是文件',
  not_found: '文件所在的文件夹已不存在',
  name_too_long: '文件名或路径太长',
  too_large: '文件太大',
}

/** A failed save in plain words: the file and the reason. */
export function saveFailureText(path, failure) {
  const reason = REASONS[failure?.code] ?? `写入时出错（${failure?.message ?? '未知错误'}）`
  return `无法保存“${fileName(path)}”：${reason}。`
}

/**
 * Creates the document of `path`.
 *
 * `deps`:
 * - `host`: the bound methods ReadDocument, SaveDocument, FileStamp,
 *   JournalWrite, JournalAppend, JournalRemove, WatchFile, UnwatchFile
 *   (promises).
 * - `ask({ title, content, buttons: [{ key, label }] })`: resolves with the
 *   chosen key ('cancel' when dismissed).
 * - `notifyError(text)`: tells the user about a failure.
 * - `read(path, { head, onStamp })`: reads the file as `{ text, stamp }` (default:
 *   the host's ReadDocument; see composables/read-document.js for large
 *   files); `head` (given only when the view asked for it) may be called with
 *   the text's beginning first; the large-file reader also tells `onStamp` the
 *   stamp before it reads.
 * - `journalDelay`, `compareDelay`: waits in ms (defaults above).
 *
 * The view attaches its editor with `attach({ getText, getLength, setText,
 * slice })`; `slice(from, to)` (optional) gives a part of the text in the
 * units of `getLength` without building the whole text, or null when it
 * cannot. A view whose editor reports where it changed passes
 * `{ from, to, inserted }` to `edited` (the units [from, to) of the text
 * before the change were replaced by `inserted` units).
 * Returns the document: `state` (reactive: loaded, dirty, missing,
 * changedOnDisk, saving) and the operations below.
 */
export function createDocument(path, deps) {
  const { host, ask, notifyError } = deps
  const read = deps.read ?? ((p) => host.ReadDocument(p))
  const journalDelay = deps.journalDelay ?? JOURNAL_DELAY
  const compareDelay = deps.compareDelay ?? COMPARE_DELAY

  const state = reactive({
    loaded: false,
    dirty: false,
    missing: false,
    changedOnDisk: false,
    saving: false,
  })
  let editor = null
  // What the file holds as far as this document knows.
  let savedBytes = ''
  let savedText = ''
  let separator = '\n'
  let stamp = ''
  let version = 0
  let savedVersion = 0
  let compareTimer = null
  let journalTimer = null
  let journaled = false
  // Journal calls run one after another, so changes reach the host in order.
  let journalQueue = Promise.resolve()
  // The text last sent to the journal: its generation ('' when the whole text
  // must be written next), length, and (when the editor reports no change
  // ranges) the text itself to compare with.
  let journalGen = ''
  let journalLength = 0
  let journalText = null
  let journalSent = 0
  // Since the last journal write: the units at the start and at the end that
  // did not change, the text's length, and whether every edit said where it was.
  let sameHead = Infinity
  let sameTail = Infinity
  let editLength = 0 // the text's length after the edits seen so far
  let rangesKnown = true
  // The same since the file's text (savedText) was taken: where the text may
  // differ from it, when every edit said where it was.
  let fileHead = Infinity
  let fileTail = Infinity
  let fileRangesKnown = true
  // Whether savedText is the file's bytes decoded without a replaced
  // malformed sequence (the host would have to replace them alike); null:
  // not looked at yet.
  let fileTextExact = null
  let watching = false
  let checking = null
  // A change reported while a save was under way, looked at once it ends.
  let checkAfterSave = false

  const currentText = () => (editor ? editor.getText() : savedText)

  function setDirty(value) {
    state.dirty = value || state.missing
  }

  function takeFile(bytes, newStamp) {
    savedBytes = bytes
    separator = lineSeparatorOf(bytes)
    savedText = toEditorText(bytes)
    stamp = newStamp ?? ''
    savedVersion = version
    resetFileChanges(true)
    fileTextExact = null
  }

  function resetFileChanges(known) {
    fileHead = fileTail = Infinity
    fileRangesKnown = known
  }

  /**
   * Reads the file. Resolves with the text for the editor: the file's text,
   * or `recovered` (unsaved text from the journal) when given, which leaves
   * the document unsaved. Rejects with the read error; the document then
   * refuses to save, unless recovered text was given. `head(text)`
   * (optional) may be called before that with the beginning of the file's
   * text, for a view to show while the rest is read (the text it resolves
   * with need not begin so: the file may change meanwhile); not when
   * recovered text was given. `onStamp(stamp)` is handed to the reader (see
   * `read`): a view learns the file's size from the read it starts rather
   * than asking the host again.
   */
  async function load(recovered, { head, onStamp = null } = {}) {
    try {
      const options = { onStamp }
      if (recovered == null && head) options.head = editorHead(head)
      const { text, stamp: s } = await read(path, options)
      takeFile(text, s)
    } catch (err) {
      if (recovered == null) throw err
      // The file is gone; the recovered text is all there is.
      takeFile('', '')
      state.missing = true
    }
    state.loaded = true
    if (!watching) {
      watching = true
      host.WatchFile(path).catch(() => {})
    }
    editLength = (recovered ?? savedText).length
    if (recovered != null) {
      version++
      // The recovered text's differences from the file are not known.
      resetFileChanges(false)
      setDirty(recovered !== savedText)
      if (state.dirty)
        journaled = true // the entry is there already
      else dropJournal()
      return recovered
    }
    setDirty(false)
    return savedText
  }

  // True when the text differs from the file's: only the part that edits may
  // have changed is compared when the editor said where each edit was.
  function differsFromFile() {
    const length = editor?.slice ? editor.getLength() : -1
    if (fileRangesKnown && length === savedText.length) {
      const from = Math.min(fileHead, length)
      const to = length - Math.min(fileTail, length - from)
      const part = editor.slice(from, to)
      if (part != null) return part !== savedText.slice(from, to)
    }
    return currentText() !== savedText
  }

  function compareNow() {
    clearTimeout(compareTimer)
    compareTimer = null
    setDirty(version !== savedVersion && differsFromFile())
  }

  function resetChanges(length) {
    sameHead = sameTail = Infinity
    editLength = length
    rangesKnown = true
  }

  // The text (or just its change) goes to the journal; `changes` is what the
  // edits since the last write said about where they were. Runs in
  // journalQueue, with `length` the text's length now.
  async function sendJournal(changes, length) {
    if (journalGen && changes.rangesKnown && changes.sameHead === Infinity) return // nothing changed
    if (!journalGen && (await journalFromFile(length))) return
    if (journalGen && changes.rangesKnown && editor?.slice) {
      const from = Math.min(changes.sameHead, length, journalLength)
      const tail = Math.min(changes.sameTail, length - from, journalLength - from)
      const text = editor.slice(from, length - tail)
      if (text != null) {
        await host.JournalAppend(path, journalGen, from, journalLength - tail, text, length)
        journalText = null
        journalSent += text.length
        journalLength = length
        return
      }
    }
    const current = editor?.slice?.(0, length) ?? currentText()
    const change = journalGen && journalText !== null ? changedPart(journalText, current) : undefined
    if (change === null) return
    if (change) {
      await host.JournalAppend(path, journalGen, change.from, change.to, change.text, current.length)
      journalSent += change.text.length
    } else {
      const gen = newGeneration()
      await host.JournalWrite(path, current, gen)
      journalGen = gen
      journalSent = 0
    }
    journalText = current
    journalLength = current.length
  }

  // The first write of a large document: the host copies the file's text and
  // the part edited since goes after it as one change. False when this does
  // not apply or the host refused (the file changed since it was read); the
  // whole text is written then.
  async function journalFromFile(length) {
    if (!editor?.slice || !host.JournalWriteFromFile || !fileRangesKnown || state.missing || !stamp) return false
    const base = savedText.length
    if (Math.max(length, base) < JOURNAL_FROM_FILE_MIN) return false
    if (fileTextExact === null) fileTextExact = !savedText.includes('\ufffd')
    if (!fileTextExact) return false
    // Taken now: edits made while the host writes come in the next change.
    const from = Math.min(fileHead, length, base)
    const tail = Math.min(fileTail, length - from, base - from)
    const text = editor.slice(from, length - tail)
    if (text == null) return false
    const gen = newGeneration()
    try {
      await host.JournalWriteFromFile(path, gen, stamp)
    } catch {
      return false
    }
    await host.JournalAppend(path, gen, from, base - tail, text, length)
    journalGen = gen
    journalText = null
    journalSent = text.length
    journalLength = length
    return true
  }

  async function writeJournal() {
    clearTimeout(journalTimer)
    journalTimer = null
    const run = async () => {
      try {
        if (state.dirty) {
          const length = editor ? editor.getLength() : savedText.length
          if (journalSent > Math.max(JOURNAL_REWRITE_MIN, length / 2)) journalGen = ''
          const changes = { sameHead, sameTail, rangesKnown }
          resetChanges(length)
          try {
            await sendJournal(changes, length)
          } catch (err) {
            journalGen = '' // the next write sends the whole text
            throw err
          }
          journaled = true
        } else if (journaled) {
          journaled = false
          journalGen = ''
          await host.JournalRemove(path)
        }
      } catch (err) {
        console.error('写入恢复记录失败:', err)
      }
    }
    journalQueue = journalQueue.then(run)
    return journalQueue
  }

  function scheduleJournal() {
    if (journalTimer === null) journalTimer = setTimeout(writeJournal, journalDelay)
  }

  /**
   * The editor's text changed (call on every edit; constant time). `change`
   * (optional): where, as `{ from, to, inserted }`.
   */
  function edited(change) {
    if (!state.loaded) return
    version++
    const length = editor ? editor.getLength() : 0
    if (change) {
      sameHead = Math.min(sameHead, change.from)
      sameTail = Math.min(sameTail, Math.max(0, editLength - change.to))
      fileHead = Math.min(fileHead, change.from)
      fileTail = Math.min(fileTail, Math.max(0, editLength - change.to))
    } else {
      rangesKnown = false
      fileRangesKnown = false
    }
    editLength = length
    if (length !== savedText.length) {
      clearTimeout(compareTimer)
      compareTimer = null
      setDirty(true)
    } else {
      clearTimeout(compareTimer)
      compareTimer = setTimeout(compareNow, compareDelay)
    }
    scheduleJournal()
  }

  /** Writes any pending journal entry at once (e.g. before quitting). */
  async function flushJournal() {
    if (compareTimer !== null) compareNow()
    if (journalTimer !== null || (state.dirty && !journaled)) await writeJournal()
  }

  async function dropJournal() {
    clearTimeout(journalTimer)
    journalTimer = null
    journaled = false
    journalGen = ''
    journalText = null
    journalQueue = journalQueue.then(() =>
      host.JournalRemove(path).catch((err) => console.error('删除恢复记录失败:', err)),
    )
    await journalQueue
  }

  // True when the file on disk is not the one last read or written.
  async function changedSinceLoad() {
    const now = await host.FileStamp(path)
    if (now === stamp) return false
    // Deleted since: saving recreates it.
    return now !== ''
  }

  /**
   * Writes the text to the file. Asks first when another program changed the
   * file since it was read. Resolves with true when written (or nothing was
   * to be written), false when refused, cancelled or failed (the failure is
   * shown to the user and the document stays unsaved).
   */
  async function save() {
    if (!state.loaded) {
      console.error('保存文件失败: 文件尚未读取', path)
      return false
    }
    if (compareTimer !== null) compareNow()
    state.saving = true
    try {
      if (await changedSinceLoad()) {
        const choice = await ask({
          title: '文件已在磁盘上被修改',
          content: `“${fileName(path)}”在打开后被其他程序修改过。保存会覆盖那些修改。`,
          buttons: [
            { key: 'overwrite', label: '覆盖', danger: true },
            { key: 'cancel', label: '取消' },
          ],
        })
        if (choice !== 'overwrite') return false
      }
      const text = currentText()
      const clean = !state.dirty && !state.missing && text === savedText
      const bytes = clean ? savedBytes : toFileText(text, separator)
      const startVersion = version
      const result = await host.SaveDocument(path, bytes)
      if (!result?.ok) {
        notifyError(saveFailureText(path, result))
        return false
      }
      savedBytes = bytes
      savedText = toEditorText(bytes)
      fileTextExact = null
      stamp = result.stamp ?? ''
      state.missing = false
      state.changedOnDisk = false
      // Edits typed while the write was under way stay unsaved (the ranges
      // since the old text still hold every place they may differ).
      if (version === startVersion) {
        resetFileChanges(true)
        savedVersion = version
        setDirty(false)
        await dropJournal()
      } else {
        compareNow()
      }
      return true
    } catch (err) {
      // A rejected call says its kind of failure like SaveDocument's answer does.
      notifyError(saveFailureText(path, { code: err?.code ?? 'io', message: err?.message ?? String(err) }))
      return false
    } finally {
      state.saving = false
      if (checkAfterSave) {
        checkAfterSave = false
        fileChanged()
      }
    }
  }

  /** Forgets the edits (the tab closes without saving): drops the journal entry. */
  async function discard() {
    clearTimeout(compareTimer)
    compareTimer = null
    await dropJournal()
  }

  async function reloadFromDisk() {
    const { text, stamp: s } = await read(path)
    takeFile(text, s)
    state.missing = false
    state.changedOnDisk = false
    editor?.setText(savedText)
    editLength = savedText.length
    version++
    savedVersion = version
    setDirty(false)
    if (journaled) await dropJournal()
  }

  async function checkDisk() {
    // The save's own write would look like another program's until the save
    // has its stamp.
    if (state.saving) {
      checkAfterSave = true
      return
    }
    const now = await host.FileStamp(path)
    if (now === stamp) return
    if (now === '') {
      // Deleted: the tab stays open and unsaved; a save creates the file again.
      state.missing = true
      setDirty(true)
      scheduleJournal()
      return
    }
    if (!state.dirty) {
      await reloadFromDisk()
    } else {
      state.changedOnDisk = true
    }
  }

  /** The host reported a change of the file: reload, or offer to. */
  function fileChanged() {
    if (!state.loaded) return Promise.resolve()
    // Changes arriving while one is looked at are looked at again after it.
    checking = (checking ?? Promise.resolve())
      .then(checkDisk)
      .catch((err) => console.error('读取文件失败:', err))
    return checking
  }

  /** The notice's "reload": the disk's text replaces the edits. */
  function reload() {
    return reloadFromDisk().catch((err) =>
      notifyError(`无法重新读取“${fileName(path)}”：${err?.message ?? err}`),
    )
  }

  /** The notice's "keep": the edits stay; a save will still ask first. */
  function keepEdits() {
    state.changedOnDisk = false
  }

  /** The view is gone for good (its tab closed). */
  function close() {
    clearTimeout(compareTimer)
    clearTimeout(journalTimer)
    compareTimer = journalTimer = null
    if (watching) host.UnwatchFile(path).catch(() => {})
    watching = false
    self.closed = true
  }

  function attach(e) {
    editor = e
  }

  const self = {
    path,
    closed: false,
    state,
    attach,
    load,
    edited,
    save,
    discard,
    flushJournal,
    fileChanged,
    reload,
    keepEdits,
    close,
    text: currentText,
  }
  return self
}
