import { describe, expect, it } from 'vitest'
import { sourceUrl, FILE_ENDPOINT } from '@/utils/source-url.js'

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

  it('points at the loopback endpoint on port 12345', () => {
    expect(FILE_ENDPOINT).toBe('http://127.0.0.1:12345/file/')
  })
})
