// The kinds of document Kivo opens, from the table the host is built from
// (src/core/doc_types.json): extension → view route, editable or read-only.
import table from '@doc-types'

export const DOC_TYPES = table

/** The view routes of the document kinds, each once, in table order. */
export const DOCUMENT_ROUTE_NAMES = [...new Set(table.map((t) => t.route))]

/** The extension of the last element of `path` (after its last "."), or null. */
export function extensionOf(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
  const name = path.slice(cut + 1)
  const dot = name.lastIndexOf('.')
  return dot === -1 ? null : name.slice(dot + 1)
}

/**
 * The table row for the file at `path`, its extension compared without regard
 * to case ("REPORT.PDF" is a PDF); null when Kivo does not open it.
 */
export function docTypeOf(path) {
  const ext = extensionOf(path)?.toLowerCase()
  return (ext && table.find((t) => t.extension === ext)) || null
}
