// Allow-list filter for the raw HTML a Markdown document carries. Only the
// document's own HTML (html_block tokens and html_inline fragments) passes
// through it; the HTML that markdown-it produces for Markdown syntax does not.
// Anything outside the allow list is escaped, so a <script> shows as text,
// event-handler attributes are dropped and so are links and sources whose URL
// is not allowed (javascript:, data: documents, ...). An emptied href would
// still navigate (to the page itself, reloading it), so the attribute goes.
import { FilterXSS, getDefaultWhiteList, safeAttrValue } from 'xss'

function buildWhiteList() {
  const list = getDefaultWhiteList()
  // README-style centring (<p align="center">, <img align="right">).
  for (const tag of ['p', 'div', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'img']) {
    list[tag] = [...new Set([...(list[tag] ?? []), 'align'])]
  }
  return list
}

const filter = new FilterXSS({
  whiteList: buildWhiteList(),
  onTagAttr(tag, name, value, isWhiteAttr) {
    if (isWhiteAttr && (name === 'href' || name === 'src') && !safeAttrValue(tag, name, value)) {
      return ''
    }
    return undefined
  },
})

/** Returns `html` with every tag, attribute and URL outside the allow list neutralised. */
export function filterHtml(html) {
  return filter.process(html)
}

/**
 * markdown-it plugin: runs `filterHtml` over each raw HTML block and inline
 * HTML fragment once the token stream is complete, before rendering.
 */
export function htmlFilterPlugin(md) {
  md.core.ruler.after('linkify', 'kivo-html-filter', (state) => {
    for (const token of state.tokens) {
      if (token.type === 'html_block') {
        token.content = filterHtml(token.content)
      } else if (token.type === 'inline' && token.children) {
        for (const child of token.children) {
          if (child.type === 'html_inline') child.content = filterHtml(child.content)
        }
      }
    }
  })
}
