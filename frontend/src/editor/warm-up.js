// A fresh Markdown worker runs every function of markdown-it, its plugins,
// highlight.js and KaTeX in the engine's interpreter first, and each
// highlight.js language builds its patterns the first time it is used. The
// worker is made while the file is read, so it spends that wait rendering a
// small document with most of what documents hold (several code languages,
// formulas, tables, lists): by the time the file's text arrives the engine
// has compiled what renders it. The sample is rendered with an instance of
// its own; nothing of it reaches a result.

const CODE = [
  ['javascript', 'function sum(a, b) {\n  const s = a + b * 2 // twice\n  return s > 10 ? `${s}` : -s\n}\n'],
  ['typescript', 'interface P { x: number }\nexport const f = (p: P): number => p.x ?? 0\n'],
  ['python', 'def f(a, b=2):\n    """doc"""\n    return [x * b for x in a if x > 0]\n'],
  ['java', 'public class A {\n  static int f(int a) { return a + 1; }\n}\n'],
  ['c', '#include <stdio.h>\nint main(void) { printf("%d\\n", 1); return 0; }\n'],
  ['cpp', 'template <class T> T f(T a) {\n  return a * 2; // twice\n}\n'],
  ['go', 'func f(a, b int) (int, error) {\n\treturn a + b, nil\n}\n'],
  ['rust', 'fn f(a: i32) -> Option<i32> {\n    Some(a + 1)\n}\n'],
  ['sql', 'SELECT id, name FROM t WHERE id > 10 ORDER BY name;\n'],
  ['bash', 'for i in $(seq 1 3); do echo "$i"; done\n'],
  ['json', '{ "a": [1, 2.5, true, null], "b": "text" }\n'],
  ['xml', '<div class="a"><span>text</span></div>\n'],
  ['css', '.a > b { color: #333; margin: 0 auto; }\n'],
  ['yaml', 'key: value\nlist:\n  - 1\n  - two\n'],
]

/** The document rendered while the worker waits for its first text. */
export const WARM_SAMPLE = CODE.map(
  ([lang, code], n) =>
    `## Part ${n} of the *sample*\n\n` +
    `Text with **bold**, _italic_, ~~struck~~, \`code ${n}\`, H~2~O, x^2^, ` +
    `$a_{${n}} = \\frac{\\sqrt{b}}{c^2} + \\sum_{i=1}^{n} i$ and [a link](https://example.org/${n} "title"), https://example.com.\n` +
    'Second line of it.\n\n' +
    `- item one\n- item two\n  - nested item\n- [ ] task\n- [x] done\n\n1. first\n2. second\n\n` +
    `| col a | col b | col c |\n|:---|:---:|---:|\n| ${n} | ${n * 2} | text |\n\n` +
    `\`\`\`${lang}\n${code}\`\`\`\n\n` +
    `> quoted line ${n}\n> > nested quote\n\n` +
    `$$\n\\int_0^1 x^{${n}} \\, dx = \\frac{1}{${n + 1}}\n$$\n\n` +
    '***\n\n',
).join('')

/**
 * Renders `WARM_SAMPLE` with `render(text)` again and again until
 * `shouldStop()` says so or `budgetMs` of work were spent, awaiting `pause()`
 * (which lets the worker's messages in) after each rendering. Resolves with
 * the number of renderings. Any thread.
 */
export async function warmUp({ render, shouldStop, pause, budgetMs }) {
  const started = performance.now()
  let rounds = 0
  while (!shouldStop() && performance.now() - started < budgetMs) {
    render(WARM_SAMPLE)
    rounds++
    await pause()
  }
  return rounds
}
