// Opening a large Markdown file: the preview is first rendered from the
// beginning of the document only (what fills the first screens), and the whole
// document right after that has been drawn. Rendering a 1 MB document takes
// seconds; its first 32 KB take a few tens of milliseconds. References that
// are defined further down show as plain text until the whole document is in.
//
// The view asks for it with `renderPrefixFirst(editorId, renderAll)` just
// before it hands the text to the editor; `prefixFirstPlugin` (markdown-it,
// one instance per editor) then renders the next large document of that
// editor in part and calls `renderAll` once that part has been painted.

import { splitChunks } from './markdown-render.js'

/** Documents shorter than this (characters) are rendered whole at once. */
export const PREFIX_FROM = 256 * 1024
/** About this much of the document is rendered first. */
export const PREFIX_SIZE = 32 * 1024

const requests = new Map() // editorId → renderAll

/** Asks for the next large rendering of editor `editorId` to go in two steps. */
export function renderPrefixFirst(editorId, renderAll) {
  requests.set(editorId, renderAll)
}

/** Forgets a request that was not used (e.g. the view is closing). */
export function cancelPrefixFirst(editorId) {
  requests.delete(editorId)
}

/**
 * Where to cut `src` for a first rendering of about `size` characters: at the
 * start of a line after an empty line at or past `size`, outside fenced code
 * blocks. Returns src.length when there is no such place.
 */
export function prefixEnd(src, size) {
  let fence = null // the marker of the open fence, e.g. "```"
  let pos = 0
  let blank = false
  while (pos < src.length) {
    let eol = src.indexOf('\n', pos)
    if (eol < 0) eol = src.length
    const line = src.slice(pos, eol)
    const m = /^ {0,3}(`{3,}|~{3,})/.exec(line)
    if (fence) {
      if (m && m[1][0] === fence[0] && m[1].length >= fence.length && line.trim() === m[1]) fence = null
    } else if (m) {
      fence = m[1]
    } else if (pos >= size && blank && line.trim() !== '' && !/^\s/.test(line)) {
      return pos
    }
    blank = !fence && line.trim() === ''
    pos = eol + 1
  }
  return src.length
}

/**
 * Where the Markdown worker cuts `src` for a first rendering of about `size`
 * characters: the start of the first of its chunks (see splitChunks) at or
 * past `size`, so the part renders as it does in the whole document (also
 * around math blocks, lists, raw HTML). Returns src.length when there is
 * no such place. Only the text up to the cut is looked at.
 */
export function firstPartEnd(src, size) {
  let end = 0
  for (const chunk of splitChunks(src, size)) end += chunk.text.length
  return end
}

/**
 * Where to cut `beginning`, the first part of a longer text, for a first
 * rendering of about `size` characters: the cut `firstPartEnd` makes in the
 * whole text, found within complete lines of `beginning` (a line the
 * beginning ends inside may read differently once whole, e.g. "``" of
 * "```"). Returns 0 when the beginning holds no such cut.
 */
export function beginningEnd(beginning, size) {
  const lines = beginning.lastIndexOf('\n') + 1
  const end = firstPartEnd(lines === beginning.length ? beginning : beginning.slice(0, lines), size)
  return end < lines ? end : 0
}

/** markdown-it plugin; options: { editorId } as the editor passes them. */
export function prefixFirstPlugin(md, { editorId } = {}) {
  const render = md.render.bind(md)
  md.render = (src, env) => {
    const renderAll = requests.get(editorId)
    if (!renderAll || src.length < PREFIX_FROM) return render(src, env)
    requests.delete(editorId)
    const end = prefixEnd(src, PREFIX_SIZE)
    // After the part has been painted: a frame, then a task.
    requestAnimationFrame(() => setTimeout(renderAll, 0))
    return render(src.slice(0, end), env)
  }
}
