// Local image sources of a Markdown document: which are local, the path they
// name, and the HTML the preview gets for them.
import { describe, expect, it } from 'vitest'
import MarkdownIt from 'markdown-it'
import { localImagePath, localImagesPlugin, setImageFolder } from '@/editor/local-images.js'
import { htmlFilterPlugin } from '@/editor/html-filter.js'
import { pathUriComponent } from '@/host/kivo-host.js'

describe('localImagePath', () => {
  it.each([
    ['img/a.png', '/home/u/docs', '/', '/home/u/docs/img/a.png'],
    ['./img/a.png', '/home/u/docs', '/', '/home/u/docs/img/a.png'],
    ['../b.png', '/home/u/docs', '/', '/home/u/b.png'],
    ['../../../../x.png', '/home/u', '/', '/x.png'],
    ['/abs/pic.png', '/home/u/docs', '/', '/abs/pic.png'],
    ['file:///abs/pic.png', '/home/u/docs', '/', '/abs/pic.png'],
    ['img/%E5%9B%BE%20one.png', '/d', '/', '/d/img/图 one.png'],
    ['img/a.png?v=2#top', '/d', '/', '/d/img/a.png'],
    ['img/100%.png', '/d', '/', '/d/img/100%.png'],
    ['a\\b.png', '/d', '/', '/d/a\\b.png'],
    ['img\\a.png', 'C:\\docs', '\\', 'C:\\docs\\img\\a.png'],
    ['..\\..\\..\\b.png', 'C:\\docs', '\\', 'C:\\b.png'],
    ['D:/pics/a.png', 'C:\\docs', '\\', 'D:\\pics\\a.png'],
  ])('%j in %j is %j', (src, dir, sep, expected) => {
    expect(localImagePath(src, dir, sep)).toBe(expected)
  })

  it.each(['https://example.com/a.png', 'http://x/a.png', '//cdn/a.png', 'data:image/png;base64,AAAA', 'blob:kivo://x', '#frag', ''])(
    '%j is not local',
    (src) => {
      expect(localImagePath(src, '/d', '/')).toBeNull()
    },
  )
})

describe('localImagesPlugin', () => {
  const base = 'http://127.0.0.1:12345/KEY/file/'
  function render(text, editorId = 'ed1') {
    const md = new MarkdownIt({ html: true })
    md.use(htmlFilterPlugin)
    md.use(localImagesPlugin, { editorId, encode: pathUriComponent })
    return md.render(text)
  }

  it('sends Markdown and HTML images with local sources to the endpoint, with CORS', () => {
    setImageFolder('ed1', '/home/u/docs/notes.md', base)
    const html = render(
      '![a](img/a.png) ![b](../b.png "title") ![r](https://example.com/r.png)\n\n' +
        '<p align="center"><img src="./img/logo%201.png" width="80"></p>\n',
    )
    expect(html).toContain(
      `<img src="${base}%2Fhome%2Fu%2Fdocs%2Fimg%2Fa.png" alt="a" crossorigin="anonymous">`,
    )
    expect(html).toContain(`src="${base}%2Fhome%2Fu%2Fb.png"`)
    expect(html).toContain('<img src="https://example.com/r.png" alt="r">')
    expect(html).toContain(`<img src="${base}%2Fhome%2Fu%2Fdocs%2Fimg%2Flogo%201.png" crossorigin="anonymous" width="80">`)
  })

  it('leaves images alone without a registered folder, and the HTML filter still applies', () => {
    setImageFolder('ed2', '/d/x.md', null)
    const html = render('![a](img/a.png)\n\n<img src="img/b.png" onerror="alert(1)">\n', 'ed2')
    expect(html).toContain('<img src="img/a.png" alt="a">')
    expect(html).not.toContain('onerror')
    setImageFolder('ed3', '/d/x.md', base)
    expect(render('<img src="javascript:alert(1)">\n', 'ed3')).not.toContain('javascript')
  })
})

describe('the preview worker renderer', () => {
  it('rewrites local images like the editor when given the folder', async () => {
    const { createMarkdown } = await import('@/editor/markdown-render.js')
    const { imageFolderOf } = await import('@/editor/local-images.js')
    const base = 'http://127.0.0.1:12345/KEY/file/'
    const render = (options) =>
      createMarkdown(options).render('![a](img/a.png)\n', { srcLines: ['![a](img/a.png)', ''], heads: [] })
    expect(render({ imageFolder: imageFolderOf('/d/notes.md', base) })).toContain(
      `src="${base}%2Fd%2Fimg%2Fa.png"`,
    )
    expect(render({})).toContain('src="img/a.png"')
  })
})
