// linkify-it's scheme test and pretest, asked part by part behind a search for
// a scheme's name: the same answers, the same links and the same rendering as
// linkify-it's own patterns, over texts with and without links of every kind.
import { describe, expect, it } from 'vitest'
import MarkdownIt from 'markdown-it'
import { quickLinkTests } from '@/editor/link-tests.js'
import { createMarkdown, renderWhole } from '@/editor/markdown-render.js'

// A markdown-it instance whose linkify-it has its own patterns again (its
// patterns are compiled anew when a scheme is added; a disabled one changes
// nothing else).
function ownPatterns(md) {
  md.linkify.add('kivo-none:', null)
  return md
}

const TEXTS = [
  '',
  'plain words only, no link here',
  'Section 12',
  'see https://example.org/x.',
  'HTTPS://EXAMPLE.ORG/upper',
  'HtTp://Mixed.Example.com',
  'xhttps://a.com (a letter before the scheme)',
  '_https://example.org (an underscore before the scheme)',
  '__https://example.org',
  '(https://example.org/in/brackets)',
  '<https://example.org>',
  '>https://example.org',
  '｜https://example.org',
  '文档https://example.org 预览',
  '文档。https://example.org',
  'emoji 😀https://x.org',
  '\u2028https://x.org',
  '\u00a0https://x.org',
  'mailto:someone@example.com',
  'write to a@b.co please',
  'just an @ sign',
  'www.example.com',
  'WWW.EXAMPLE.COM',
  'localhost:8080/x',
  'LOCALHOST',
  'http://localhost',
  '192.168.0.1 and 10.0.0.1:80',
  '//cdn.example.net/lib.js',
  'ftp://files.example.net/a',
  'ftp: maybe not a link',
  'https:',
  'http:/x',
  'a.b',
  'end.',
  'version 1.2.3',
  'file.md and x.com and x.COM and foo.ru',
  'xn--80ak6aa92e.com',
  'the editor renders markdown with a live preview **bold 3** and *italic* with ',
  'a [link](https://example.org/3) in a paragraph.',
  'https://example.org/a https://example.org/b www.c.org d@e.org',
  'http\\://example.com/',
  'mid_https://example.org_word',
  'xhttp:foo (a scheme name after a letter, no host)',
  'word_mailto:nobody',
  'say HTTPS:now',
  'Say Ftp:then',
  'wwww.x',
  'www.',
  'Localhost and LocalHost:3000',
  'localhos.t',
  'a.1.2.3',
  'v1.22.333.4444.',
  '.com',
  'x.co.',
  'a.comb is not a domain, a.com> is, a.com_b',
  'see a.b.c.d.org here',
  '...',
  'end.\nnext line.',
  'x.рф and x.РФ',
  'x.xn--p1ai',
  'a.b..c.de',
]

describe('quick link tests', () => {
  const own = ownPatterns(new MarkdownIt({ linkify: true })).linkify
  const quick = quickLinkTests(new MarkdownIt({ linkify: true }).linkify)

  it('are in place, and the reference has its own patterns', () => {
    expect(own.re.pretest).toBeInstanceOf(RegExp)
    expect(own.re.schema_test).toBeInstanceOf(RegExp)
    expect(quick.re.pretest).not.toBeInstanceOf(RegExp)
    expect(quick.re.schema_test).not.toBeInstanceOf(RegExp)
    expect(quick.re.host_fuzzy_test).not.toBeInstanceOf(RegExp)
  })

  it.each(TEXTS.map((t) => [JSON.stringify(t), t]))('answer as linkify-it does: %s', (_, text) => {
    expect(quick.pretest(text)).toBe(own.pretest(text))
    expect(quick.test(text)).toBe(own.test(text))
    expect(JSON.stringify(quick.match(text))).toBe(JSON.stringify(own.match(text)))
    expect(JSON.stringify(quick.matchAtStart(text))).toBe(JSON.stringify(own.matchAtStart(text)))
    expect(text.search(quick.re.host_fuzzy_test)).toBe(text.search(own.re.host_fuzzy_test))
    expect(quick.re.host_fuzzy_test.test(text)).toBe(own.re.host_fuzzy_test.test(text))
  })

  it('give way to linkify-it\'s own patterns when it compiles them again', () => {
    const md = new MarkdownIt({ linkify: true })
    quickLinkTests(md.linkify)
    md.linkify.add('git:', 'http:')
    expect(md.linkify.re.pretest).toBeInstanceOf(RegExp)
    expect(md.linkify.test('git://example.org/repo')).toBe(true)
  })
})

describe('a rendering with quick link tests', () => {
  const docs = [
    TEXTS.join('\n\n'),
    TEXTS.map((t) => `- ${t}\n- [ ] ${t}`).join('\n'),
    TEXTS.map((t) => `| a | b |\n|---|---|\n| ${t.replace(/\|/g, '')} | x |`).join('\n\n'),
    TEXTS.map((t) => `## ${t}\n\n> ${t}`).join('\n\n'),
    '[ref]: https://example.org/ref\n\nsee [ref] and https://example.org and www.x.com and a@b.org\n',
  ]
  it.each(docs.map((d, i) => [i, d]))('is the rendering with linkify-it\'s own patterns (document %s)', (_, doc) => {
    const quick = createMarkdown({ editorId: 'links' })
    const own = ownPatterns(createMarkdown({ editorId: 'links' }))
    expect(own.linkify.re.pretest).toBeInstanceOf(RegExp)
    expect(quick.linkify.re.pretest).not.toBeInstanceOf(RegExp)
    const html = renderWhole(quick, doc).html
    expect(html).toBe(renderWhole(own, doc).html)
    expect(html).toContain('<a href="https://example.org')
  })
})
