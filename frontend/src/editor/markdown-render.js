// Markdown to HTML the way the editor's own preview renders it, without the
// page: the same markdown-it settings, the same plugins in the same order
// (the editor's image figures, admonitions, task lists, heading ids, code
// blocks with their head and row numbers, sub/sup, KaTeX, Mermaid and ECharts
// placeholders, source line numbers) and this page's own HTML filter and chart
// options. It runs in the Markdown worker (markdown-worker.js) and in tests;
// it touches no DOM.
//
// A large document is rendered in chunks: runs of top-level blocks that
// markdown-it would parse the same way alone as inside the whole document
// (see `splitChunks`). Each chunk is rendered with lines counted from its own
// start and cached by its text, so after an edit only the chunks that changed
// are rendered again; the line numbers in the HTML (`data-line`) are moved to
// the chunk's place afterwards.
import MarkdownIt from 'markdown-it'
import imageFigures from 'markdown-it-image-figures'
import sub from 'markdown-it-sub'
import sup from 'markdown-it-sup'
import { htmlFilterPlugin } from './html-filter.js'
import { chartOptionsPlugin } from './chart-options.js'
import { localImagesPlugin } from './local-images.js'
import { quickLinkTests } from './link-tests.js'
import { pathUriComponent } from '@/host/kivo-host.js'

const P = 'md-editor' // the editor's class prefix

/**
 * Settings a renderer needs from the page (plain data, so they can be posted
 * to a worker). `copyTips`, `copyIcon` and `collapseTips` are the texts the
 * editor puts in a code block's head; `probeCodeHead` reads them from the
 * editor's own rendering.
 */
export const DEFAULT_OPTIONS = {
  editorId: 'md-editor',
  theme: 'light',
  codeFoldable: true,
  autoFoldThreshold: 30,
  showCodeRowNumber: true,
  noKatex: false,
  noMermaid: false,
  noEcharts: false,
  noHighlight: false,
  copyTips: '复制代码',
  copyIcon: '',
  collapseTips: '',
}

/**
 * Reads the copy button's tips and content and the fold icon from `html`, the
 * editor's rendering of a fenced code block. Returns an object with
 * `copyTips`, `copyIcon` (empty unless the editor shows an icon) and
 * `collapseTips`, or null when `html` does not have the expected shape.
 */
export function probeCodeHead(html) {
  const copy = /<span class="md-editor-copy-button" data-tips="([^"]*)"( data-is-icon=true)?>([\s\S]*?)<\/span>\s*\n/.exec(html)
  const collapse = /(<span class="md-editor-collapse-tips">[\s\S]*?<\/span>)\s*\n\s*<\/div>/.exec(html)
  if (!copy) return null
  return { copyTips: copy[1], copyIcon: copy[2] ? copy[3] : '', collapseTips: collapse ? collapse[1] : '' }
}

// Merges class-like attributes into a copy of the token's attributes.
function mergeAttrs(token, extra) {
  const attrs = token.attrs ? token.attrs.slice() : []
  for (const pair of extra) {
    const i = token.attrIndex(pair[0])
    if (i < 0) attrs.push(pair)
    else {
      attrs[i] = attrs[i].slice()
      attrs[i][1] += ` ${pair[1]}`
    }
  }
  return attrs
}

function admonitionPlugin(md) {
  const marker = '!'
  const markerCode = marker.charCodeAt(0)
  let title = ''
  let kind = ''
  const render = (tokens, idx, options, env, self) => {
    const token = tokens[idx]
    if (token.type === 'admonition_open') token.attrPush(['class', `${P}-admonition ${P}-admonition-${token.info}`])
    else if (token.type === 'admonition_title_open') token.attrPush(['class', `${P}-admonition-title`])
    return self.renderToken(tokens, idx, options)
  }
  const readTitle = (params) => {
    const parts = params.trim().split(' ', 2)
    title = ''
    kind = parts[0]
    if (parts.length > 1) title = params.substring(kind.length + 2)
  }
  md.block.ruler.before(
    'code',
    'admonition',
    (state, startLine, endLine, silent) => {
      let pos
      let nextLine
      let token
      let autoClosed = false
      let start = state.bMarks[startLine] + state.tShift[startLine]
      let max = state.eMarks[startLine]
      if (markerCode !== state.src.charCodeAt(start)) return false
      for (pos = start + 1; pos <= max && marker[(pos - start) % 1] === state.src[pos]; pos++);
      const count = Math.floor((pos - start) / 1)
      if (count !== 3) return false
      pos -= (pos - start) % 1
      const markup = state.src.slice(start, pos)
      const params = state.src.slice(pos, max)
      readTitle(params)
      if (silent) return true
      for (nextLine = startLine; ; ) {
        nextLine++
        if (nextLine >= endLine) break
        start = state.bMarks[nextLine] + state.tShift[nextLine]
        max = state.eMarks[nextLine]
        if (start < max && state.sCount[nextLine] < state.blkIndent) break
        if (markerCode !== state.src.charCodeAt(start)) continue
        if (state.sCount[nextLine] - state.blkIndent >= 4) continue
        for (pos = start + 1; pos <= max && marker[(pos - start) % 1] === state.src[pos]; pos++);
        if (Math.floor((pos - start) / 1) < count) continue
        pos -= (pos - start) % 1
        pos = state.skipSpaces(pos)
        if (pos < max) continue
        autoClosed = true
        break
      }
      const oldParent = state.parentType
      const oldLineMax = state.lineMax
      state.parentType = 'root'
      state.lineMax = nextLine
      token = state.push('admonition_open', 'div', 1)
      token.markup = markup
      token.block = true
      token.info = kind
      token.map = [startLine, nextLine]
      if (title) {
        token = state.push('admonition_title_open', 'p', 1)
        token.markup = markup + ' ' + kind
        token.map = [startLine, nextLine]
        token = state.push('inline', '', 0)
        token.content = title
        token.map = [startLine, state.line - 1]
        token.children = []
        token = state.push('admonition_title_close', 'p', -1)
        token.markup = markup + ' ' + kind
      }
      state.md.block.tokenize(state, startLine + 1, nextLine)
      token = state.push('admonition_close', 'div', -1)
      token.markup = state.src.slice(start, pos)
      token.block = true
      state.parentType = oldParent
      state.lineMax = oldLineMax
      state.line = nextLine + (autoClosed ? 1 : 0)
      return true
    },
    { alt: ['paragraph', 'reference', 'blockquote', 'list'] },
  )
  md.renderer.rules.admonition_open = render
  md.renderer.rules.admonition_title_open = render
  md.renderer.rules.admonition_title_close = render
  md.renderer.rules.admonition_close = render
}

function taskListPlugin(md) {
  const setAttr = (token, name, value) => {
    const i = token.attrIndex(name)
    const pair = [name, value]
    if (i < 0) token.attrPush(pair)
    else {
      token.attrs = token.attrs || []
      token.attrs[i] = pair
    }
  }
  const isTodo = (tokens, i) =>
    tokens[i].type === 'inline' &&
    tokens[i - 1].type === 'paragraph_open' &&
    tokens[i - 2].type === 'list_item_open' &&
    (tokens[i].content.indexOf('[ ] ') === 0 || tokens[i].content.indexOf('[x] ') === 0 || tokens[i].content.indexOf('[X] ') === 0)
  const parentIndex = (tokens, i) => {
    const level = tokens[i].level - 1
    for (let j = i - 1; j >= 0; j--) if (tokens[j].level === level) return j
    return -1
  }
  md.core.ruler.after('inline', 'github-task-lists', (state) => {
    const tokens = state.tokens
    for (let i = 2; i < tokens.length; i++) {
      if (!isTodo(tokens, i)) continue
      const token = tokens[i]
      const box = new state.Token('html_inline', '', 0)
      if (token.content.indexOf('[ ] ') === 0) box.content = '<input class="task-list-item-checkbox" disabled="" type="checkbox">'
      else box.content = '<input class="task-list-item-checkbox" checked="" disabled="" type="checkbox">'
      token.children = token.children || []
      token.children.unshift(box)
      token.children[1].content = token.children[1].content.slice(3)
      token.content = token.content.slice(3)
      setAttr(tokens[i - 2], 'class', 'task-list-item ')
      setAttr(tokens[parentIndex(tokens, i - 2)], 'class', 'contains-task-list')
    }
  })
}

// Headings get their text as id; each is also listed in env.heads (the
// editor's catalog).
function headingPlugin(md) {
  md.renderer.rules.heading_open = (tokens, idx, options, env) => {
    const token = tokens[idx]
    const text =
      tokens[idx + 1].children?.reduce(
        (acc, t) => acc + ((['text', 'code_inline', 'math_inline'].includes(t.type) && t.content) || ''),
        '',
      ) || ''
    const level = token.markup.length
    env.heads.push({ text, level, line: token.map[0] })
    if (token.map && token.level === 0) token.attrSet('id', text)
    return md.renderer.renderToken(tokens, idx, options)
  }
  md.renderer.rules.heading_close = (tokens, idx, options, env, self) => self.renderToken(tokens, idx, options)
}

function codePlugin(md, o) {
  const fence = md.renderer.rules.fence
  const unescapeAll = md.utils.unescapeAll
  const tabPattern = /\[(\w*)(?::([\w ]*))?\]/
  const foldPattern = /::(open|close)/
  const infoOf = (token) => (token.info ? unescapeAll(token.info).trim() : '')
  const tabOf = (token) => {
    const [group = null, name = ''] = (tabPattern.exec(infoOf(token)) || []).slice(1)
    return [group, name]
  }
  const langOf = (token) => {
    const info = infoOf(token)
    return info ? info.split(/(\s+)/g)[0] : ''
  }
  const foldOf = (token) => {
    const m = token.info.match(foldPattern) || []
    const open =
      m[1] === 'open' ||
      (m[1] !== 'close' && o.codeFoldable && token.content.trim().split('\n').length < o.autoFoldThreshold)
    const tagContainer = m[1] || o.codeFoldable ? 'details' : 'div'
    const tagHeader = m[1] || o.codeFoldable ? 'summary' : 'div'
    return { open, tagContainer, tagHeader }
  }
  const rule = (tokens, idx, options, env, self) => {
    if (tokens[idx].hidden) return ''
    const tips = o.copyTips
    const copyContent = o.copyIcon || tips
    const isIcon = !!o.copyIcon
    const collapse = o.collapseTips
    const [group] = tabOf(tokens[idx])
    if (group === null) {
      const { open, tagContainer, tagHeader } = foldOf(tokens[idx])
      const extra = [['class', `${P}-code`]]
      if (open) extra.push(['open', ''])
      const attrsToken = { attrs: mergeAttrs(tokens[idx], extra) }
      tokens[idx].info = tokens[idx].info.replace(foldPattern, '')
      const code = fence(tokens, idx, options, env, self)
      return `
        <${tagContainer} ${self.renderAttrs(attrsToken)}>
          <${tagHeader} class="${P}-code-head">
            <div class="${P}-code-flag"><span></span><span></span><span></span></div>
            <div class="${P}-code-action">
              <span class="${P}-code-lang">${md.utils.escapeHtml(tokens[idx].info.trim())}</span>
              <span class="${P}-copy-button" data-tips="${tips}"${isIcon ? ' data-is-icon=true' : ''}>${copyContent}</span>
              ${''}
              ${tagContainer === 'details' ? collapse : ''}
            </div>
          </${tagHeader}>
          ${code}
        </${tagContainer}>
      `
    }
    let token
    let tabGroup
    let tabName
    let checked
    let labels = ''
    let panels = ''
    let langs = ''
    const { open, tagContainer, tagHeader } = foldOf(tokens[idx])
    const extra = [['class', `${P}-code`]]
    if (open) extra.push(['open', ''])
    const attrsToken = { attrs: mergeAttrs(tokens[idx], extra) }
    for (let k = idx; k < tokens.length; k++) {
      token = tokens[k]
      ;[tabGroup, tabName] = tabOf(token)
      if (tabGroup !== group) break
      token.info = token.info.replace(tabPattern, '').replace(foldPattern, '')
      token.hidden = true
      const cls = `${P}-codetab-${o.editorId}-${idx}-${k - idx}`
      checked = k - idx > 0 ? '' : 'checked'
      labels += `
        <li>
          <input
            type="radio"
            id="label-${P}-codetab-label-1-${o.editorId}-${idx}-${k - idx}"
            name="${P}-codetab-label-${o.editorId}-${idx}"
            class="${cls}"
            ${checked}
          >
          <label
            for="label-${P}-codetab-label-1-${o.editorId}-${idx}-${k - idx}"
            onclick="this.getRootNode().querySelectorAll('.${cls}').forEach(e => e.click())"
          >
            ${md.utils.escapeHtml(tabName || langOf(token))}
          </label>
        </li>`
      panels += `
        <div role="tabpanel">
          <input
            type="radio"
            name="${P}-codetab-pre-${o.editorId}-${idx}"
            class="${cls}"
            ${checked}
            role="presentation">
          ${fence(tokens, k, options, env, self)}
        </div>`
      langs += `
        <input
          type="radio"
          name="${P}-codetab-lang-${o.editorId}-${idx}"
          class="${cls}"
          ${checked}
          role="presentation">
        <span class=${P}-code-lang role="note">${md.utils.escapeHtml(langOf(token))}</span>`
    }
    return `
      <${tagContainer} ${self.renderAttrs(attrsToken)}>
        <${tagHeader} class="${P}-code-head">
          <div class="${P}-code-flag">
            <ul class="${P}-codetab-label" role="tablist">${labels}</ul>
          </div>
          <div class="${P}-code-action">
            <span class="${P}-codetab-lang">${langs}</span>
            <span class="${P}-copy-button" data-tips="${tips}"${isIcon ? ' data-is-icon=true' : ''}>${copyContent}</span>
            ${''}
            ${tagContainer === 'details' ? collapse : ''}
          </div>
        </${tagHeader}>
        ${panels}
      </${tagContainer}>
    `
  }
  md.renderer.rules.fence = rule
  md.renderer.rules.code_block = rule
}

const MATH_DELIMITERS = {
  block: [
    { open: '$$', close: '$$' },
    { open: '\\[', close: '\\]' },
  ],
  inline: [
    { open: '$$', close: '$$' },
    { open: '$', close: '$' },
    { open: '\\[', close: '\\]' },
    { open: '\\(', close: '\\)' },
  ],
}

function mathInline(delimiters) {
  return (state, silent) => {
    for (const d of delimiters) {
      if (!state.src.startsWith(d.open, state.pos)) continue
      const start = state.pos + d.open.length
      let end = start
      while ((end = state.src.indexOf(d.close, end)) !== -1) {
        let slashes = 0
        let i = end - 1
        while (i >= 0 && state.src[i] === '\\') {
          slashes++
          i--
        }
        if (slashes % 2 === 0) break
        end += d.close.length
      }
      if (end !== -1) {
        if (end - start === 0) {
          if (!silent) state.pending += d.open + d.close
          state.pos = end + d.close.length
          return true
        }
        if (!silent) {
          const token = state.push('math_inline', 'math', 0)
          token.markup = d.open
          token.content = state.src.slice(start, end)
        }
        state.pos = end + d.close.length
        return true
      }
    }
    return false
  }
}

function mathBlock(delimiters) {
  return (state, startLine, endLine, silent) => {
    const begin = state.bMarks[startLine] + state.tShift[startLine]
    const max = state.eMarks[startLine]
    const push = (content, nextLine, markup) => {
      state.line = nextLine
      const token = state.push('math_block', 'math', 0)
      token.block = true
      token.content = content
      token.map = [startLine, state.line]
      token.markup = markup
      return true
    }
    for (const d of delimiters) {
      const pos = begin
      if (state.src.slice(pos, pos + d.open.length) !== d.open) continue
      const after = pos + d.open.length
      const rest = state.src.slice(after, max).trim()
      const empty = rest === ''
      const onlyClose = rest === d.close
      const endsWithClose = rest.endsWith(d.close)
      if (!empty && !onlyClose && !endsWithClose) continue
      if (silent) return true
      if (onlyClose) return push('', startLine + 1, d.open)
      if (!empty && endsWithClose) return push(rest.slice(0, -d.close.length), startLine + 1, d.open)
      let line = startLine + 1
      let found = false
      let last = ''
      for (; line < endLine; line++) {
        const s = state.bMarks[line] + state.tShift[line]
        const e = state.eMarks[line]
        if (s < e && state.tShift[line] < state.blkIndent) break
        if (state.src.slice(s, e).trim().endsWith(d.close)) {
          const closeAt = state.src.slice(0, e).lastIndexOf(d.close)
          last = state.src.slice(s, closeAt)
          found = true
          break
        }
      }
      if (!found) continue
      const content = state.getLines(startLine + 1, line, state.tShift[startLine], true) + (last.trim() ? last : '')
      return push(content, line + 1, d.open)
    }
    return false
  }
}

function katexPlugin(md, { katex }) {
  const render = (token, cls, tag, self, display = false) => {
    const attrs = self.renderAttrs({ attrs: mergeAttrs(token, [['class', cls]]) })
    if (!katex) return `<${tag} ${attrs}>${token.content}</${tag}>`
    const html = katex.renderToString(token.content, { throwOnError: false, displayMode: display })
    return `<${tag} ${attrs} data-processed>${html}</${tag}>`
  }
  md.inline.ruler.before('escape', 'math_inline', mathInline(MATH_DELIMITERS.inline))
  md.block.ruler.after('blockquote', 'math_block', mathBlock(MATH_DELIMITERS.block), {
    alt: ['paragraph', 'reference', 'blockquote', 'list'],
  })
  md.renderer.rules.math_inline = (tokens, idx, options, env, self) =>
    render(tokens[idx], `${P}-katex-inline`, 'span', self)
  md.renderer.rules.math_block = (tokens, idx, options, env, self) =>
    render(tokens[idx], `${P}-katex-block`, 'p', self, true)
}

// Diagram and chart blocks become placeholders the page renders later. A
// block whose closing fence is missing (still being typed) says so in
// data-closed="false".
function placeholderPlugin(md, { info, theme }) {
  const fence = md.renderer.rules.fence.bind(md.renderer.rules)
  md.renderer.rules.fence = (tokens, idx, options, env, self) => {
    const token = tokens[idx]
    const content = token.content.trim()
    if (token.info !== info) return fence(tokens, idx, options, env, self)
    token.attrSet('class', `${P}-${info}`)
    token.attrSet(`data-${info}-theme`, theme)
    if (token.map && token.level === 0) {
      const last = token.map[1] - 1
      const closed = !!env.srcLines[last]?.trim()?.startsWith('```')
      token.attrSet('data-closed', `${closed}`)
      token.attrSet('data-line', String(token.map[0] + (env.lineOffset ?? 0)))
    }
    const style = info === 'echarts' ? ' style="width: 100%; aspect-ratio: 4 / 3;"' : ''
    return `<div ${self.renderAttrs(token)}${style}>${md.utils.escapeHtml(content)}</div>`
  }
}

// A code block's rows, numbered by the stylesheet.
function withRowNumbers(html, code) {
  if (!html) return html
  const spans = ['<span rn-wrapper aria-hidden="true">']
  for (let i = code.split('\n').length; i > 0; i--) spans.push('<span></span>')
  spans.push('</span>')
  return `<span class="${P}-code-block">${html}</span>${spans.join('')}`
}

/**
 * Returns a markdown-it instance set up like the editor's preview for
 * `options` (see DEFAULT_OPTIONS); `hljs` and `katex` are the libraries (null
 * when they are switched off or missing). Rendering needs an env with
 * `srcLines` (the source's lines) and `heads` (an array the headings are
 * added to); `lineOffset` (optional) is added to every line number in the
 * HTML (`data-line`), not to those of `heads`.
 */
export function createMarkdown(options, { hljs = null, katex = null } = {}) {
  const o = { ...DEFAULT_OPTIONS, ...options }
  const md = new MarkdownIt({ html: true, breaks: true, linkify: true })
  quickLinkTests(md.linkify)
  md.use(htmlFilterPlugin)
  md.use(chartOptionsPlugin)
  md.use(imageFigures, { figcaption: true, classes: 'md-zoom' })
  md.use(admonitionPlugin)
  md.use(taskListPlugin)
  md.use(headingPlugin)
  md.use(codePlugin, o)
  md.use(sub)
  md.use(sup)
  if (!o.noKatex) md.use(katexPlugin, { katex })
  if (!o.noMermaid) md.use(placeholderPlugin, { info: 'mermaid', theme: o.theme })
  if (!o.noEcharts) md.use(placeholderPlugin, { info: 'echarts', theme: o.theme })
  if (o.imageFolder) md.use(localImagesPlugin, { folder: o.imageFolder, encode: pathUriComponent })
  const highlight = !o.noHighlight ? hljs : null
  md.set({
    highlight: (code, lang) => {
      let html
      if (highlight) {
        html = highlight.getLanguage(lang)
          ? highlight.highlight(code, { language: lang, ignoreIllegals: true }).value
          : highlight.highlightAuto(code).value
      } else html = md.utils.escapeHtml(code)
      const body = o.showCodeRowNumber
        ? withRowNumbers(html.replace(/^\n+|\n+$/g, ''), code.replace(/^\n+|\n+$/g, ''))
        : `<span class="${P}-code-block">${html.replace(/^\n+|\n+$/g, '')}</span>`
      return `<pre><code class="language-${lang}" language=${lang}>${body}</code></pre>`
    },
  })
  md.core.ruler.push('init-line-number', (state) => {
    const offset = state.env?.lineOffset ?? 0
    for (const token of state.tokens) {
      if (!token.map) continue
      if (!token.attrs) token.attrs = []
      token.attrs.push(['data-line', (token.map[0] + offset).toString()])
    }
    return true
  })
  return md
}

/** Renders `src` whole. Returns { html, heads }. */
export function renderWhole(md, src) {
  const env = { srcLines: src.split('\n'), heads: [] }
  const html = md.render(src, env)
  return { html, heads: env.heads }
}

const BLANK = /^[ \t\r]*$/
const FENCE = /^ {0,3}(`{3,}|~{3,})/
const LIST_ITEM = /^(?:[*+-]|\d{1,9}[.)])(?:[ \t\r]|$)/
const HTML_OPEN = [
  [/^ {0,3}<(script|pre|style|textarea)(?=[\s>]|$)/i, /<\/(script|pre|style|textarea)>/i],
  [/^ {0,3}<!--/, /-->/],
  [/^ {0,3}<\?/, /\?>/],
  [/^ {0,3}<![A-Z]/, />/],
  [/^ {0,3}<!\[CDATA\[/, /\]\]>/],
]
const MATH_OPEN = /^ {0,3}(\$\$|\\\[)/
const ADMONITION_OPEN = /^ {0,3}!!!(?!!)/
const ADMONITION_CLOSE = /^ {0,3}!{3,}[ \t\r]*$/
// Code tabs are named by their place among all the document's tokens: a
// document with them is rendered whole.
const WHOLE_ONLY = [/^ {0,3}(?:`{3,}|~{3,})[^\n]*\[\w*(?::[\w ]*)?\]/m]
// A line that may define a link reference (used anywhere in the document).
const REFERENCE = /^ {0,3}\[(?:[^\]\\\n]|\\.)+\]:/m

/**
 * Splits `src` into chunks that render alone exactly as they do in the whole
 * document: a chunk starts at a line that follows an empty line, is not
 * indented, does not continue a list and is not inside a fenced code block,
 * a math block, an admonition or a raw HTML block that may hold empty lines.
 * Where unsure it does not split. Returns [{ text, line }] (line: the chunk's
 * first line, from 0); the texts joined are `src`, or, with `until`, the
 * part of `src` before the first chunk that starts at or past `until` (the
 * rest is not looked at).
 */
export function splitChunks(src, until = Infinity) {
  if (WHOLE_ONLY.some((re) => re.test(src))) return [{ text: src, line: 0 }]
  const chunks = []
  let chunkStart = 0
  let chunkLine = 0
  let line = 0
  let pos = 0
  let blank = false
  let fence = null
  let closer = null // html block or math block end
  let admonition = false
  while (pos < src.length) {
    let eol = src.indexOf('\n', pos)
    if (eol < 0) eol = src.length
    const text = src.slice(pos, eol)
    if (fence) {
      const m = FENCE.exec(text)
      if (m && m[1][0] === fence[0] && m[1].length >= fence.length && text.trim() === m[1]) fence = null
      blank = false
    } else if (closer) {
      if (typeof closer === 'string' ? text.trim().endsWith(closer) : closer.test(text)) closer = null
      blank = false
    } else if (admonition) {
      if (ADMONITION_CLOSE.test(text)) admonition = false
      blank = false
    } else {
      const isBlank = BLANK.test(text)
      if (blank && !isBlank && pos > chunkStart && !/^[ \t]/.test(text) && !LIST_ITEM.test(text)) {
        chunks.push({ text: src.slice(chunkStart, pos), line: chunkLine })
        if (pos >= until) return chunks
        chunkStart = pos
        chunkLine = line
      }
      const f = FENCE.exec(text)
      if (f) fence = f[1]
      else if (ADMONITION_OPEN.test(text)) admonition = true
      else {
        const math = MATH_OPEN.exec(text)
        if (math) {
          const close = math[1] === '$$' ? '$$' : '\\]'
          const rest = text.slice(text.indexOf(math[1]) + math[1].length).trim()
          if (rest === '' || !rest.endsWith(close)) closer = close
        } else {
          for (const [open, close] of HTML_OPEN) {
            const m = open.exec(text)
            if (m) {
              if (!close.test(text.slice(m.index + m[0].length))) closer = close
              break
            }
          }
        }
      }
      blank = isBlank
    }
    pos = eol + 1
    line++
  }
  if (chunkStart < src.length || chunks.length === 0) chunks.push({ text: src.slice(chunkStart), line: chunkLine })
  return chunks
}

const LINE_ATTR = / data-line="(\d+)"/g

// An env for rendering `text` alone: its lines are split only if a rule asks
// for them (diagram blocks do), which most chunks never do.
function chunkEnv(text, lineOffset) {
  let lines = null
  return {
    get srcLines() {
      lines ??= text.split('\n')
      return lines
    },
    heads: [],
    lineOffset,
  }
}

/** Moves every data-line="n" in `html` by `delta` lines. */
export function shiftLines(html, delta) {
  if (delta === 0) return html
  return html.replace(LINE_ATTR, (_, n) => ` data-line="${Number(n) + delta}"`)
}

/**
 * Renders documents chunk by chunk, keeping the chunks of the last rendering
 * so that the next rendering of an edited document renders only new chunks.
 * Each chunk gets a number that stays the same while its text does.
 */
export class ChunkRenderer {
  constructor(md) {
    this.md = md
    // chunk text → { id, html, htmlLine (the line html's numbers are for), heads (lines from 0) }
    this.cache = new Map()
    this.nextId = 1
  }

  /**
   * Renders `src`. `step` (optional, async) is awaited after each chunk that
   * had to be rendered, with the chunks done so far; it returns false to stop
   * (the rendering is then abandoned and null returned). Resolves with
   * { html, blocks: [{ id, line, html }], heads }, where `html` is what the
   * editor's own preview would show (joined when first read) and block html
   * carries the document's line numbers.
   */
  async render(src, step = null) {
    const chunks = splitChunks(src)
    // Link references are defined anywhere and used everywhere: they are read
    // from the chunks that may define some, and given to every chunk (the
    // first definition of a label wins, as in the whole document).
    let references = null
    for (const { text } of chunks) {
      if (!REFERENCE.test(text)) continue
      const env = { srcLines: text.split('\n'), heads: [] }
      this.md.parse(text, env)
      for (const [label, ref] of Object.entries(env.references ?? {})) {
        references ??= {}
        if (!(label in references)) references[label] = ref
      }
    }
    const refsKey = references ? JSON.stringify(references) : ''
    const keyOf = references ? (text) => `${refsKey}\u0000${text}` : (text) => text
    const next = new Map()
    const blocks = []
    const heads = []
    for (let i = 0; i < chunks.length; i++) {
      const { line } = chunks[i]
      const text = chunks[i].text
      const key = keyOf(text)
      let entry = next.get(key) ?? this.cache.get(key)
      let fresh = false
      if (!entry) {
        // Numbered for its place at once, unless its own raw HTML may carry
        // line numbers (moving those too, as a later move does).
        const htmlLine = text.includes('data-line') ? 0 : line
        const env = chunkEnv(text, htmlLine)
        if (references) env.references = { ...references }
        const html = this.md.render(text, env)
        entry = { id: this.nextId++, html, htmlLine, heads: env.heads, absLine: htmlLine, absHtml: html }
        fresh = true
      }
      next.set(key, entry)
      if (entry.absLine !== line) {
        entry.absLine = line
        entry.absHtml = shiftLines(entry.html, line - entry.htmlLine)
      }
      blocks.push({ id: entry.id, line, html: entry.absHtml })
      for (const h of entry.heads) heads.push({ text: h.text, level: h.level, line: h.line + line })
      if (fresh && step && (await step(blocks, i + 1, chunks.length)) === false) {
        // Keep what was rendered for the next attempt.
        for (const [k, v] of next) this.cache.set(k, v)
        return null
      }
    }
    this.cache = next
    let html = null
    return {
      get html() {
        html ??= blocks.map((b) => b.html).join('')
        return html
      },
      blocks,
      heads,
    }
  }
}
