// Opening a file: the table of document types picks the view by the file's
// extension (any case), and the route carries the full path and the stem as
// its parameters. Every way a file reaches the page (the open dialog, files
// the host hands over from a drop, a first or a second start, the recent-files
// menu) ends here, so every route opens every type the same way. A file Kivo
// does not open is refused with a message that names it.
import { message } from 'ant-design-vue'
import { KivoApp } from '@/host/kivo-host.js'
import { docTypeOf } from '@/utils/doc-types.js'

export const OPEN_FAILED = '打开文件失败:'

/** The last element of `path` (after its last "/" or backslash). */
export function fileName(path) {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1)
}

// What the user reads when a file cannot be opened, by the host's reason.
const REFUSALS = {
  unsupported: (path) => `无法打开“${fileName(path)}”：不支持这种文件`,
  not_found: (path) => `无法打开“${path}”：文件不存在`,
  is_directory: (path) => `无法打开“${path}”：这是一个文件夹`,
}

/**
 * Tells the user that the file at `path` was not opened (`reason` one of
 * "unsupported", "not_found", "is_directory"; others read as "unsupported"),
 * and logs it with "打开文件失败:".
 */
export function refuseOpen(path, reason = 'unsupported') {
  const text = (REFUSALS[reason] ?? REFUSALS.unsupported)(path)
  console.error(OPEN_FAILED, new Error(text))
  message.error(text)
}

/**
 * The route location of the file at `path`:
 * { name: view route, params: { name: path, tabName: stem } }, the stem being
 * the file name without its extension (the whole name for a name such as
 * ".md"). Null when Kivo does not open files of that extension.
 */
export function fileLocation(path) {
  const type = docTypeOf(path)
  if (!type) return null
  const name = fileName(path)
  const stem = name.slice(0, name.lastIndexOf('.'))
  return { name: type.route, params: { name: path, tabName: stem || name } }
}

/**
 * Navigates (push) to the page of the file at `path`; the empty path (a
 * cancelled dialog) does nothing, a file Kivo does not open is refused with
 * a message. Once the file's page is shown, `recordOpen(path)` is called (by
 * default the host's recent-files record). Returns a promise that settles
 * when the navigation has ended (never rejects).
 */
export async function openPath(router, path, recordOpen = recordWithHost) {
  if (typeof path !== 'string' || path === '') return
  const location = fileLocation(path)
  if (!location) {
    refuseOpen(path, 'unsupported')
    return
  }
  try {
    await router.push(location)
  } catch (err) {
    console.error(OPEN_FAILED, err)
    return
  }
  const current = router.currentRoute.value
  if (current.name === location.name && current.params.name === path) recordOpen(path)
}

function recordWithHost(path) {
  KivoApp.NoteOpened(path).catch((err) => console.error(OPEN_FAILED, err))
}

/**
 * Opens paths one after another: each navigation starts when the one before
 * has ended. A new navigation cancels one still loading its view, so paths
 * handed over together (several dropped files) would otherwise leave only the
 * last one open.
 */
export function createOpenQueue(router, recordOpen = recordWithHost) {
  let last = Promise.resolve()
  return (path) => {
    last = last.then(() => openPath(router, path, recordOpen))
    return last
  }
}

/**
 * The flow behind File › Open: asks the host for a file with `SelectFile`,
 * then opens it. A cancelled dialog does nothing; a failing one is logged.
 */
export async function openFileDialog(
  router,
  selectFile = () => KivoApp.SelectFile(),
  recordOpen = recordWithHost,
) {
  let path
  try {
    path = await selectFile()
  } catch (err) {
    console.error(OPEN_FAILED, err)
    return
  }
  return openPath(router, path, recordOpen)
}
