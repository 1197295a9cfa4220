// Addresses of the host's loopback file endpoint. The renderers fetch a local
// document from there; the path travels as one URI component, so a drive
// colon, backslashes, spaces and non-ASCII letters stay in one segment, and a
// name's bytes that are not UTF-8 travel as themselves.
//
// The endpoint answers only requests that carry its access key as the first
// path segment. The host makes a new key (and may pick another port) at every
// start and hands both over through the bound method FileEndpoint; this module
// asks once and keeps the answer. Every URL of the endpoint is built here.
import { KivoApp, pathUriComponent } from '@/host/kivo-host.js'

let endpoint = null

function fileEndpoint() {
  if (!endpoint) {
    endpoint = KivoApp.FileEndpoint().then(
      (info) => info.origin + '/' + encodeURIComponent(info.key) + '/file/',
      (err) => {
        // Asked again next time: the endpoint may still be starting.
        endpoint = null
        throw err
      },
    )
  }
  return endpoint
}

/**
 * Resolves with the start of every file URL of the endpoint (a path's URI
 * component follows it); rejects with the host's error text when the
 * endpoint is not running.
 */
export function endpointBase() {
  return fileEndpoint()
}

/**
 * Resolves with the endpoint URL that serves the file at `path`; rejects
 * with the host's error text when the endpoint is not running.
 */
export async function sourceUrl(path) {
  return (await fileEndpoint()) + pathUriComponent(path)
}

/**
 * `url` as it may be logged: the access key (the first path segment of an
 * endpoint URL) written as "***".
 */
export function loggableUrl(url) {
  return String(url).replace(/^(https?:\/\/[^/]+\/)[^/?#]*/, '$1***')
}

/** Forgets the endpoint the host reported (for tests). */
export function resetSourceUrlForTesting() {
  endpoint = null
}
