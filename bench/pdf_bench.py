#!/usr/bin/env python3
"""A 1,000-page PDF in the real app's PDF view (WebKitWebDriver).

File: made by frontend/scripts/make-pdf-fixtures.mjs --long 1000 (Letter pages,
31 lines of text each, an outline).

Measures:
- Open to first page drawn: from the moment the host hands the file over
  (PluginOpenFile) to the first animation frame in which page 1's canvas
  holds its text, timed in the page with performance.now(). Once for the
  first PDF of a fresh app (view code and pdf.js worker loaded on the way),
  then for the same file opened again after another tab. Peer: `pdftoppm -f 1
  -l 1 -r 96` of the same file (poppler reading the file and drawing page 1),
  best of 5. Target: the warm open <= 1.5x the peer.
- Find, first match shown: the find bar opened with Ctrl+F, "PAGE-MARK-999"
  put in, to the first frame whose current highlight (on page 999) is in
  view; pages' text not read before. Target <= 2 s.
- Memory: resident size of the web process (WebKitWebProcess, /proc VmRSS)
  after the first batch, and after scrolling through every page two pages at
  a time (each step waits for its batch) and letting the page settle.
  Target: after <= 2x first batch.
- Where an open's time goes: the view's "kivo-pdf:*" performance marks
  (view built, source URL, worker asked for / ready, document parsed, page 1
  fetched, page 1 drawing started / done), in ms after the hand-over; and
  how long the shared worker started ahead took to load in its own thread.

Usage: pdf_bench.py <Kivo executable> [--pages N] [--no-memory]
Runs itself under xvfb-run and dbus-run-session when no X display is set.
Prints a Markdown table; exits non-zero when a target is missed.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kivo_webdriver import KivoApp  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OPEN_TARGET_RATIO = 1.5
FIND_TARGET_MS = 2000
MEMORY_TARGET_RATIO = 2.0

# Page-side timing: the open is stamped when the file is handed over; a frame
# loop then watches page 1's canvas for dark pixels where its page mark is,
# and the find bar's current highlight for being in view.
HELPERS = r"""
window.__bench = {
  rendered: 0,
  open(path) {
    this.t0 = performance.now();
    this.first = null;
    const tick = () => {
      const c = document.querySelector('.vue-office-pdf-wrapper canvas[data-id="1"]');
      if (c && c.width > 0) {
        // Only where the mark is drawn (x 56-250 pt, baseline 52 pt from the
        // top of a 612 x 792 pt page): reading back the whole top of a large
        // canvas every frame would slow the drawing it waits for.
        const k = c.width / 612;
        const d = c.getContext('2d').getImageData(Math.floor(50 * k), Math.floor(28 * k),
                                                  Math.ceil(200 * k), Math.ceil(30 * k)).data;
        for (let i = 0; i < d.length; i += 4) {
          if (d[i + 3] > 0 && d[i] < 100) { this.first = performance.now() - this.t0; return; }
        }
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    window.__kivoHost.dispatch('PluginOpenFile', ['md', path]);
  },
  // The view's marks since the last hand-over, in ms after it.
  marks() {
    const out = {};
    for (const m of performance.getEntriesByType('mark')) {
      if (m.name.startsWith('kivo-pdf:') && m.startTime >= this.t0) {
        out[m.name.slice(9)] ??= Math.round(m.startTime - this.t0);
      }
    }
    return out;
  },
  spare() {
    const all = performance.getEntriesByType('mark');
    const start = all.filter((m) => m.name === 'kivo-pdf:worker-start');
    const ready = all.filter((m) => m.name === 'kivo-pdf:worker-loaded');
    return start.map((s) => {
      const r = ready.find((m) => m.startTime >= s.startTime);
      return r ? Math.round(r.startTime - s.startTime) : null;
    });
  },
  find(query) {
    this.found = null;
    const input = document.querySelector('.kivo-find-input');
    const t0 = performance.now();
    input.value = query;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    const tick = () => {
      const h = document.querySelector('.textLayer .highlight.selected');
      const box = document.querySelector('.vue-office-pdf');
      if (h && box) {
        const r = h.getBoundingClientRect(), b = box.getBoundingClientRect();
        if (r.height > 0 && r.bottom > b.top && r.top < b.bottom) {
          this.found = performance.now() - t0;
          return;
        }
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  },
};
(() => {
  const log = console.log;
  console.log = function (...values) {
    if (values[0] === '渲染完成') window.__bench.rendered++;
    return log.apply(this, values);
  };
})();
"""


def make_pdf(path, pages):
    subprocess.run(["node", "scripts/make-pdf-fixtures.mjs", "--long", str(pages), path],
                   cwd=os.path.join(ROOT, "frontend"), check=True, stdout=subprocess.DEVNULL)


def peer_ms(path, work, reps=5):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        subprocess.run(["pdftoppm", "-f", "1", "-l", "1", "-r", "96", "-png", path,
                        os.path.join(work, "peer")], check=True)
        times.append((time.perf_counter() - t0) * 1000)
    return min(times), statistics.median(times)


def web_process_rss_kib(app_pid):
    """VmRSS of the WebKitWebProcess started for the app (its descendant)."""
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(pid))
        except (OSError, ValueError, IndexError):
            pass
    todo, total = [app_pid], 0
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
            todo.append(child)
            try:
                with open(f"/proc/{child}/cmdline", "rb") as f:
                    name = f.read().split(b"\0")[0]
                if name.endswith(b"WebKitWebProcess"):
                    with open(f"/proc/{child}/status") as f:
                        for line in f:
                            if line.startswith("VmRSS:"):
                                total += int(line.split()[1])
            except OSError:
                pass
    return total


def open_and_time(app, path):
    rendered = app.execute("return window.__bench.rendered")
    app.execute("window.__bench.open(arguments[0])", path)
    if not app.wait_for("return window.__bench.first !== null", 120):
        raise RuntimeError("page 1 was never drawn")
    if not app.wait_for(f"return window.__bench.rendered > {rendered}", 120):
        raise RuntimeError("the first batch never finished")
    return app.execute("return window.__bench.first"), app.execute("return window.__bench.marks()")


def run(exe, pdf, other, pages, memory=True):
    with KivoApp(exe) as app:
        app.execute(HELPERS)
        time.sleep(2)  # the app settles as a user's would before the first file
        cold, cold_marks = open_and_time(app, pdf)
        app.open_file(other)
        app.wait_for("return location.hash.includes('other')", 30)
        time.sleep(1)
        warm, warm_marks = open_and_time(app, pdf)
        time.sleep(3)
        rss_first = web_process_rss_kib(app.app.pid)

        app.execute("window.dispatchEvent(new KeyboardEvent('keydown', "
                    "{ key: 'f', code: 'KeyF', ctrlKey: true, bubbles: true, cancelable: true }))")
        if not app.wait_for("return !!document.querySelector('.kivo-find-input')", 10):
            raise RuntimeError("the find bar did not open")
        app.execute("window.__bench.find(arguments[0])", f"PAGE-MARK-{pages - 1}")
        if not app.wait_for("return window.__bench.found !== null", 60):
            raise RuntimeError("the match was never shown")
        found = app.execute("return window.__bench.found")
        app.execute("document.querySelector('.kivo-find-input').dispatchEvent("
                    "new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))")

        spare = app.execute("return window.__bench.spare()")
        if not memory:
            return {"cold_ms": cold, "warm_ms": warm, "find_ms": found, "rss_first_kib": rss_first,
                    "cold_marks": cold_marks, "warm_marks": warm_marks, "spare_ms": spare}
        slot = app.execute("const c = document.querySelectorAll('.vue-office-pdf-wrapper canvas');"
                           "return parseFloat(c[1].style.top) - parseFloat(c[0].style.top)")
        app.execute("document.querySelector('.vue-office-pdf').scrollTop = 0")
        time.sleep(0.5)
        t0 = time.monotonic()
        for page in range(1, pages + 1, 2):
            rendered = app.execute("return window.__bench.rendered")
            app.execute("document.querySelector('.vue-office-pdf').scrollTop = arguments[0]",
                        (page - 1) * slot + 30)
            app.wait_for(f"return window.__bench.rendered > {rendered}", 30)
        scroll_s = time.monotonic() - t0
        time.sleep(5)
        rss_after = web_process_rss_kib(app.app.pid)
        canvases = app.execute("return document.querySelectorAll('.vue-office-pdf-wrapper canvas').length")
    return {"cold_ms": cold, "warm_ms": warm, "find_ms": found, "rss_first_kib": rss_first,
            "rss_after_kib": rss_after, "scroll_s": scroll_s, "canvases_after": canvases,
            "cold_marks": cold_marks, "warm_marks": warm_marks, "spare_ms": spare}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--pages", type=int, default=1000)
    ap.add_argument("--no-memory", action="store_true",
                    help="skip the scroll through every page (quick runs; the memory row is left out)")
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x900x24", "dbus-run-session", "--",
                               sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    exe = os.path.abspath(args.exe)
    work = tempfile.mkdtemp(prefix="kivo-pdf-bench-")
    try:
        pdf = os.path.join(work, "long.pdf")
        make_pdf(pdf, args.pages)
        other = os.path.join(work, "other.pdf")
        shutil.copy(os.path.join(ROOT, "tests", "fixtures", "office", "pages-20.pdf"), other)
        load = "%.1f" % os.getloadavg()[0]
        peer_best, peer_median = peer_ms(pdf, work)
        r = run(exe, pdf, other, args.pages, memory=not args.no_memory)
        load_after = "%.1f" % os.getloadavg()[0]
    finally:
        shutil.rmtree(work, ignore_errors=True)

    open_ratio = r["warm_ms"] / peer_best
    memory = "rss_after_kib" in r
    mem_ratio = r["rss_after_kib"] / r["rss_first_kib"] if memory else 0
    ok_open = open_ratio <= OPEN_TARGET_RATIO
    ok_find = r["find_ms"] <= FIND_TARGET_MS
    ok_mem = mem_ratio <= MEMORY_TARGET_RATIO or not memory
    print(f"| PDF, {args.pages} pages (load {load} → {load_after}) | figure | target |")
    print("|---|---|---|")
    print(f"| open to first page drawn, first PDF of the app | {r['cold_ms']:.0f} ms | — |")
    print(f"| open to first page drawn, opened again | {r['warm_ms']:.0f} ms | — |")
    print(f"| peer: pdftoppm -f 1 -l 1 -r 96, best / median of 5 | {peer_best:.0f} / {peer_median:.0f} ms | — |")
    print(f"| ratio opened again / peer best | {open_ratio:.2f}× | ≤ {OPEN_TARGET_RATIO}× {'ok' if ok_open else 'MISSED'} |")
    print(f"| find \"PAGE-MARK-{args.pages - 1}\": first match shown | {r['find_ms']:.0f} ms | ≤ {FIND_TARGET_MS} ms {'ok' if ok_find else 'MISSED'} |")
    print(f"| web process RSS after the first batch | {r['rss_first_kib'] / 1024:.0f} MiB | — |")
    if memory:
        print(f"| web process RSS after scrolling every page ({r['scroll_s']:.0f} s, {r['canvases_after']} canvases left) | {r['rss_after_kib'] / 1024:.0f} MiB | — |")
        print(f"| ratio after / first batch | {mem_ratio:.2f}× | ≤ {MEMORY_TARGET_RATIO}× {'ok' if ok_mem else 'MISSED'} |")
    for name in ("cold", "warm"):
        steps = ", ".join(f"{k} {v}" for k, v in sorted(r[f"{name}_marks"].items(), key=lambda kv: kv[1]))
        print(f"| open steps, {name} (ms after hand-over) | {steps} | — |")
    print(f"| shared worker started ahead: start to loaded (own thread) | {', '.join(str(v) for v in r['spare_ms'])} ms | — |")
    print(json.dumps(r, default=lambda v: round(v, 1)), file=sys.stderr)
    ok = ok_open and ok_find and ok_mem
    if not ok:
        print("FAILED: a PDF target was missed", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
