// Quicker answers to linkify-it's "might this text hold a link?" for the
// same results.
//
// markdown-it asks linkify-it about every paragraph, heading, list item and
// table cell (`pretest`), and then about each of their text pieces (`test`).
// Both begin with a pattern that looks for a link's scheme ("https:", "//",
// "mailto:", ...) after the start of the text or a space or punctuation
// character: `(^|(?!_)(?:[><｜]|<spaces, punctuation, controls>))(<schemes>)`.
// Its first part is a long alternation of character classes and surrogate
// pairs, which the web view's regular expression engine tries at every
// position of the text; it costs a rendering of a large document a third of
// its time there (V8 skips most positions by itself). Most texts hold no
// scheme name at all, which a plain search for the names tells at once.
//
// `pretest(text)` is the union `(<scheme test>)|(<host test>)|@`; each part is
// asked on its own here, cheapest first, which answers the same.

const escapeRE = (s) => s.replace(/[.?*+^$[\]\\(){}|-]/g, '\\$&')

/**
 * Replaces the scheme test and the pretest of `linkify` (a LinkifyIt, as
 * markdown-it holds it in `md.linkify`) with ones that answer the same,
 * faster. Lasts until the instance compiles its patterns again (`add`, `set`,
 * `tlds`), which puts back its own. Returns `linkify`.
 */
export function quickLinkTests(linkify) {
  const re = linkify.re
  const compiled = linkify.__compiled__
  if (!re?.schema_test || !re.host_fuzzy_test || !compiled) return linkify
  // The scheme names exactly as linkify-it lists them in its pattern.
  const names = Object.keys(compiled)
    .filter((name) => name.length > 0 && compiled[name])
    .map(escapeRE)
    .join('|')
  if (!names) return linkify
  const anyName = new RegExp(names, 'i')
  const schemeTest = re.schema_test
  const hostTest = re.host_fuzzy_test
  // The scheme pattern can only match where a scheme name is.
  const quickSchemeTest = { test: (text) => anyName.test(text) && schemeTest.test(text), source: schemeTest.source }
  re.schema_test = quickSchemeTest
  re.pretest = {
    test: (text) => text.includes('@') || hostTest.test(text) || quickSchemeTest.test(text),
    source: re.pretest.source,
  }
  return linkify
}
