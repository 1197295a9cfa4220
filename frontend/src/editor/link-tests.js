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
// position of the text. Most texts hold no scheme name at all, which a plain
// search for the names tells at once.
//
// The host test (`localhost|www\.|\.\d{1,3}\.|\.<top-level domain><end>`) is
// slow there too, for the same reason: it is tried at every position. Each
// of its branches starts with "localhost", "www." or a dot, so it is tried
// only where one of those is (the same pattern made sticky), in order.
//
// `pretest(text)` is the union `(<scheme test>)|(<host test>)|@`; each part is
// asked on its own here, cheapest first, which answers the same.

const escapeRE = (s) => s.replace(/[.?*+^$[\]\\(){}|-]/g, '\\$&')

/**
 * Replaces the scheme test, the host test and the pretest of `linkify` (a
 * LinkifyIt, as markdown-it holds it in `md.linkify`) with ones that answer
 * the same, faster; leaves it as it is when it does not have the expected
 * shape. Lasts until the instance compiles its patterns again (`add`,
 * `tlds`), which puts back its own. Returns `linkify`. Any thread.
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
  // Where the host pattern first matches (-1: nowhere), as text.search(hostTest).
  const hostAt = new RegExp(hostTest.source, hostTest.flags.replace(/[gy]/g, '') + 'y')
  const hostStarts = new RegExp('localhost|www\\.|\\.', 'gi')
  const hostSearch = (text) => {
    hostStarts.lastIndex = 0
    for (let m = hostStarts.exec(text); m !== null; m = hostStarts.exec(text)) {
      hostAt.lastIndex = m.index
      if (hostAt.test(text)) return m.index
    }
    return -1
  }
  const quickHostTest = {
    test: (text) => hostSearch(String(text)) >= 0,
    [Symbol.search]: (text) => hostSearch(String(text)),
    source: hostTest.source,
    flags: hostTest.flags,
  }
  re.schema_test = quickSchemeTest
  re.host_fuzzy_test = quickHostTest
  re.pretest = {
    test: (text) => text.includes('@') || quickHostTest.test(text) || quickSchemeTest.test(text),
    source: re.pretest.source,
  }
  return linkify
}
