#!/usr/bin/env python3
"""Large documents in the real app (WebKitWebDriver), Markdown and JSON views.

JSON: a 5 MB file of about 100,000 nodes. Measures the time from opening the
file to a shown tree, then types characters into the text area with real X key
presses (xdotool) and measures, in the page, the time from each keydown to the
first frame whose tree shows the edit. Peer: JSON.parse of the same text in
the same web view (the least any tree that follows the text must spend).
Also types a fast burst and reports the longest gap between two frames.

Markdown: a 1 MB file. Measures the time from opening the file to a preview
that shows its last heading, for the first Markdown file of a fresh app
(editor chunks loaded on the way) and for one opened after another. Peer: the
same app opening a 1 KB Markdown file (the editor's fixed cost).

Typing with the document's life on and off: the same two documents, real key
presses; keystroke to the first frame whose editor shows the key, with the
unsaved marker and the crash journal working, against the same app with the
document's edit hook switched off (no marker, no journal), alternating in
blocks of ten keys so both halves share the machine's load (a switch waits for
journal writes still due). Also the longest frame gap of a
30-key burst, each way. Target: on within 10% of off.

Usage: doc_views_bench.py <Kivo executable> [--reps N] [--keys N]
Runs itself under xvfb-run and dbus-run-session when no X display is set.
Prints a Markdown table; exits non-zero when a target is missed.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kivo_webdriver import KivoApp  # noqa: E402

JSON_TARGET_P95_MS = 150
MD_TARGET_MS = 1500
LIFE_TARGET_RATIO = 1.10


def make_json(path, target_bytes=5 * 1024 * 1024):
    """An array of user records; about 15 nodes and 780 bytes per record."""
    rnd = random.Random(7)
    words = ("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron "
             "pi rho sigma tau upsilon phi chi psi omega kivo 数据 编辑 文件").split()
    records, size, i = [], 2, 0
    while size < target_bytes:
        rec = {
            "id": i,
            "name": f"user-{i}",
            "email": f"user{i}@example.org",
            "tags": [rnd.choice(words) for _ in range(3)],
            "address": {"street": f"{rnd.randint(1, 999)} {rnd.choice(words)} road",
                        "city": rnd.choice(words).title(), "zip": f"{rnd.randint(10000, 99999)}"},
            "score": round(rnd.uniform(0, 100), 3),
            "active": rnd.random() < 0.5,
            "notes": " ".join(rnd.choice(words) for _ in range(80)),
        }
        text = json.dumps(rec, ensure_ascii=False, indent=2)
        records.append(text)
        size += len(text.encode()) + 2
        i += 1
    body = "[\n" + ",\n".join(records) + "\n]\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write(body)
    nodes = count_nodes(json.loads(body))
    return len(body.encode()), nodes


def count_nodes(v):
    if isinstance(v, dict):
        return 1 + sum(count_nodes(x) for x in v.values())
    if isinstance(v, list):
        return 1 + sum(count_nodes(x) for x in v)
    return 1


def make_markdown(path, target_bytes=1024 * 1024):
    rnd = random.Random(11)
    words = ("the editor renders markdown with a live preview while the source stays on the left "
             "and every heading paragraph list table and code block takes its place 文档 预览 编辑").split()
    parts, size, n = [], 0, 0
    while size < target_bytes:
        n += 1
        para = " ".join(rnd.choice(words) for _ in range(90))
        block = (f"## Section {n}\n\n{para} **bold {n}** and *italic* with `code {n}` and "
                 f"[a link](https://example.org/{n}).\n\n"
                 f"- item one of {n}\n- item two\n  - nested item\n- [ ] task\n\n"
                 f"| col a | col b | col c |\n|---|---|---|\n| {n} | {n * 2} | {n * 3} |\n| x | y | z |\n\n"
                 f"```js\nfunction f{n}(a, b) {{\n  return a + b * {n}\n}}\n```\n\n"
                 f"```sql\nSELECT id, name FROM t{n} WHERE id > {n};\n```\n\n"
                 f"> quoted line {n}\n\n")
        parts.append(block)
        size += len(block.encode())
    parts.append("## The last heading\n\nend\n")
    with open(path, "w", encoding="utf-8") as f:
        f.write("# Large document\n\n" + "".join(parts))
    return os.path.getsize(path)


def make_rich_markdown(path, target_bytes):
    """Headings, lists, tables, code in several languages, formulas and a few
    diagrams and charts (fixed seed)."""
    rnd = random.Random(23)
    words = ("the editor renders markdown with a live preview while the source stays on the left "
             "and every heading paragraph list table and code block takes its place 文档 预览 编辑").split()
    code = {
        "js": "function f{n}(a, b) {{\n  const s = a + b * {n}\n  return s > 10 ? s : -s\n}}\n",
        "python": "def f{n}(a, b):\n    s = a + b * {n}\n    return s if s > 10 else -s\n",
        "sql": "SELECT id, name FROM t{n} WHERE id > {n} ORDER BY name;\n",
        "cpp": "int f{n}(int a, int b) {{\n  return a + b * {n};\n}}\n",
        "go": "func f{n}(a, b int) int {{\n\treturn a + b*{n}\n}}\n",
        "bash": "for i in $(seq 1 {n}); do echo \"$i\"; done\n",
    }
    langs = list(code)
    parts, size, n = [], 0, 0
    while size < target_bytes:
        n += 1
        para = " ".join(rnd.choice(words) for _ in range(70))
        lang = langs[n % len(langs)]
        block = (f"## Section {n}\n\n{para} **bold {n}** and *italic* with `code {n}`, "
                 f"$x_{{{n}}} = \\frac{{a}}{{b}}$ and [a link](https://example.org/{n}).\n\n"
                 f"- item one of {n}\n- item two\n  - nested item\n- [ ] task\n\n"
                 f"1. first\n2. second\n\n"
                 f"| col a | col b | col c |\n|---|---|---|\n| {n} | {n * 2} | {n * 3} |\n| x | y | z |\n\n"
                 f"```{lang}\n{code[lang].format(n=n)}```\n\n"
                 f"> quoted line {n}\n\n")
        if n % 10 == 0:
            block += f"$$\n\\sum_{{i=1}}^{{{n}}} i^2 = \\frac{{n(n+1)(2n+1)}}{{6}}\n$$\n\n"
        if n % 400 == 3:
            block += f"```mermaid\ngraph TD;\n  A{n}-->B{n};\n  B{n}-->C{n};\n```\n\n"
        if n % 400 == 203:
            block += ("```echarts\n{\n  xAxis: { type: 'category', data: ['a', 'b', 'c'] },\n"
                      f"  yAxis: {{ type: 'value' }},\n  series: [{{ type: 'bar', data: [{n}, 2, 3] }}]\n}}\n```\n\n")
        parts.append(block)
        size += len(block.encode())
    parts.append("## The last heading\n\nend\n")
    with open(path, "w", encoding="utf-8") as f:
        f.write("# Large document\n\n" + "".join(parts))
    return os.path.getsize(path)


def pct(values, p):
    values = sorted(values)
    k = (len(values) - 1) * p / 100
    lo, hi = int(k), min(int(k) + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


# In-page: open a file the way the host hands one over and resolve with the
# milliseconds until `ready()` holds in a frame.
OPEN_AND_TIME = """
const [path, readyBody] = arguments;
const done = arguments[arguments.length - 1];
const ready = new Function(readyBody);
const t0 = performance.now();
window.__openT0 = t0;
window.__kivoHost.dispatch('PluginOpenFile', ['md', path]);
const deadline = t0 + 60000;
(function poll() {
  let ok = false;
  try { ok = ready(); } catch (e) {}
  if (ok) return done(performance.now() - t0);
  if (performance.now() > deadline) return done(-1);
  requestAnimationFrame(poll);
})();
"""

# In-page: arm a one-shot measurement of the next keydown in the text area
# until the tree shows `expected`.
ARM_KEY = """
const [expected] = arguments;
const area = document.querySelector('.json-text');
window.__lat = null;
area.addEventListener('keydown', () => {
  const t0 = performance.now();
  (function poll() {
    const tree = document.querySelector('.vjs-tree');
    if (tree && tree.textContent.includes(expected)) { window.__lat = performance.now() - t0; return; }
    if (performance.now() - t0 > 30000) { window.__lat = -1; return; }
    requestAnimationFrame(poll);
  })();
}, { once: true, capture: true });
"""

FRAME_GAPS_START = """
window.__gaps = []; window.__gapRun = true;
let last = performance.now();
(function frame(t) {
  if (!window.__gapRun) return;
  const now = performance.now(); window.__gaps.push(now - last); last = now;
  requestAnimationFrame(frame);
})();
"""


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, stdout=subprocess.DEVNULL)


def focus_window():
    out = subprocess.run(["xdotool", "search", "--name", "^Selvo编辑器$"], capture_output=True, text=True).stdout
    wid = out.split()[0] if out.split() else None
    if wid:
        # Without a window manager, keys go to the window under the pointer.
        xdotool("windowfocus", "--sync", wid)
        xdotool("mousemove", "--window", wid, "200", "200")
    return wid


def json_typing(app, keys, timeout=30):
    """Caret after "user-0" in the first record's name; `keys` characters typed
    one by one, each timed from keydown to the first frame whose tree shows
    it; then 30 keys at 30 ms and the longest frame gap until the tree shows
    them all. Returns (latencies, max_gap, frames)."""
    # The caret goes into the editor's own state: a DOM selection reaches the
    # editor only when its selectionchange handler runs, and on a loaded
    # machine a key typed before that lands at the editor's old caret (the
    # start of the text), which made the JSON invalid and measured something
    # else entirely.
    placed = app.execute(
        "const content = document.querySelector('.json-text .cm-content');"
        "const view = content?.cmTile?.root?.view ?? content?.cmView?.view;"
        "if (!view) return false;"
        "const at = view.state.sliceDoc(0, 4096).indexOf('\"user-0\"');"
        "if (at < 0) return false;"
        "view.focus(); view.dispatch({ selection: { anchor: at + 7 } });"
        "return view.state.selection.main.head === at + 7;")
    if not placed:
        raise RuntimeError("no \"user-0\" in the editor, or no editor view to place the caret in")
    time.sleep(0.3)
    focus_window()
    latencies = []
    typed = ""
    for k in range(keys):
        ch = "abcdefghij"[k % 10]
        typed += ch
        app.execute(ARM_KEY, f"user-0{typed}")
        xdotool("key", ch)
        lat = wait_value(app, "return window.__lat", timeout)
        if lat is None or lat < 0:
            raise RuntimeError(f"keystroke {k} never reached the tree")
        latencies.append(lat)
        time.sleep(0.1)
    # A fast burst: 30 keys, 30 ms apart; longest frame gap meanwhile.
    app.execute(FRAME_GAPS_START)
    for k in range(30):
        xdotool("key", "z")
        time.sleep(0.03)
    expected = f"user-0{typed}{'z' * 30}"
    settled = app.wait_for(
        f"return document.querySelector('.vjs-tree').textContent.includes({json.dumps(expected)})", timeout)
    app.execute("window.__gapRun = false")
    gaps = app.execute("return window.__gaps")
    if not settled:
        raise RuntimeError("the burst never reached the tree")
    return latencies, max(gaps), len(gaps)


# In-page: the file's text as the page gets it from the file endpoint, then
# JSON.parse of it `reps` times; resolves with the parse times (ms).
PARSE_PEER = """
const [path, reps] = arguments;
const done = arguments[arguments.length - 1];
window.__kivoHost.call('FileEndpoint', []).then(async (info) => {
  // The benchmark's paths are plain UTF-8.
  const url = info.origin + '/' + encodeURIComponent(info.key) + '/file/' + encodeURIComponent(path);
  const f0 = performance.now();
  const bytes = await (await fetch(url, { cache: 'no-store' })).arrayBuffer();
  const f1 = performance.now();
  let text = new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes);
  const f2 = performance.now();
  const out = [];
  for (let i = 0; i < reps; i++) {
    const t0 = performance.now(); JSON.parse(text); out.push(performance.now() - t0);
  }
  text = null;
  window.__peerRead = { fetch: f1 - f0, decode: f2 - f1 };
  done(out);
}).catch((err) => done(String(err)));
"""


def bench_json(exe, path, keys):
    with KivoApp(exe) as app:
        size = os.path.getsize(path)
        open_ms = app.execute_async(
            OPEN_AND_TIME, path,
            "const t = document.querySelector('.vjs-tree');"
            "return !!document.querySelector('.json-text .cm-line') && !!t && t.textContent.includes('user-1');")
        if open_ms < 0:
            raise RuntimeError("the JSON file did not open")
        latencies, max_gap, frames = json_typing(app, keys)
        # Peer: JSON.parse of the same text, same page, same count.
        parse = app.execute_async(PARSE_PEER, path, keys)
        if not isinstance(parse, list):
            raise RuntimeError(f"the peer could not read the file: {parse}")
    return {"size": size, "open_ms": open_ms, "latencies": latencies,
            "parse": parse, "max_gap": max_gap, "burst_frames": frames}


# In-page test (a function body, arguments [last, lastLine]): is the whole
# document in the preview? For a preview of chunks (a large document, see
# frontend/src/editor/chunk-view.js): every chunk the worker renders has its
# element in the preview (holding its blocks, or empty at its height), known
# by the element of the chunk at 0-based line `lastLine` (the line of the
# heading `last`; chunks arrive in order); then the preview is scrolled to
# its end and the last heading must be displayed there. For a preview of
# blocks: no block waits to be shown and the text holds `last`.
WHOLE_SHOWN = """
const [last, lastLine] = arguments;
const p = document.querySelector('.md-editor-preview');
if (!p) return false;
if (!p.querySelector('.kivo-chunk')) {
  return !p.querySelector('.kivo-preview-pending') && p.textContent.includes(last);
}
if (!p.querySelector(`.kivo-chunk[data-line="${lastLine}"]`)) return false;
const s = p.parentElement;
s.scrollTop = s.scrollHeight;
const h = [...p.querySelectorAll('h1, h2')].pop();
if (!h || !h.textContent.includes(last)) return false;
const a = h.getBoundingClientRect(), b = s.getBoundingClientRect();
return a.height > 0 && a.top >= b.top && a.bottom <= b.bottom;
"""

# In-page: open a Markdown file and resolve with the milliseconds until the
# preview shows its first section on screen, and until the whole document is
# in the preview (WHOLE_SHOWN).
OPEN_MARKDOWN = """
const [path, first, last, lastLine] = arguments;
const done = arguments[arguments.length - 1];
const whole = new Function(WHOLE_SHOWN_BODY);
const t0 = performance.now();
window.__kivoHost.dispatch('PluginOpenFile', ['md', path]);
let shown = -1;
let scrolling = false;
(function poll() {
  const p = document.querySelector('.md-editor-preview');
  const now = performance.now() - t0;
  if (p && shown < 0) {
    const h = [...p.querySelectorAll('h1, h2')].find((e) => e.textContent.includes(first));
    if (h && h.offsetHeight > 0) shown = now;
  }
  if (shown >= 0) {
    // Then look now and then (a look at the whole preview costs time itself);
    // once every chunk is in, scroll to the end frame by frame until shown.
    if (whole(last, lastLine)) return done([shown, now]);
    scrolling = !!p.querySelector(`.kivo-chunk[data-line="${lastLine}"]`);
  }
  if (now > 280000) return done([shown, -1]);
  if (shown >= 0 && !scrolling) setTimeout(poll, 250); else requestAnimationFrame(poll);
})();
""".replace("WHOLE_SHOWN_BODY", json.dumps(WHOLE_SHOWN))


def heading_line(path, heading):
    """The 0-based line of the first line of `path` that is `heading`, or -1."""
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f):
            if line.rstrip("\n") == heading:
                return n
    return -1


# In-page: open a Markdown file and resolve with the milliseconds until the
# preview shows its heading `first` on screen (the first screen).
OPEN_MARKDOWN_FIRST = """
const [path, first] = arguments;
const done = arguments[arguments.length - 1];
const t0 = performance.now();
window.__kivoHost.dispatch('PluginOpenFile', ['md', path]);
(function poll() {
  const p = document.querySelector('.md-editor-preview');
  const now = performance.now() - t0;
  const h = p && [...p.querySelectorAll('h1, h2')].find((e) => e.textContent.includes(first));
  if (h && h.offsetHeight > 0) return done(now);
  if (now > 280000) return done(-1);
  requestAnimationFrame(poll);
})();
"""

# In-page: arm a one-shot measurement of the next keydown in the Markdown
# source until the preview's first heading reads `expected`.
ARM_PREVIEW_KEY = """
const [expected] = arguments;
const content = document.querySelector('.md-editor .cm-content');
window.__lat = null;
content.addEventListener('keydown', () => {
  const t0 = performance.now();
  (function poll() {
    const h = document.querySelector('.md-editor-preview h1');
    if (h && h.textContent === expected) { window.__lat = performance.now() - t0; return; }
    if (performance.now() - t0 > 60000) { window.__lat = -1; return; }
    requestAnimationFrame(poll);
  })();
}, { once: true, capture: true });
"""

MD_TITLE = "Large document"


def wait_value(app, script, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = app.execute(script)
        if value is not None:
            return value
        time.sleep(0.02)
    return None


def markdown_typing(app, keys):
    """Keys typed at the end of the document's first line: each keydown to
    the frame whose preview shows it; then a 30-key burst at 30 ms and the
    longest frame gap through it and the preview's rebuild after it."""
    # The reader looks at the preview's top (the preview of a large document
    # holds only the blocks near its view, and was last scrolled to its end).
    app.wait_for("const p = document.querySelector('.md-editor-preview'); p.parentElement.scrollTop = 0;"
                 "const h = p.querySelector('h1'); return !!h && h.getBoundingClientRect().height > 0", 60)
    app.execute("document.querySelector('.md-editor .cm-content').focus()")
    time.sleep(0.3)
    focus_window()
    xdotool("key", "ctrl+Home")
    xdotool("key", "End")
    time.sleep(0.5)
    typed = ""
    latencies = []
    for k in range(keys):
        ch = "abcdefghij"[k % 10]
        typed += ch
        app.execute(ARM_PREVIEW_KEY, f"{MD_TITLE}{typed}")
        xdotool("key", ch)
        lat = wait_value(app, "return window.__lat", 70)
        if lat is None or lat < 0:
            raise RuntimeError(f"keystroke {k} never reached the preview")
        latencies.append(lat)
        time.sleep(0.3)
    app.execute(FRAME_GAPS_START)
    for _ in range(30):
        xdotool("key", "z")
        time.sleep(0.03)
    # Until the preview's title is the editor's first line (keys of a burst
    # may merge, so the count is not checked).
    time.sleep(0.5)
    settled = app.wait_for(
        "const line = document.querySelector('.md-editor .cm-content .cm-line')?.textContent ?? '';"
        "return line.endsWith('z') && "
        "document.querySelector('.md-editor-preview h1')?.textContent === line.replace(/^# /, '')", 60)
    time.sleep(1.0)
    app.execute("window.__gapRun = false")
    gaps = app.execute("return window.__gaps")
    if not settled:
        raise RuntimeError("the burst never reached the preview")
    return latencies, max(gaps)


def markdown_floor(path, reps=3):
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run(["node", os.path.join(here, "markdown_floor.mjs"), path, str(reps)],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def bench_markdown_scale(exe, md1, md10, reps, keys, whole10_wait=600):
    """1 MB: open to whole preview (vs markdown-it in Node), keystroke to
    preview, frame gaps while typing. 10 MB: open to first screen, frame gaps
    while typing."""
    out = {"open_all": [], "open_first": [], "latencies": [], "gap": [], "floor": [],
           "open10_first": [], "open10_all": [], "gap10": [], "lat10": [], "load": [], "whole10_wait": whole10_wait}
    for r in range(reps):
        out["load"].append(os.getloadavg()[0])
        with KivoApp(exe) as app:
            shown, complete = app.execute_async(OPEN_MARKDOWN, md1, "Section 1", "The last heading",
                                                heading_line(md1, "## The last heading"))
            if shown < 0 or complete < 0:
                raise RuntimeError("the 1 MB Markdown file did not open")
            out["open_first"].append(shown)
            out["open_all"].append(complete)
            time.sleep(1.0)
            lat, gap = markdown_typing(app, keys)
            out["latencies"] += lat
            out["gap"].append(gap)
        out["floor"].append(markdown_floor(md1))
    with KivoApp(exe) as app:
        out["load"].append(os.getloadavg()[0])
        first = app.execute_async(OPEN_MARKDOWN_FIRST, md10, "Section 1")
        if first < 0:
            raise RuntimeError("the 10 MB Markdown file did not open")
        out["open10_first"].append(first)
        t0 = time.monotonic()
        # The whole document in the preview (every chunk in, the end shown).
        if app.wait_for(WHOLE_SHOWN, whole10_wait, "The last heading", heading_line(md10, "## The last heading")):
            out["open10_all"].append(first + (time.monotonic() - t0) * 1000)
        # A page that stops answering (the driver's request times out) is
        # the finding itself: recorded, and the 1 MB figures still reported.
        try:
            lat, gap = markdown_typing(app, max(3, keys // 3))
            out["lat10"] += lat
            out["gap10"].append(gap)
        except (OSError, RuntimeError) as err:
            out["typing10_failed"] = f"{type(err).__name__}: {err}"
    return out


def report_markdown_scale(r, size1, size10):
    ok = True
    floor_full = statistics.median(f["full"] for f in r["floor"])
    floor_plain = statistics.median(f["plain"] for f in r["floor"])
    open_all = statistics.median(r["open_all"])
    lat_med, lat_p95 = statistics.median(r["latencies"]), pct(r["latencies"], 95)
    gap = max(r["gap"])
    loads = ", ".join(f"{x:.1f}" for x in r["load"])
    rows = [
        (f"1 MB ({size1:,} B): open to whole document in the preview, median (n={len(r['open_all'])})",
         f"{open_all:.0f} ms", f"≤ 3 s and ≤ 2× floor ({open_all / floor_full:.2f}×)",
         open_all <= 3000 and open_all <= 2 * floor_full),
        ("1 MB: open to first screen, median", f"{statistics.median(r['open_first']):.0f} ms", "—", True),
        ("floor: markdown-it in Node, same text, full set-up (plain)",
         f"{floor_full:.0f} ms ({floor_plain:.0f} ms)", "—", True),
        (f"1 MB: keystroke to preview, median / p95 (n={len(r['latencies'])})",
         f"{lat_med:.0f} / {lat_p95:.0f} ms", "≤ 650 ms", lat_p95 <= 650),
        ("1 MB: 30 keys at 30 ms and the rebuild after: longest frame gap", f"{gap:.0f} ms", "≤ 50 ms",
         gap <= 50),
        (f"10 MB ({size10:,} B): open to first screen", f"{r['open10_first'][0]:.0f} ms", "≤ 1.5 s",
         r["open10_first"][0] <= 1500),
        ("10 MB: open to whole document in the preview",
         f"{r['open10_all'][0]:.0f} ms" if r["open10_all"] else f"over {r['whole10_wait']} s", "—", True),
    ]
    if r["gap10"]:
        rows += [
            ("10 MB: keystroke to preview, median", f"{statistics.median(r['lat10']):.0f} ms", "—", True),
            ("10 MB: 30 keys at 30 ms and the rebuild after: longest frame gap", f"{max(r['gap10']):.0f} ms",
             "≤ 50 ms", max(r["gap10"]) <= 50),
        ]
    else:
        rows.append(("10 MB: typing", "the page stopped answering: " + r.get("typing10_failed", "?"),
                     "≤ 50 ms frame gap", False))
    print(f"| Markdown at scale (load average {loads}) | measured | target |")
    print("|---|---|---|")
    for label, value, target, met in rows:
        ok = ok and met
        print(f"| {label} | {value} | {target}{': met' if met and target != '—' else ': missed' if not met else ''} |")
    print()
    return ok


def web_process_rss(app_pid):
    """Resident memory (bytes) of the app's WebKitWebProcess children."""
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/status") as f:
                status = f.read()
        except OSError:
            continue
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        if not fields.get("Name", "").strip().startswith("WebKitWebProces"):
            continue
        # A descendant of the app (its web process, not another run's).
        parent, ours = int(fields["PPid"]), False
        for _ in range(5):
            if parent == app_pid:
                ours = True
                break
            try:
                with open(f"/proc/{parent}/status") as f:
                    parent = int(next(l for l in f if l.startswith("PPid:")).split()[1])
            except (OSError, StopIteration):
                break
        if ours:
            total += int(fields["VmRSS"].split()[0]) * 1024
    return total


def curl_read(app, path, reps=3):
    """Median seconds curl takes to get `path` from the app's file endpoint
    (the same bytes, address and key the page uses), body discarded."""
    info = app.execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__kivoHost.call('FileEndpoint', []).then(done, (e) => done(String(e)))")
    if not isinstance(info, dict):
        raise RuntimeError(f"no file endpoint: {info}")
    # The benchmark's paths are plain UTF-8.
    url = info["origin"] + "/" + urllib.parse.quote(info["key"], safe="") + "/file/" + \
        urllib.parse.quote(path, safe="")
    times = []
    for _ in range(reps):
        out = subprocess.run(["curl", "-s", "-f", "-o", "/dev/null", "-w", "%{time_total} %{size_download}", url],
                             capture_output=True, text=True, check=True).stdout.split()
        if int(out[1]) != os.path.getsize(path):
            raise RuntimeError(f"curl got {out[1]} bytes")
        times.append(float(out[0]))
    return statistics.median(times)


def bench_json_scale(exe, path, keys):
    """100 MB JSON: open to tree, JSON.parse of the same text in the same web
    view, web process memory after open, keystroke to tree, frame gaps."""
    out = {"size": os.path.getsize(path), "load": [os.getloadavg()[0]]}
    with KivoApp(exe) as app:
        t0 = time.monotonic()
        try:
            open_ms = app.execute_async(
                OPEN_AND_TIME.replace("t0 + 60000", "t0 + 280000"), path,
                "const t = document.querySelector('.vjs-tree');"
                "return !!document.querySelector('.json-text .cm-line') && !!t && t.textContent.includes('user-1');")
        except Exception as err:  # the page or the driver gave up
            open_ms = -1
            out["error"] = str(err)[:200]
        out["open_ms"] = open_ms if open_ms >= 0 else None
        out["open_wall_s"] = time.monotonic() - t0
        # Memory once the view has settled (the rest of the member index is
        # built in slices after the first rows show; a collection may follow).
        time.sleep(5)
        # The steps of the open the page marks (ms from the hand-over), the
        # end of the index's scan ("json-parsed") included.
        try:
            out["steps"] = app.execute(
                "return Object.fromEntries(performance.getEntriesByType('mark')"
                "  .filter((m) => m.name.startsWith('kivo-') && m.startTime >= window.__openT0)"
                "  .map((m) => [m.name.replace(/^kivo-/, ''), Math.round(m.startTime - window.__openT0)]))")
        except Exception:
            out["steps"] = {}
        # The read alone (the page's marks around fetching and decoding the
        # bytes) against curl getting the same bytes from the same endpoint.
        try:
            out["curl_read"] = curl_read(app, path)
        except Exception as err:
            out["curl_error"] = str(err)[:200]
        out["rss"] = web_process_rss(app.app.pid)
        # And once the open's garbage (the fetched bytes, the decode, the
        # member parses of the index's scan) has been collected and given back.
        time.sleep(25)
        out["rss_settled"] = web_process_rss(app.app.pid)
        if out["open_ms"] is None:
            return out
        try:
            out["latencies"], out["max_gap"], out["burst_frames"] = json_typing(app, keys, timeout=120)
        except Exception as err:
            out["typing_error"] = str(err)[:200]
        out["rss_after_typing"] = web_process_rss(app.app.pid)
        try:
            parse = app.execute_async(PARSE_PEER, path, 3)
            if isinstance(parse, list):
                out["parse"] = parse
                out["peer_read"] = app.execute("return window.__peerRead")
            else:
                out["parse_error"] = str(parse)[:200]
        except Exception as err:
            out["parse_error"] = str(err)[:200]
    out["load"].append(os.getloadavg()[0])
    return out


def report_json_scale(r):
    mib = r["size"] / 2**20
    loads = " → ".join(f"{x:.1f}" for x in r["load"])
    print(f"| JSON, {mib:.0f} MiB records array (load average {loads}) | measured | target |")
    print("|---|---|---|")
    ok = True
    parse = statistics.median(r["parse"]) if r.get("parse") else None
    if r.get("open_ms") is not None:
        met = bool(parse) and r["open_ms"] <= 3 * parse
        ok = ok and met
        ratio = f" ({r['open_ms'] / parse:.1f}× parse)" if parse else ""
        print(f"| open to tree shown | {r['open_ms']:.0f} ms{ratio} | ≤ 3× `JSON.parse`: {'met' if met else 'missed'} |")
    else:
        ok = False
        print(f"| open to tree shown | not shown after {r['open_wall_s']:.0f} s ({r.get('error', 'gave up')}) | ≤ 3× `JSON.parse` |")
    steps = r.get("steps") or {}
    if "doc-read" in steps and "doc-fetched" in steps:
        read = steps["doc-fetched"] - steps["doc-read"]
        peer = f" ({read / (r['curl_read'] * 1000):.0f}× curl's {r['curl_read'] * 1000:.0f} ms for the same bytes)" \
            if r.get("curl_read") else f" (curl: {r.get('curl_error', 'not measured')})"
        print(f"| {r['size'] / 1e6:.0f} MB read: bytes to text | {read} ms{peer} | — |")
    if r.get("steps"):
        steps = ", ".join(f"{k} {v} ms" for k, v in sorted(r["steps"].items(), key=lambda kv: kv[1]))
        print(f"| where the open's time went (from the hand-over) | {steps} | — |")
    if parse:
        print(f"| peer: `JSON.parse` in the web view, median of {len(r['parse'])} | {parse:.0f} ms |  |")
    if r.get("peer_read"):
        print(f"| for scale: the same bytes fetched from the endpoint into an ArrayBuffer; decoded | "
              f"{r['peer_read']['fetch']:.0f} ms; {r['peer_read']['decode']:.0f} ms | — |")
    else:
        print(f"| peer: `JSON.parse` | not measured ({r.get('parse_error', '')}) |  |")
    if r.get("latencies"):
        lat = r["latencies"]
        p95 = pct(lat, 95)
        ok = ok and p95 <= 100 and r["max_gap"] <= 50
        print(f"| keystroke to tree, median / p95 (n={len(lat)}) | {statistics.median(lat):.0f} / {p95:.0f} ms | "
              f"≤ 100 ms: {'met' if p95 <= 100 else 'missed'} |")
        print(f"| 30 keys at 30 ms: longest frame gap | {r['max_gap']:.0f} ms | "
              f"≤ 50 ms: {'met' if r['max_gap'] <= 50 else 'missed'} |")
    else:
        ok = False
        print(f"| keystroke to tree | not measured ({r.get('typing_error', 'the file did not open')}) | ≤ 100 ms |")
    met = r["rss"] <= 6 * r["size"]
    ok = ok and met
    print(f"| web process memory after open | {r['rss'] / 2**20:.0f} MiB ({r['rss'] / r['size']:.1f}× file) | "
          f"≤ 6×: {'met' if met else 'missed'} |")
    if r.get("rss_settled"):
        print(f"| web process memory 30 s after open | {r['rss_settled'] / 2**20:.0f} MiB "
              f"({r['rss_settled'] / r['size']:.1f}× file) | — |")
    if r.get("rss_after_typing"):
        print(f"| web process memory after typing | {r['rss_after_typing'] / 2**20:.0f} MiB "
              f"({r['rss_after_typing'] / r['size']:.1f}× file) | — |")
    print()
    return ok


def bench_markdown(exe, big, small, reps):
    out = {k: [] for k in ("cold", "warm", "cold_all", "warm_all", "peer_cold", "peer_warm")}
    for r in range(reps):
        # Odd runs open the large file first, even runs the small one.
        with KivoApp(exe) as app:
            order = [("big", big, "Section 1", "The last heading"), ("small", small, "Small", "small end")]
            if r % 2:
                order.reverse()
            for i, (kind, path, first, last) in enumerate(order):
                shown, complete = app.execute_async(OPEN_MARKDOWN, path, first, last,
                                                    heading_line(path, "## " + last))
                if shown < 0 or complete < 0:
                    raise RuntimeError(f"{kind} Markdown file did not open")
                when = "cold" if i == 0 else "warm"
                if kind == "big":
                    out[when].append(shown)
                    out[when + "_all"].append(complete)
                else:
                    out["peer_" + when].append(shown)
                time.sleep(1.0)
    return out


# In-page: switch the document's edit hook (unsaved marker, journal) on or off.
SET_LIFE = """
const [path, on] = arguments;
const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('documents');
const doc = store.get(path);
if (!doc) return false;
doc.__edited = doc.__edited || doc.edited;
doc.edited = on ? doc.__edited : () => {};
return true;
"""

# In-page: arm a one-shot measurement of the next keydown until the editor's
# visible text shows `expected`.
ARM_EDITOR_KEY = """
const [selector, expected] = arguments;
const content = document.querySelector(selector);
window.__lat = null;
content.addEventListener('keydown', () => {
  const t0 = performance.now();
  (function poll() {
    if (content.textContent.includes(expected)) { window.__lat = performance.now() - t0; return; }
    if (performance.now() - t0 > 30000) { window.__lat = -1; return; }
    requestAnimationFrame(poll);
  })();
}, { once: true, capture: true });
"""


def bench_typing(exe, path, kind, keys):
    """Keystroke to screen with the document's life on and off, alternating."""
    selector = ".json-text .cm-content" if kind == "json" else ".md-editor .cm-content"
    with KivoApp(exe) as app:
        if app.execute_async(OPEN_AND_TIME, path,
                             f"return !!document.querySelector({json.dumps(selector + ' .cm-line')});") < 0:
            raise RuntimeError(f"the {kind} file did not open")
        time.sleep(2)
        if kind == "json":
            anchor, offset = '"user-0"', 7
            placed = app.execute(
                "const [sel, anchor, off] = arguments; const content = document.querySelector(sel);"
                "const walker = document.createTreeWalker(content, NodeFilter.SHOW_TEXT);"
                "for (let n = walker.nextNode(); n; n = walker.nextNode()) {"
                "  const i = n.data.indexOf(anchor);"
                "  if (i >= 0) { content.focus(); window.getSelection().collapse(n, i + off); return true; }"
                "} return false;", selector, anchor, offset)
            if not placed:
                raise RuntimeError(f"no {anchor} in the {kind} editor")
            time.sleep(0.3)
            focus_window()
        else:
            # The heading is split into highlighted pieces: real keys put the
            # caret at the end of the first line.
            anchor = "# Large document"
            offset = len(anchor)
            app.execute(f"document.querySelector({json.dumps(selector)}).focus()")
            time.sleep(0.3)
            focus_window()
            xdotool("key", "ctrl+Home")
            xdotool("key", "End")
            time.sleep(0.3)
        prefix = anchor[:offset]
        lat = {True: [], False: []}
        typed = ""
        for k in range(keys * 2):
            on = (k // 10) % 2 == 0
            if k % 10 == 0:
                if not app.execute(SET_LIFE, path, on):
                    raise RuntimeError("no document for " + path)
                time.sleep(1.2)
            ch = "abcdefghij"[k % 10]
            typed += ch
            app.execute(ARM_EDITOR_KEY, selector, prefix + typed)
            xdotool("key", ch)
            deadline = time.monotonic() + 30
            value = None
            while time.monotonic() < deadline:
                value = app.execute("return window.__lat")
                if value is not None:
                    break
                time.sleep(0.02)
            if value is None or value < 0:
                raise RuntimeError(f"keystroke {k} never reached the {kind} editor")
            lat[on].append(value)
            time.sleep(0.1)
        gaps = {}
        for on in (True, False):
            app.execute(SET_LIFE, path, on)
            time.sleep(1.2)
            app.execute(FRAME_GAPS_START)
            for _ in range(30):
                xdotool("key", "z")
                time.sleep(0.03)
            # The burst has reached the editor once its first key shows; a few
            # seconds more let the rest (and the preview or tree) settle.
            settled = app.wait_for(
                f"return document.querySelector({json.dumps(selector)}).textContent.includes("
                f"{json.dumps(prefix + (typed or '') + 'z')})", 30) if typed is not None else True
            time.sleep(3)
            typed = None  # keys of a burst may merge; no later check relies on the count
            app.execute("window.__gapRun = false")
            if not settled:
                raise RuntimeError(f"the burst never reached the {kind} editor")
            gaps[on] = max(app.execute("return window.__gaps"))
        marked = app.execute(
            "return [...document.querySelectorAll('.ant-tabs-tab')].some(t => t.innerText.startsWith('●'))")
    return {"on": lat[True], "off": lat[False], "gap_on": gaps[True], "gap_off": gaps[False],
            "marked": marked}


def report_typing(typing, load):
    ok = True
    print(f"| Typing, life on vs off (load {load}) | p95 on | p95 off | ratio | "
          "burst gap on | burst gap off | ratio | Target |")
    print("|---|---|---|---|---|---|---|---|")
    for label, r in typing:
        p_on, p_off = pct(r["on"], 95), pct(r["off"], 95)
        ratio, gap_ratio = p_on / p_off, r["gap_on"] / r["gap_off"]
        met = ratio <= LIFE_TARGET_RATIO and gap_ratio <= LIFE_TARGET_RATIO and r["marked"]
        ok = ok and met
        print(f"| {label} (n={len(r['on'])}+{len(r['off'])}) | {p_on:.0f} ms | {p_off:.0f} ms | "
              f"{ratio:.2f}× | {r['gap_on']:.0f} ms | {r['gap_off']:.0f} ms | {gap_ratio:.2f}× | "
              f"≤ {LIFE_TARGET_RATIO:.2f}×: {'met' if met else 'missed'} |")
    print()
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--reps", type=int, default=4)
    ap.add_argument("--keys", type=int, default=40)
    ap.add_argument("--only", choices=["json", "markdown", "typing", "markdown-scale", "json-scale"])
    ap.add_argument("--whole10-wait", type=int, default=600,
                    help="seconds to wait for the whole 10 MB Markdown document in the preview")
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x900x24", "dbus-run-session", "--",
                               sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    exe = os.path.abspath(args.exe)
    work = tempfile.mkdtemp(prefix="kivo-docviews-bench-")
    try:
        json_path = os.path.join(work, "large.json")
        json_size, nodes = make_json(json_path)
        md_path = os.path.join(work, "large.md")
        md_size = make_markdown(md_path)
        small_path = os.path.join(work, "small.md")
        with open(small_path, "w") as f:
            f.write("# Small\n\n" + "A short paragraph with *emphasis*.\n\n" * 25 + "small end\n")
        print(f"JSON {json_size:,} bytes, {nodes:,} nodes; Markdown {md_size:,} bytes; "
              f"small Markdown {os.path.getsize(small_path):,} bytes", file=sys.stderr)

        scale = None
        if args.only in (None, "markdown-scale"):
            md1_path = os.path.join(work, "rich-1m.md")
            md10_path = os.path.join(work, "rich-10m.md")
            md1_size = make_rich_markdown(md1_path, 1024 * 1024)
            md10_size = make_rich_markdown(md10_path, 10 * 1024 * 1024)
            scale = bench_markdown_scale(exe, md1_path, md10_path, max(1, args.reps // 2), min(args.keys, 12),
                                         args.whole10_wait)
        json_scale = None
        if args.only in (None, "json-scale"):
            big_json = os.path.join(work, "records-100m.json")
            make_json(big_json, 100 * 1024 * 1024)
            json_scale = bench_json_scale(exe, big_json, args.keys)
        runs = [bench_json(exe, json_path, args.keys) for _ in range(2)] if args.only in (None, "json") else []
        md = bench_markdown(exe, md_path, small_path, args.reps) if args.only in (None, "markdown") else None
        typing = []
        if args.only in (None, "typing"):
            load = "%.1f" % os.getloadavg()[0]
            typing = [("Markdown, 1 MB", bench_typing(exe, md_path, "md", args.keys)),
                      ("JSON, 5 MB", bench_typing(exe, json_path, "json", args.keys))]
    finally:
        shutil.rmtree(work, ignore_errors=True)

    ok = True
    if runs:
        ok = report_json(runs, nodes) and ok
    if md:
        ok = report_markdown(md) and ok
    if typing:
        ok = report_typing(typing, load) and ok
    if scale:
        ok = report_markdown_scale(scale, md1_size, md10_size) and ok
    if json_scale:
        ok = report_json_scale(json_scale) and ok
    print(json.dumps({"json": runs, "markdown": md, "typing": typing, "markdown_scale": scale, "json_scale": json_scale}, default=lambda v: round(v, 1)),
          file=sys.stderr)
    if not ok:
        print(f"FAILED: a target was missed (JSON p95 <= {JSON_TARGET_P95_MS} ms, "
              f"Markdown <= {MD_TARGET_MS} ms, typing with the document's life on <= "
              f"{LIFE_TARGET_RATIO:.2f}x off)", file=sys.stderr)
    return 0 if ok else 1


def report_json(runs, nodes):
    ok = True
    print("| JSON, 5 MB / %s nodes | run 1 | run 2 |" % f"{nodes:,}")
    print("|---|---|---|")
    print("| open to shown tree | " + " | ".join(f"{r['open_ms']:.0f} ms" for r in runs) + " |")
    for label, key in (("keystroke to tree, median", 50), ("keystroke to tree, p95", 95)):
        print(f"| {label} | " + " | ".join(f"{pct(r['latencies'], key):.0f} ms" for r in runs) + " |")
    print("| peer: JSON.parse alone, median | " + " | ".join(f"{statistics.median(r['parse']):.0f} ms" for r in runs) + " |")
    print("| ratio p95 / parse median | " + " | ".join(
        f"{pct(r['latencies'], 95) / statistics.median(r['parse']):.2f}×" for r in runs) + " |")
    print("| burst of 30 keys at 30 ms: longest frame gap | " + " | ".join(f"{r['max_gap']:.0f} ms" for r in runs) + " |")
    for r in runs:
        if pct(r["latencies"], 95) > JSON_TARGET_P95_MS:
            ok = False
    print()
    return ok


def report_markdown(md):
    ok = True
    print("| Markdown, 1 MB | preview shown, median | max | whole document in, median | "
          "peer (1 KB file) shown, median | ratio |")
    print("|---|---|---|---|---|---|")
    for label, key in (("first Markdown file of the app", "cold"), ("after another Markdown file", "warm")):
        med, mx = statistics.median(md[key]), max(md[key])
        whole, pm = statistics.median(md[key + "_all"]), statistics.median(md["peer_" + key])
        print(f"| {label} (n={len(md[key])}) | {med:.0f} ms | {mx:.0f} ms | {whole:.0f} ms | "
              f"{pm:.0f} ms | {med / pm:.2f}× |")
        if mx > MD_TARGET_MS:
            ok = False
    print()
    return ok


if __name__ == "__main__":
    sys.exit(main())
