import { describe, expect, it } from 'vitest'
import { sourceUrl, FILE_ENDPOINT } from '@/utils/source-url.js'
import { pathForDisplay } from '@/host/kivo-host.js'

describe('sourceUrl', () => {
  it.each([
    // Windows path: drive colon, backslashes and a space stay in one segment.
    ['C:\\docs\\my report.docx', 'C%3A%5Cdocs%5Cmy%20report.docx'],
    // Every "/" of a local path is encoded, so the path is one segment.
    ['/home/u/a b/表格.xlsx', '%2Fhome%2Fu%2Fa%20b%2F%E8%A1%A8%E6%A0%BC.xlsx'],
    // Characters that would end or change the URL are encoded.
    ['/t/a#b?c&d=e%f+g;h,i', '%2Ft%2Fa%23b%3Fc%26d%3De%25f%2Bg%3Bh%2Ci'],
    // The unreserved marks stay as they are.
    ["/x/A-z_0.9!~*'().pdf", "%2Fx%2FA-z_0.9!~*'().pdf"],
    // Letters outside the BMP are encoded as their UTF-8 bytes.
    ['/x/😀.pdf', '%2Fx%2F%F0%9F%98%80.pdf'],
  ])('encodes %s as one path segment', (path, encoded) => {
    const url = sourceUrl(path)
    expect(url).toBe('http://127.0.0.1:12345/file/' + encoded)
    // The URL parser keeps the path as a single segment after /file/ and the
    // original path comes back from it.
    const parsed = new URL(url)
    expect(parsed.origin).toBe('http://127.0.0.1:12345')
    const segments = parsed.pathname.split('/')
    expect(segments).toHaveLength(3)
    expect(decodeURIComponent(segments[2])).toBe(path)
    expect(parsed.search).toBe('')
    expect(parsed.hash).toBe('')
  })

  it.each([
    // A byte that is not UTF-8 ("caf\xe9.pdf" as the host sends it) travels as itself.
    ['/x/caf\u{10FFE9}.pdf', '%2Fx%2Fcaf%E9.pdf'],
    ['/x/\u{10FF80}\u{10FFFF}a.pdf', '%2Fx%2F%80%FFa.pdf'],
    // Private-use characters outside the escape range are ordinary text.
    ['/x/\u{10FF7F}\u{E000}.pdf', '%2Fx%2F%F4%8F%BD%BF%EE%80%80.pdf'],
  ])('sends the raw bytes of %s', (path, encoded) => {
    expect(sourceUrl(path)).toBe('http://127.0.0.1:12345/file/' + encoded)
  })

  it('shows bytes that are not UTF-8 as replacement characters', () => {
    expect(pathForDisplay('/x/caf\u{10FFE9}.md')).toBe('/x/caf\uFFFD.md')
    expect(pathForDisplay('/x/文档.md')).toBe('/x/文档.md')
  })

  it('points at the loopback endpoint on port 12345', () => {
    expect(FILE_ENDPOINT).toBe('http://127.0.0.1:12345/file/')
  })
})
