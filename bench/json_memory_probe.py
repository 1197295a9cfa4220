#!/usr/bin/env python3
"""Where the web process's memory goes with a 100 MB JSON document open.

Opens the records array of `doc_views_bench.py --only json-scale` in the real
app and reads the WebKitWebProcess's resident memory (/proc) idle before the
open, after the open (the tree shown and the document checked to its end),
and then after the page builds and holds one more of each thing a JSON view
may hold, so each step's growth is that holder's size:
  - the text as one string (the editor's text joined again);
  - the editor's document: CodeMirror's lines of the same text;
  - the parsed value of the whole text (what a tree over `JSON.parse` holds).
Resident memory is what the system reports, garbage not yet collected
included: read the steps as sizes to within some tens of MiB.

Run it inside its own network namespace under xvfb-run and dbus-run-session,
like the other page benches:
  python3 bench/json_memory_probe.py build/bench/Kivo
"""
import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import doc_views_bench as bench  # noqa: E402
from kivo_webdriver import KivoApp  # noqa: E402

EDITOR_VIEW = ("const c = document.querySelector('.json-text .cm-content');"
               "return c.cmTile?.view ?? c.cmView?.view;")

STEPS = [
    ("one more copy of the text (one string)",
     "const v = (() => {" + EDITOR_VIEW + "})(); window.__probeText = v.state.doc.toString();"
     "return window.__probeText.length;"),
    ("one more editor document (CodeMirror lines)",
     "const v = (() => {" + EDITOR_VIEW + "})(); window.__probeDoc = v.state.toText(window.__probeText);"
     "return window.__probeDoc.lines;"),
    ("the parsed value of the whole text",
     "window.__probeValue = JSON.parse(window.__probeText); return window.__probeValue.length;"),
]


def mib(n):
    return n / 2**20


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("kivo")
    ap.add_argument("--settle", type=float, default=15, help="seconds to wait before each reading")
    args = ap.parse_args()
    load = [os.getloadavg()[0]]
    with tempfile.TemporaryDirectory(prefix="kivo-json-probe-") as work:
        path = os.path.join(work, "records-100m.json")
        bench.make_json(path, 100 * 1024 * 1024)
        size = os.path.getsize(path)
        rows = []
        with KivoApp(args.kivo) as app:
            time.sleep(args.settle)
            base = bench.web_process_rss(app.app.pid)
            rows.append(("idle, no document", base, None))
            opened = app.execute_async(
                bench.OPEN_AND_TIME.replace("t0 + 60000", "t0 + 280000"), path,
                "return performance.getEntriesByName('kivo-json-parsed').length > 0"
                " && !!document.querySelector('.json-text .cm-line');")
            if opened is None or opened < 0:
                print("the document did not open", file=sys.stderr)
                return 1
            # The open's garbage (the scan parses every member once) is
            # collected and given back over some seconds: read it a few times.
            waited = 0
            for at in (5, 15, 30):
                time.sleep(at - waited)
                waited = at
                last = bench.web_process_rss(app.app.pid)
                rows.append((f"document open (tree shown, checked to the end), {at} s later", last, last - base))
            for name, script in STEPS:
                app.execute(script)
                time.sleep(args.settle)
                now = bench.web_process_rss(app.app.pid)
                rows.append((name, now, now - last))
                last = now
    load.append(os.getloadavg()[0])
    print(f"| JSON {size / 2**20:.0f} MiB open (load average {load[0]:.1f} → {load[1]:.1f}) "
          "| web process RSS | growth |")
    print("|---|---|---|")
    for name, rss, growth in rows:
        print(f"| {name} | {mib(rss):.0f} MiB | {'—' if growth is None else f'{mib(growth):+.0f} MiB'} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
