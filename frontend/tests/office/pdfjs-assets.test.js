import fs from 'node:fs'
import path from 'node:path'
import { describe, expect, it } from 'vitest'
import { pdfjsStaticUrl, pdfjsDocumentOptions } from '@/utils/pdfjs-assets.js'
import pdfjsAssets, { pdfjsAssetFiles } from '../../plugins/pdfjs-assets.js'

describe('pdfjsStaticUrl', () => {
  it.each([
    ['kivo://app/index.html', 'kivo://app/assets/pdfjs/'],
    // A hash route does not change the folder.
    ['kivo://app/index.html#/pdf/%2Ftmp%2Fa.pdf/a', 'kivo://app/assets/pdfjs/'],
    ['http://localhost:5173/', 'http://localhost:5173/assets/pdfjs/'],
  ])('resolves against %s to an absolute address', (baseUri, expected) => {
    expect(pdfjsStaticUrl(baseUri, '/')).toBe(expected)
  })

  it('gives pdf.js an absolute standard fonts folder', () => {
    const options = pdfjsDocumentOptions(pdfjsStaticUrl('kivo://app/index.html', '/'))
    expect(options).toEqual({ standardFontDataUrl: 'kivo://app/assets/pdfjs/standard_fonts/' })
  })
})

describe('pdfjs-assets plugin', () => {
  function build() {
    const plugin = pdfjsAssets()
    plugin.configResolved({ build: { assetsDir: 'assets' }, base: '/' })
    const emitted = new Map()
    plugin.generateBundle.call({
      emitFile: (file) => {
        expect(file.type).toBe('asset')
        expect(emitted.has(file.fileName)).toBe(false)
        emitted.set(file.fileName, file.source)
      },
    })
    return emitted
  }

  it('ships every character map and standard font byte for byte', () => {
    const emitted = build()
    const files = pdfjsAssetFiles()
    expect(emitted.size).toBe(files.length)
    for (const [rel, abs] of files) {
      const source = emitted.get(`assets/pdfjs/${rel}`)
      expect(source, rel).toBeDefined()
      expect(Buffer.compare(Buffer.from(source), fs.readFileSync(abs))).toBe(0)
    }
  })

  it('includes the maps that Chinese text needs and the fallback fonts', () => {
    const emitted = build()
    for (const name of [
      'cmaps/UniGB-UCS2-H.bcmap',
      'cmaps/Adobe-GB1-UCS2.bcmap',
      'standard_fonts/FoxitSerif.pfb',
      'standard_fonts/LiberationSans-Regular.ttf',
    ]) {
      expect(emitted.has(`assets/pdfjs/${name}`), name).toBe(true)
    }
    // The cmaps come from the installed pdfjs-dist, which the renderer's own
    // pdf.js release line matches.
    const pkg = JSON.parse(
      fs.readFileSync(path.resolve('node_modules/pdfjs-dist/package.json'), 'utf8'),
    )
    expect(pkg.version).toBe('4.7.76')
  })
})
