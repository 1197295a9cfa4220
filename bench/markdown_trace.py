"""Costs of typing in a large Markdown document, from the page's own timing
marks (a probe, not a benchmark).

Opens a generated rich Markdown document (doc_views_bench.make_rich_markdown)
in the real app with `window.__kivoMdTrace` on, types one key at the end of
the first line, then 30 keys at 30 ms, and prints per phase: every mark the
page noted (frontend/src/editor/md-trace.js: md.keyToChange = keydown to the
source change reaching the view, i.e. the editor's input handling and the
editor library's own handling of the change; md.change = the view's handling
of it; md.model = the library's model taking the text; md.editorRender = the
library's rendering pass answered from the worker; md.result = one worker
result applied and shown) summed and at most, and the frame gaps over 30 ms.
Run inside `unshare -n` + xvfb-run + dbus-run-session:
    python3 bench/markdown_trace.py build/bench/Kivo [MB ...]
"""
import os, sys, time, tempfile, json
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kivo_webdriver import KivoApp
import doc_views_bench as B

GAPS = """
window.__gaps3 = []; window.__gapRun3 = true; let last = performance.now();
(function frame() { if (!window.__gapRun3) return; const t = performance.now();
  if (t - last > 30) window.__gaps3.push(Math.round(t - last)); last = t; requestAnimationFrame(frame); })();
"""


def summary(log):
    out = {}
    for m in log:
        s = out.setdefault(m["name"], {"n": 0, "sum": 0.0, "max": 0.0})
        s["n"] += 1
        s["sum"] += m["ms"]
        s["max"] = max(s["max"], m["ms"])
    return {k: f"n={v['n']} sum={v['sum']:.0f} max={v['max']:.1f}" for k, v in sorted(out.items())}


def phase(app, name, act, settle):
    app.execute("window.__kivoMdTraceLog = []; " + GAPS)
    act()
    time.sleep(settle)
    app.execute("window.__gapRun3 = false")
    log = app.execute("return window.__kivoMdTraceLog")
    gaps = app.execute("return window.__gaps3")
    print(f"  {name}: gaps>30ms {sorted(gaps, reverse=True)[:8]}")
    for k, v in summary(log).items():
        print(f"    {k}: {v}")


def main():
    exe = sys.argv[1]
    sizes = [float(x) for x in sys.argv[2:]] or [1.0, 10.0]
    work = tempfile.mkdtemp()
    for mb in sizes:
        md = os.path.join(work, f"rich-{mb}m.md")
        B.make_rich_markdown(md, int(mb * 1024 * 1024))
        with KivoApp(exe) as app:
            load0 = os.getloadavg()[0]
            app.execute("window.__kivoMdTrace = true; window.__kivoMdTraceLog = []; window.__openT0 = performance.now()")
            first = app.execute_async(B.OPEN_MARKDOWN_FIRST, md, "Section 1")
            print(f"{mb} MB: first screen {first:.0f} ms (load {load0:.1f})", flush=True)
            marks = app.execute("const t0 = window.__openT0; return window.__kivoMdTraceLog.slice(0, 12)"
                                ".map((m) => [m.name, Math.round(m.at - t0), Math.round(m.ms)])")
            print("  open (mark, at ms, took ms):", marks, flush=True)
            time.sleep(8 if mb < 5 else 20)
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
            print(f"  load after {os.getloadavg()[0]:.1f}", flush=True)


main()
