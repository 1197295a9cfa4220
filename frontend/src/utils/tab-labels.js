// Display labels of the open tabs. A tab is labelled with its file's name
// without extension (the route's `tabName`). When several open files would
// get the same label, each of them also shows the shortest end of its folder
// that no other of them shares, as other tabbed editors do:
//   /x/a/data.json, /x/b/data.json      → "data — a/", "data — b/"
//   /p/a/data.json, /q/a/data.json      → "data — p/a/", "data — q/a/"
//   /x/data.json, /x/data.md            → "data.json", "data.md"
// Only the labels change: routes and the stored tab list keep the full path.

export const LABEL_SEPARATOR = ' — '

// The path split into its folder's parts and the file name; the separator is
// the one the path uses (backslash for Windows paths).
function splitPath(path) {
  const sep = path.lastIndexOf('\\') > path.lastIndexOf('/') ? '\\' : '/'
  const parts = path.split(/[\\/]/)
  const file = parts.pop()
  return { folder: parts, file, sep }
}

// The last `n` parts of `folder`, joined, with a trailing separator. Longer
// than the folder: the whole folder as written (a leading empty part is the
// root of an absolute path).
function folderTail(folder, n, sep) {
  const tail = folder.slice(Math.max(0, folder.length - n))
  return tail.join(sep) + sep
}

function sameFolder(a, b) {
  return a.length === b.length && a.every((part, i) => part === b[i])
}

/**
 * Labels for `entries` (tab entries: { fullPath, params: { name, tabName } }).
 * Returns a Map from each entry's fullPath to its label; an entry whose
 * label needs no folder part maps to its `tabName` unchanged (empty for a
 * page without one). Pure; the page's script thread.
 */
export function tabLabels(entries) {
  const labels = new Map()
  const groups = new Map()
  for (const entry of entries) {
    const base = entry?.params?.tabName ?? ''
    labels.set(entry.fullPath, base)
    const path = entry?.params?.name
    if (!base || typeof path !== 'string' || path === '') continue
    if (!groups.has(base)) groups.set(base, [])
    groups.get(base).push({ entry, base, ...splitPath(path) })
  }
  for (const group of groups.values()) {
    if (group.length < 2) continue
    // Files in one folder differ only by their extension: show it.
    for (const item of group) {
      const folderShared = group.some((o) => o !== item && sameFolder(o.folder, item.folder))
      item.name = folderShared ? item.file : item.base
    }
    for (const item of group) {
      // Folder parts are needed against files in other folders showing the
      // same name.
      const rivals = group.filter((o) => o.name === item.name && !sameFolder(o.folder, item.folder))
      if (rivals.length === 0) {
        labels.set(item.entry.fullPath, item.name)
        continue
      }
      let n = 1
      while (
        n < item.folder.length &&
        rivals.some((o) => folderTail(o.folder, n, o.sep) === folderTail(item.folder, n, item.sep))
      ) {
        n += 1
      }
      labels.set(item.entry.fullPath, `${item.name}${LABEL_SEPARATOR}${folderTail(item.folder, n, item.sep)}`)
    }
  }
  return labels
}
