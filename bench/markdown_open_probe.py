"""Where the time of opening a large Markdown document goes (a probe, not a
benchmark).

Opens generated rich Markdown documents (doc_views_bench.make_rich_markdown)
in the real app with `window.__kivoMdTrace` and `window.__kivoPreviewTiming`
on and prints a timeline from the open request: the read (`kivo-doc-read`
to the model taking the text; kivo-doc-bytes = the bytes handed over, before
the decode; the read starts with the navigation, before the view's set-up),
the page's marks (md.open.setup / md.open.ready / md.open.mounted = the view's
set-up starting, its editor's code loaded, the editor made; md.postBeginning =
the file's decoded beginning posted to the worker; md.post = the whole text posted to
the worker, md.worker.part / md.worker.complete = a worker result arriving,
with the worker's own time since the request came, md.result = applying and
showing it, md.editorRender = the library's rendering pass), the preview's
measures, the first screen, the whole document shown (doc_views_bench's
WHOLE_SHOWN) and every frame gap over 50 ms (when it began, how long).
Run inside `unshare -n` + xvfb-run + dbus-run-session:
    python3 bench/markdown_open_probe.py build/bench/Kivo [MB ...]
"""
import os, sys, tempfile, json
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kivo_webdriver import KivoApp
import doc_views_bench as B

OPEN = """
const [path, first, last, lastLine, wholeWait] = arguments;
const done = arguments[arguments.length - 1];
const whole = new Function(WHOLE_SHOWN_BODY);
window.__kivoMdTrace = true; window.__kivoMdTraceLog = []; window.__kivoPreviewTiming = true;
performance.clearMarks(); performance.clearMeasures();
const gaps = [];
const t0 = performance.now();
let last0 = t0, run = true;
(function frame() { if (!run) return; const t = performance.now();
  if (t - last0 > 50) gaps.push([Math.round(last0 - t0), Math.round(t - last0)]); last0 = t; requestAnimationFrame(frame); })();
window.__kivoHost.dispatch('PluginOpenFile', ['md', path]);
let shown = -1, scrolling = false;
function finish(all) {
  run = false;
  const rel = (at) => Math.round(at - t0);
  const marks = (window.__kivoMdTraceLog || []).map((m) => [m.name, rel(m.at - m.ms), Math.round(m.ms)]);
  const perf = performance.getEntries().filter((e) => e.entryType === 'mark' || e.entryType === 'measure')
    .map((e) => [e.name, rel(e.startTime), Math.round(e.duration)]);
  done({ shown, all, marks, perf, gaps });
}
(function poll() {
  const p = document.querySelector('.md-editor-preview');
  const now = performance.now() - t0;
  if (p && shown < 0) {
    const h = [...p.querySelectorAll('h1, h2')].find((e) => e.textContent.includes(first));
    if (h && h.offsetHeight > 0) shown = now;
  }
  if (shown >= 0) {
    if (whole(last, lastLine)) return finish(now);
    scrolling = !!p.querySelector(`.kivo-chunk[data-line="${lastLine}"]`);
  }
  if (now > wholeWait) return finish(-1);
  if (shown >= 0 && !scrolling) setTimeout(poll, 100); else requestAnimationFrame(poll);
})();
""".replace("WHOLE_SHOWN_BODY", json.dumps(B.WHOLE_SHOWN))


def squeeze(rows, name):
    """Runs of the same mark name folded into one row: name×n, first start, sum."""
    out = []
    for r in rows:
        if out and out[-1][0].split("×")[0] == r[0] and r[0] in ("md.worker.part", "md.result", "kivo-preview-update", "kivo-preview-refresh"):
            n = int(out[-1][0].split("×")[1]) + 1 if "×" in out[-1][0] else 2
            out[-1] = [f"{r[0]}×{n}", out[-1][1], out[-1][2] + r[2], r[1] + r[2]]
        else:
            out.append(list(r))
    return out


def main():
    exe = sys.argv[1]
    sizes = [float(x) for x in sys.argv[2:]] or [1.0, 10.0]
    work = tempfile.mkdtemp()
    for mb in sizes:
        md = os.path.join(work, f"rich-{mb}m.md")
        B.make_rich_markdown(md, int(mb * 1024 * 1024))
        with KivoApp(exe) as app:
            load0 = os.getloadavg()[0]
            r = app.execute_async(OPEN, md, "Section 1", "The last heading",
                                  B.heading_line(md, "## The last heading"), float(os.environ.get("WHOLE_WAIT_MS", 60000 if mb < 5 else 90000)))
            print(f"{mb} MB (load {load0:.1f} → {os.getloadavg()[0]:.1f}): first screen {r['shown']:.0f} ms, "
                  f"whole shown {r['all']:.0f} ms")
            rows = sorted(r["marks"] + r["perf"], key=lambda x: x[1])
            print("  timeline (name, start ms, took ms[, end of run]):")
            for row in squeeze(rows, None):
                print("   ", row)
            print("  frame gaps > 50 ms (start, length):", r["gaps"])


main()
