// Vite plugin: ships pdf.js's character maps and standard fonts with the page
// so the PDF view renders CJK text and non-embedded fonts without a network.
// Files of pdfjs-dist's cmaps/ and standard_fonts/ are emitted unchanged under
// <assetsDir>/pdfjs/ in the build and served from the same address by the dev
// server.
import fs from 'node:fs'
import path from 'node:path'
import { createRequire } from 'node:module'

const FOLDERS = ['cmaps', 'standard_fonts']

// Returns the absolute folder of the installed pdfjs-dist package.
function pdfjsRoot() {
  const require = createRequire(import.meta.url)
  return path.dirname(require.resolve('pdfjs-dist/package.json'))
}

// Lists [relative name, absolute file] for every file to ship.
export function pdfjsAssetFiles(root = pdfjsRoot()) {
  const files = []
  for (const folder of FOLDERS) {
    const dir = path.join(root, folder)
    for (const name of fs.readdirSync(dir).sort()) {
      const abs = path.join(dir, name)
      if (fs.statSync(abs).isFile()) files.push([`${folder}/${name}`, abs])
    }
  }
  return files
}

export default function pdfjsAssets() {
  let prefix = 'assets/pdfjs/'
  let base = '/'
  return {
    name: 'kivo-pdfjs-assets',
    configResolved(config) {
      prefix = `${config.build.assetsDir}/pdfjs/`
      base = config.base
    },
    configureServer(server) {
      const files = new Map(pdfjsAssetFiles())
      const mount = `${base}${prefix}`
      server.middlewares.use((req, res, next) => {
        const url = (req.url || '').split('?')[0]
        if (!url.startsWith(mount)) return next()
        const abs = files.get(decodeURIComponent(url.slice(mount.length)))
        if (!abs) return next()
        res.setHeader('Content-Type', 'application/octet-stream')
        res.end(fs.readFileSync(abs))
      })
    },
    generateBundle() {
      for (const [rel, abs] of pdfjsAssetFiles()) {
        this.emitFile({ type: 'asset', fileName: prefix + rel, source: fs.readFileSync(abs) })
      }
    },
  }
}
