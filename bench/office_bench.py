#!/usr/bin/env python3
"""A 100,000 x 10 workbook in the real app (WebKitWebDriver), Excel view.

The workbook is made by the fixture script (frontend/scripts/
make-office-fixtures.mjs --large-workbook). Measures, in the page:
- open to first rows shown: from handing the file to the page to the view's
  "渲染完成" (for a workbook this size: the large-workbook grid has drawn the
  first rows the workbook worker read; for the small peer: the Excel renderer
  has loaded the workbook into its grid);
- the whole workbook read (the worker's last row arrived), for the large one;
- the longest gap between two frames while it opens (how long the page froze);
- the longest frame gap while scrolling: the grid's scroll bar moved by 2,000
  pixels a frame as soon as the first rows are shown (rows still arriving),
  for 60 frames or 90 seconds, whichever ends first, then one jump to the
  last row and one back to the first (the frames reached are reported too).
Peers: the same app opening the small three-sheet workbook of the tests
(tests/fixtures/office/workbook.xlsx), the renderer's fixed cost; for the
frame gaps, the longest frame gap of the same page doing nothing for 5 s
after that small workbook is shown (what the machine's load alone costs).

Targets: open ≤ 5 s; longest frame gap while scrolling ≤ 100 ms.

Usage: office_bench.py <Kivo executable> [--reps N]
Runs itself under xvfb-run and dbus-run-session when no X display is set.
Prints a Markdown table; exits non-zero when a target is missed.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kivo_webdriver import KivoApp  # noqa: E402

OPEN_TARGET_S = 5.0
SCROLL_GAP_TARGET_MS = 100
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Frame gaps and the time of each console line, recorded in the page.
PAGE_PROBE = r"""
window.__bench = { gaps: [], last: performance.now(), logs: [], watching: true };
(function frame(now) {
  const b = window.__bench;
  b.gaps.push(now - b.last);
  b.last = now;
  requestAnimationFrame(frame);
})(performance.now());
const log = console.log;
console.log = function (...v) {
  window.__bench.logs.push([v.map(String).join(' '), performance.now()]);
  return log.apply(this, v);
};
"""


def make_large(path):
    subprocess.run(["node", "scripts/make-office-fixtures.mjs", "--large-workbook", path],
                   cwd=os.path.join(ROOT, "frontend"), check=True, stdout=subprocess.DEVNULL)


def open_workbook(exe, path, timeout):
    """Seconds to first rows shown and the longest frame gap (ms) meanwhile."""
    with KivoApp(exe) as app:
        app.execute(PAGE_PROBE)
        app.wait_for("return !!document.querySelector('.vue-office-excel canvas')", 30)
        start = app.execute("window.__bench.gaps = []; return performance.now()")
        app.open_file(path)
        if not app.wait_for("return window.__bench.logs.some(([l]) => l === '渲染完成')", timeout):
            raise RuntimeError(f"{path} did not render within {timeout} s")
        done = app.execute("return window.__bench.logs.find(([l]) => l === '渲染完成')[1]")
        gaps = app.execute("return window.__bench.gaps")
        if os.path.getsize(path) <= 1_000_000:
            return (done - start) / 1000.0, max(gaps or [0]), idle_gap(app), None, None
        scroll = scroll_gaps(app)
        grid = "document.querySelector('.xlsx-view .kivo-sheet')?.kivoSheetGrid"
        if not app.wait_for(f"return {grid}?.readAt() != null", timeout):
            raise RuntimeError(f"{path} was not read whole within {timeout} s")
        read_at = app.execute(f"return {grid}.readAt()")
        # Every frame gap from the open until the last row arrived.
        whole = app.execute("return Math.max(0, ...window.__bench.gaps)")
        return (done - start) / 1000.0, max(gaps or [0]), scroll, (read_at - start) / 1000.0, whole


def idle_gap(app, seconds=5):
    """Longest frame gap (ms) of the page doing nothing for `seconds`: what
    the machine's load alone costs a frame."""
    return app.execute_async(r"""
      const [seconds, done] = arguments;
      const start = performance.now();
      let last = start, gap = 0;
      requestAnimationFrame(function step(now) {
        gap = Math.max(gap, now - last);
        last = now;
        if (now - start > seconds * 1000) return done(gap);
        requestAnimationFrame(step);
      });
    """, seconds)


def scroll_gaps(app):
    """[longest frame gap (ms), frames, pixels scrolled] while the grid scrolls
    2,000 px a frame, for 60 frames or 90 s, then jumps to the last row and
    back to the first (a frame each)."""
    return app.execute_async(r"""
      const done = arguments[arguments.length - 1];
      const grid = document.querySelector('.xlsx-view .kivo-sheet')?.kivoSheetGrid;
      const bar = grid ? grid.scroller() : document.querySelector('.x-spreadsheet-scrollbar.vertical');
      const gaps = [];
      const start = performance.now();
      let last = start, n = 0;
      function step(now) {
        if (n++ > 0) gaps.push(now - last);
        last = now;
        if (n > 60 || now - start > 90000) return jump();
        bar.scrollTop += 2000;
        requestAnimationFrame(step);
      }
      // Then at once to the last row, and back to the first: the gap of
      // each of those frames.
      function jump() {
        const scrolled = bar.scrollTop;
        let k = 0;
        bar.scrollTop = bar.scrollHeight;
        requestAnimationFrame(function hop(now) {
          gaps.push(now - last);
          last = now;
          if (++k === 2) return done([Math.max(...gaps), gaps.length, scrolled]);
          bar.scrollTop = 0;
          requestAnimationFrame(hop);
        });
      }
      requestAnimationFrame(step);
    """)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--reps", type=int, default=2)
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x900x24", "dbus-run-session", "--",
                               sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    exe = os.path.abspath(args.exe)
    work = tempfile.mkdtemp(prefix="kivo-office-bench-")
    try:
        large = os.path.join(work, "large.xlsx")
        make_large(large)
        small = os.path.join(work, "small.xlsx")
        shutil.copy(os.path.join(ROOT, "tests", "fixtures", "office", "workbook.xlsx"), small)
        load_before = os.getloadavg()[0]
        runs, peers = [], []
        for _ in range(args.reps):
            peers.append(open_workbook(exe, small, 60))
            runs.append(open_workbook(exe, large, 600))
        load_after = os.getloadavg()[0]
        open_s = statistics.median(r[0] for r in runs)
        freeze = max(r[1] for r in runs)
        scroll = max(r[2][0] for r in runs)
        frames = min(r[2][1] for r in runs)
        scrolled = min(r[2][2] for r in runs)
        read_s = statistics.median(r[3] for r in runs)
        freeze_read = max(r[4] for r in runs)
        peer_s = statistics.median(p[0] for p in peers)
        idle = max(p[2] for p in peers)
        print(f"\n100,000 x 10 workbook ({os.path.getsize(large):,} bytes), {args.reps} runs, "
              f"load average {load_before:.1f} → {load_after:.1f}\n")
        print("| Case | Kivo | Peer: 3-sheet test workbook (open) / the idle page (frame gaps) | Ratio | Target | Met |")
        print("|---|---|---|---|---|---|")
        print(f"| Open to first rows shown | {open_s:.2f} s | {peer_s:.2f} s | {open_s / peer_s:.1f}× | "
              f"≤ {OPEN_TARGET_S:.0f} s | {'yes' if open_s <= OPEN_TARGET_S else 'no'} |")
        peer_freeze = max(p[1] for p in peers)
        print(f"| Longest frame gap until the first rows are shown (peer: until the small workbook is shown) | "
              f"{freeze:.0f} ms | {peer_freeze:.0f} ms | {freeze / peer_freeze:.1f}× | — | — |")
        print(f"| Whole workbook read | {read_s:.2f} s | — | — | — | — |")
        print(f"| Longest frame gap until the whole workbook is read (scrolling included) | "
              f"{freeze_read:.0f} ms | {idle:.0f} ms | {freeze_read / idle:.1f}× | ≤ {SCROLL_GAP_TARGET_MS} ms | "
              f"{'yes' if freeze_read <= SCROLL_GAP_TARGET_MS else 'no'} |")
        print(f"| Longest frame gap while scrolling ({frames} frames, {scrolled:,} px, then to the end and back) | "
              f"{scroll:.0f} ms | {idle:.0f} ms | {scroll / idle:.1f}× | "
              f"≤ {SCROLL_GAP_TARGET_MS} ms | {'yes' if scroll <= SCROLL_GAP_TARGET_MS else 'no'} |")
        met = open_s <= OPEN_TARGET_S and scroll <= SCROLL_GAP_TARGET_MS and freeze_read <= SCROLL_GAP_TARGET_MS
        return 0 if met else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
