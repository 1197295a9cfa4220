// Address of the host's loopback file endpoint. The renderers fetch a local
// document from here; the path travels as one URI component, so a drive
// colon, backslashes, spaces and non-ASCII letters stay in one segment, and a
// name's bytes that are not UTF-8 travel as themselves.
import { pathUriComponent } from '@/host/kivo-host.js'

export const FILE_ENDPOINT = 'http://127.0.0.1:12345/file/'

// Returns the endpoint URL that serves the file at `path`.
export function sourceUrl(path) {
  return FILE_ENDPOINT + pathUriComponent(path)
}
