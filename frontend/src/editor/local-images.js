// Local images in a Markdown document. The preview is a page of its own
// origin, so `![](img/shot.png)` would resolve against the page, not against
// the document. Image sources that name a local file (a relative path,
// resolved against the document's folder, or an absolute path) are rewritten
// to the host's file endpoint and fetched with CORS (`crossorigin`), which the
// endpoint requires of another origin. Remote (http, https, protocol-relative)
// and inline (data:, blob:) sources stay as written.
//
// The editor's view registers its document with `setImageFolder(editorId,
// documentPath, endpointBase)`; the plugin looks the folder up at each render.

const folders = new Map() // editorId → { dir, sep, base }

/** The folder of `path` and the separator it uses ("/" or "\"). */
function folderOf(path) {
  const sep = path.includes('\\') && !path.includes('/') ? '\\' : '/'
  const i = path.lastIndexOf(sep)
  return { dir: i >= 0 ? path.slice(0, i) : '', sep }
}

/**
 * Where the images of the document at `documentPath` resolve: its folder and
 * the start of the endpoint's file URLs (see utils/source-url.js), as a plain
 * object that can also go to a worker; null without an endpoint.
 */
export function imageFolderOf(documentPath, endpointBase) {
  return endpointBase == null ? null : { ...folderOf(String(documentPath)), base: endpointBase }
}

/**
 * Images of the editor `editorId` resolve against the folder of
 * `documentPath` and load from the endpoint whose file URLs start with
 * `endpointBase`. A null base forgets the editor.
 */
export function setImageFolder(editorId, documentPath, endpointBase) {
  const folder = imageFolderOf(documentPath, endpointBase)
  if (folder) folders.set(editorId, folder)
  else folders.delete(editorId)
}

const REMOTE = /^(?:[a-z][a-z0-9+.-]*:|\/\/|#)/i
const WINDOWS_ABSOLUTE = /^[a-z]:[\\/]/i

/**
 * The local path an image source names, or null when it is not local: `src`
 * as written in the document (percent escapes allowed, query and fragment
 * ignored), resolved against folder `dir` with separator `sep`.
 */
export function localImagePath(src, dir, sep = '/') {
  let s = String(src).trim()
  if (!s) return null
  if (/^file:\/\//i.test(s)) s = s.slice(7)
  else if (WINDOWS_ABSOLUTE.test(s)) s = s.replace(/[\\/]/g, sep)
  else if (REMOTE.test(s)) return null
  s = s.replace(/[?#].*$/, '')
  try {
    s = decodeURIComponent(s)
  } catch {
    // A lone "%" is part of the name.
  }
  if (!s) return null
  const windows = sep === '\\'
  const absolute = s.startsWith('/') || (windows && s.startsWith('\\')) || WINDOWS_ABSOLUTE.test(s)
  const parts = absolute ? [] : dir.split(sep)
  const root = absolute ? (WINDOWS_ABSOLUTE.test(s) ? '' : sep) : ''
  const isRoot = (part) => part === '' || /^[a-z]:$/i.test(part)
  for (const part of s.split(windows ? /[\\/]/ : '/')) {
    if (part === '' || part === '.') continue
    if (part === '..') {
      // Never above the root of the file system or of the drive.
      if (parts.length > 0 && !(parts.length === 1 && isRoot(parts[0]))) parts.pop()
      continue
    }
    parts.push(part)
  }
  const joined = parts.join(sep)
  return absolute ? root + joined : joined
}

// The endpoint URL of local image source `src`, or null.
function endpointUrl(src, folder, encode) {
  const path = localImagePath(src, folder.dir, folder.sep)
  return path == null ? null : folder.base + encode(path)
}

const escapeAttr = (s) => s.replace(/&/g, '&amp;').replace(/"/g, '&quot;')

// Rewrites the <img> tags of HTML that went through the document's HTML
// filter (which writes every attribute as name="value").
function rewriteHtmlImages(html, folder, encode) {
  return html.replace(/<img\b[^>]*>/gi, (tag) => {
    const m = /\ssrc="([^"]*)"/i.exec(tag)
    if (!m) return tag
    const raw = m[1].replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&amp;/g, '&')
    const url = endpointUrl(raw, folder, encode)
    if (url == null) return tag
    return tag.replace(m[0], ` src="${escapeAttr(url)}" crossorigin="anonymous"`)
  })
}

/**
 * markdown-it plugin; options: `{ editorId }` as the editor passes them (the
 * folder registered with setImageFolder is looked up at each render), or
 * `{ folder }` from imageFolderOf (a renderer of its own, e.g. in a worker);
 * `encode(path)`: the path as one URI component of an endpoint URL. Runs
 * after the core rules added before it, so the document's raw HTML has
 * already been filtered.
 */
export function localImagesPlugin(md, { editorId, folder: fixed = null, encode = encodeURIComponent } = {}) {
  md.core.ruler.push('kivo-local-images', (state) => {
    const folder = fixed ?? folders.get(editorId)
    if (!folder) return
    const visit = (tokens) => {
      for (const token of tokens) {
        if (token.type === 'image') {
          const url = endpointUrl(token.attrGet('src') ?? '', folder, encode)
          if (url != null) {
            token.attrSet('src', url)
            token.attrSet('crossorigin', 'anonymous')
          }
        } else if (token.type === 'html_block' || token.type === 'html_inline') {
          token.content = rewriteHtmlImages(token.content, folder, encode)
        }
        if (token.children) visit(token.children)
      }
    }
    visit(state.tokens)
  })
}
