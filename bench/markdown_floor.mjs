// The floor for the Markdown preview: markdown-it rendering a file in Node,
// once with its defaults as the editor sets them (html, breaks, linkify) and
// once with the preview's full set-up (plugins, highlight.js, KaTeX), the
// median of `reps` runs after a warm-up. Prints JSON: { plain, full } in ms.
// Usage: node bench/markdown_floor.mjs <file.md> [reps]
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { performance } from 'node:perf_hooks'
import { build } from '../frontend/node_modules/vite/dist/node/index.js'

// The page's modules, bundled as the page's build bundles them (the
// CommonJS packages among them included), then loaded here.
const root = fileURLToPath(new URL('../frontend/', import.meta.url))
const out = mkdtempSync(join(tmpdir(), 'kivo-md-floor-'))
const entry = join(out, 'entry.js')
const { writeFileSync } = await import('node:fs')
writeFileSync(
  entry,
  `export { default as MarkdownIt } from '${join(root, 'node_modules/markdown-it/index.mjs')}'
export { default as hljs } from '${join(root, 'node_modules/highlight.js/es/common.js')}'
export { default as katex } from '${join(root, 'node_modules/katex/dist/katex.mjs')}'
export { createMarkdown, renderWhole } from '${join(root, 'src/editor/markdown-render.js')}'
`,
)
await build({
  root,
  configFile: false,
  logLevel: 'silent',
  // The page's own import alias (its modules import each other through it).
  resolve: { alias: { '@': join(root, 'src') } },
  build: { lib: { entry, formats: ['es'], fileName: 'floor' }, outDir: out, emptyOutDir: false, minify: false },
})
const { MarkdownIt, hljs, katex, createMarkdown, renderWhole } = await import(pathToFileURL(join(out, 'floor.js')).href)
rmSync(out, { recursive: true, force: true })

const [file, repsArg] = process.argv.slice(2)
const src = readFileSync(file, 'utf8')
const reps = Number(repsArg ?? 3)

function median(fn) {
  fn()
  const times = []
  for (let i = 0; i < reps; i++) {
    const t0 = performance.now()
    fn()
    times.push(performance.now() - t0)
  }
  times.sort((a, b) => a - b)
  return times[Math.floor(times.length / 2)]
}

const plain = new MarkdownIt({ html: true, breaks: true, linkify: true })
const full = createMarkdown({ editorId: 'bench' }, { hljs, katex })
console.log(JSON.stringify({ plain: median(() => plain.render(src)), full: median(() => renderWhole(full, src)) }))
