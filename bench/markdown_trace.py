"""Costs of typing in a large Markdown document, from the page's own timing
marks (a probe, not a benchmark).

Opens a generated rich Markdown document (doc_views_bench.make_rich_markdown)
in the real app with `window.__kivoMdTrace` on, waits until the worker has
rendered the whole document once, types one key at the end of the first
line, then 30 keys at 30 ms, then 30 keys at 150 ms, and prints per phase: every mark the
page noted (frontend/src/editor/md-trace.js: md.keyToChange = keydown to the
source change reaching the view, i.e. the editor's input handling and the
editor library's own handling of the change; md.change = the view's handling
of it; md.model = the library's model taking the text; md.editorRender = the
library's rendering pass answered from the worker; md.result = one worker
result applied and shown; md.keyToUpdate = keydown to the first update
listener, the editor's own input handling; md.libraryListener = the update
listeners, mostly the library's) summed and at most, the frame gaps over
30 ms, how many times a chunk element in the preview was given a new height
(a chunk attached, detached or rescaled; a rescale of the chunks never shown
is thousands at once), and after the burst what the pause's whole-text work costs on the text
as it is (copying it out of the editor, a split into lines, the chunks' HTML
joined).
The three longest gaps of each phase are listed with the marks and key
presses that ended within them (ms from the gap's start). With MD_TRACE_LOG
the app's output is kept in that file (e.g. with JSC_logGC=1 set, the web
process's collections).
Run inside `unshare -n` + xvfb-run + dbus-run-session:
    python3 bench/markdown_trace.py build/bench/Kivo [MB ...]
"""
import os, sys, time, tempfile, json
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kivo_webdriver import KivoApp
import doc_views_bench as B

# Frame gaps over 30 ms as [ms, end], and the key presses' times, so the
# longest gaps can be shown with what happened during them.
GAPS = """
window.__gaps3 = []; window.__gapRun3 = true; window.__keys3 = []; let last = performance.now();
if (!window.__keyWatch3) {
  window.__keyWatch3 = true;
  document.addEventListener('keydown', () => { if (window.__gapRun3) window.__keys3.push(performance.now()); }, true);
}
(function frame() { if (!window.__gapRun3) return; const t = performance.now();
  if (t - last > 30) window.__gaps3.push([Math.round(t - last), t]); last = t; requestAnimationFrame(frame); })();
window.__resized3?.disconnect();
window.__resizedN3 = 0;
const preview = document.querySelector('.md-editor-preview');
if (preview) {
  window.__resized3 = new MutationObserver((records) => {
    for (const r of records) if (r.target.classList.contains('kivo-chunk') && r.target.isConnected) window.__resizedN3++;
  });
  window.__resized3.observe(preview, { subtree: true, attributes: true, attributeFilter: ['style'] });
}
"""

# The whole-text work the editor library does when its model takes the text
# (a split of the text into lines, the whole HTML joined from the chunks),
# timed in the page on the text and chunks as they are now.
PAUSE_COSTS = """
const p = window.__kivoMdProbe;
if (!p) return null;
const time = (fn) => { const t0 = performance.now(); fn(); return Math.round(performance.now() - t0); };
let text = null;
const out = {};
out.toString = time(() => { text = p.text(); text.charCodeAt(text.length - 1); });
out.split = time(() => text.split('\\n'));
const blocks = p.blocks();
out.chunks = blocks ? blocks.length : 0;
out.shifted = blocks ? blocks.filter((b) => b.line !== b.htmlLine).length : 0;
if (blocks) out.join = time(() => blocks.map((b) => b.html).join(''));
return out;
"""


# Seconds to wait for the whole document before typing (MD_TRACE_WAIT; a
# short wait traces typing while the worker still renders it).
WHOLE_WAIT = float(os.environ.get("MD_TRACE_WAIT", "120"))


def summary(log):
    out = {}
    for m in log:
        s = out.setdefault(m["name"], {"n": 0, "sum": 0.0, "max": 0.0})
        s["n"] += 1
        s["sum"] += m["ms"]
        s["max"] = max(s["max"], m["ms"])
    return {k: f"n={v['n']} sum={v['sum']:.0f} max={v['max']:.1f}" for k, v in sorted(out.items())}


def timeline(gap, log, keys):
    """The marks and key presses that ended within the gap [end - ms, end]
    (ms from the gap's start)."""
    ms, end = gap
    start = end - ms
    events = [(m["at"] - start, f'{m["name"]} {m["ms"]:.0f}') for m in log if start - 1 <= m["at"] <= end + 1]
    events += [(k - start, "keydown") for k in keys if start <= k <= end]
    return ", ".join(f"{at:.0f}: {what}" for at, what in sorted(events))


def phase(app, name, act, settle):
    app.execute("window.__kivoMdTraceLog = []; " + GAPS)
    act()
    time.sleep(settle)
    app.execute("window.__gapRun3 = false")
    log = app.execute("return window.__kivoMdTraceLog")
    gaps = app.execute("return window.__gaps3")
    keys = app.execute("return window.__keys3")
    resized = app.execute("window.__resized3?.disconnect(); return window.__resizedN3")
    print(f"  {name}: gaps>30ms {sorted((g[0] for g in gaps), reverse=True)[:8]}; "
          f"chunk elements given a new height: {resized}")
    for k, v in summary(log).items():
        print(f"    {k}: {v}")
    for gap in sorted(gaps, reverse=True)[:3]:
        print(f"    gap {gap[0]} ms: {timeline(gap, log, keys)}")


def main():
    exe = sys.argv[1]
    sizes = [float(x) for x in sys.argv[2:]] or [1.0, 10.0]
    work = tempfile.mkdtemp()
    for mb in sizes:
        md = os.path.join(work, f"rich-{mb}m.md")
        B.make_rich_markdown(md, int(mb * 1024 * 1024))
        # MD_TRACE_LOG: keep the app's output (with its web process's) there.
        with KivoApp(exe, os.environ.get("MD_TRACE_LOG")) as app:
            load0 = os.getloadavg()[0]
            app.execute("window.__kivoMdTrace = true; window.__kivoMdTraceLog = []; window.__openT0 = performance.now()")
            first = app.execute_async(B.OPEN_MARKDOWN_FIRST, md, "Section 1")
            print(f"{mb} MB: first screen {first:.0f} ms (load {load0:.1f})", flush=True)
            print("  requestIdleCallback:", app.execute("return typeof requestIdleCallback"), flush=True)
            marks = app.execute("const t0 = window.__openT0; return window.__kivoMdTraceLog.slice(0, 12)"
                                ".map((m) => [m.name, Math.round(m.at - t0), Math.round(m.ms)])")
            print("  open (mark, at ms, took ms):", marks, flush=True)
            t_wait = time.time()
            while time.time() - t_wait < WHOLE_WAIT and not app.execute("return window.__kivoMdProbe?.completed() === true"):
                time.sleep(0.5)
            print(f"  whole document rendered {time.time() - t_wait:.1f} s after the first screen", flush=True)
            time.sleep(2)
            app.execute("document.querySelector('.md-editor .cm-content').focus()")
            time.sleep(0.3)
            B.focus_window()
            B.xdotool("key", "ctrl+Home")
            B.xdotool("key", "End")
            time.sleep(1.0)
            phase(app, "one key", lambda: B.xdotool("key", "a"), 3.0)

            def burst():
                for _ in range(30):
                    B.xdotool("key", "z")
                    time.sleep(0.03)
            phase(app, "30 keys at 30 ms and after", burst, 4.0)

            def slow():
                for _ in range(30):
                    B.xdotool("key", "y")
                    time.sleep(0.15)
            phase(app, "30 keys at 150 ms (about every result shown) and after", slow, 3.0)
            costs = app.execute(PAUSE_COSTS)
            print("  the pause's whole-text work (ms):", costs, flush=True)
            print(f"  load after {os.getloadavg()[0]:.1f}", flush=True)


main()
