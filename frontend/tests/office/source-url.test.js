import { beforeEach, describe, expect, it } from 'vitest'
import { loggableUrl, resetSourceUrlForTesting, sourceUrl } from '@/utils/source-url.js'
import { pathForDisplay } from '@/host/kivo-host.js'
import { useFakeHost } from '../support/fake-host.js'

const KEY = '0f'.repeat(32)

// Host stand-in: answers FileEndpoint with what the test sets and counts the
// calls.
let endpointAnswers
let endpointCalls
beforeEach(() => {
  resetSourceUrlForTesting()
  endpointCalls = 0
  endpointAnswers = [{ ok: true, value: { origin: 'http://127.0.0.1:12345', key: KEY } }]
  useFakeHost((method) => {
    if (method !== 'FileEndpoint') throw { code: 'unknown_method', message: 'unexpected ' + method }
    const answer = endpointAnswers[Math.min(endpointCalls, endpointAnswers.length - 1)]
    endpointCalls += 1
    if (!answer.ok) throw answer.error
    return answer.value
  })
})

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
  ])('encodes %s as one path segment after the key', async (path, encoded) => {
    const url = await sourceUrl(path)
    expect(url).toBe(`http://127.0.0.1:12345/${KEY}/file/` + encoded)
    // The URL parser keeps the key and the path as single segments and the
    // original path comes back from it.
    const parsed = new URL(url)
    expect(parsed.origin).toBe('http://127.0.0.1:12345')
    const segments = parsed.pathname.split('/')
    expect(segments).toHaveLength(4)
    expect(segments[1]).toBe(KEY)
    expect(segments[2]).toBe('file')
    expect(decodeURIComponent(segments[3])).toBe(path)
    expect(parsed.search).toBe('')
    expect(parsed.hash).toBe('')
  })

  it('uses the port the host reports and asks the host only once', async () => {
    endpointAnswers = [{ ok: true, value: { origin: 'http://127.0.0.1:40123', key: KEY } }]
    const urls = await Promise.all([sourceUrl('/a.pdf'), sourceUrl('/b.pdf')])
    expect(urls).toEqual([`http://127.0.0.1:40123/${KEY}/file/%2Fa.pdf`, `http://127.0.0.1:40123/${KEY}/file/%2Fb.pdf`])
    expect(await sourceUrl('/c.pdf')).toBe(`http://127.0.0.1:40123/${KEY}/file/%2Fc.pdf`)
    expect(endpointCalls).toBe(1)
  })

  it('rejects while the endpoint is down and asks again afterwards', async () => {
    endpointAnswers = [
      { ok: false, error: 'the file endpoint is not running' },
      { ok: true, value: { origin: 'http://127.0.0.1:12345', key: KEY } },
    ]
    await expect(sourceUrl('/a.pdf')).rejects.toMatchObject({
      code: 'io',
      message: 'the file endpoint is not running',
    })
    expect(await sourceUrl('/a.pdf')).toBe(`http://127.0.0.1:12345/${KEY}/file/%2Fa.pdf`)
    expect(endpointCalls).toBe(2)
  })

  it('logs endpoint URLs without the key', async () => {
    const url = await sourceUrl('/a b/x.docx')
    expect(loggableUrl(url)).toBe('http://127.0.0.1:12345/***/file/%2Fa%20b%2Fx.docx')
    expect(loggableUrl(url)).not.toContain(KEY)
    expect(loggableUrl(undefined)).toBe('undefined')
  })

  it.each([
    // A byte that is not UTF-8 ("caf\xe9.pdf" as the host sends it) travels as itself.
    ['/x/caf\u{10FFE9}.pdf', '%2Fx%2Fcaf%E9.pdf'],
    ['/x/\u{10FF80}\u{10FFFF}a.pdf', '%2Fx%2F%80%FFa.pdf'],
    // Private-use characters outside the escape range are ordinary text.
    ['/x/\u{10FF7F}\u{E000}.pdf', '%2Fx%2F%F4%8F%BD%BF%EE%80%80.pdf'],
  ])('sends the raw bytes of %s', async (path, encoded) => {
    expect(await sourceUrl(path)).toBe(`http://127.0.0.1:12345/${KEY}/file/` + encoded)
  })

  it('shows bytes that are not UTF-8 as replacement characters', () => {
    expect(pathForDisplay('/x/caf\u{10FFE9}.md')).toBe('/x/caf\uFFFD.md')
    expect(pathForDisplay('/x/文档.md')).toBe('/x/文档.md')
  })
})
