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

With --timeline it instead follows the open itself: the web process's
/proc/<pid>/smaps read every 150 ms from the hand-over on, resident memory
split by kind of mapping (the script engine's typed-array region and other
reservations of 1 GiB and more; anonymous mappings of 64 MiB and more, where
large allocations such as a decoded text land; smaller anonymous ones, the
malloc and script heaps; files), beside the page's marks of the open (bytes
here, tree shown, text decoded, editor holds it, index complete).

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


def web_process_pid(app_pid):
    """The pid of the app's WebKitWebProcess (None when there is none)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/status") as f:
                fields = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
        except OSError:
            continue
        if not fields.get("Name", "").strip().startswith("WebKitWebProces"):
            continue
        parent = int(fields["PPid"])
        for _ in range(5):
            if parent == app_pid:
                return int(pid)
            try:
                with open(f"/proc/{parent}/status") as f:
                    parent = int(next(l for l in f if l.startswith("PPid:")).split()[1])
            except (OSError, StopIteration):
                break
    return None


KINDS = ("reserved ≥1 GiB", "anon ≥64 MiB", "anon <64 MiB", "files")


def resident_by_kind(pid):
    """Resident KiB of `pid` by kind of mapping (see KINDS)."""
    out = dict.fromkeys(KINDS, 0)
    kind = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 6)
            if "-" in head[0] and len(head) >= 5 and ":" not in head[0]:
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                name = head[5].strip() if len(head) > 5 else ""
                if name.startswith("/"):
                    kind = "files"
                elif hi - lo >= 1 << 30:
                    kind = "reserved ≥1 GiB"
                elif hi - lo >= 64 << 20 and not name:
                    kind = "anon ≥64 MiB"
                else:
                    kind = "anon <64 MiB"
            elif line.startswith("Rss:"):
                out[kind] += int(line.split()[1])
    return out


def timeline(args):
    """Resident memory by kind through the open, beside the page's marks."""
    path = os.path.join(tempfile.gettempdir(), "kivo-json-probe-records-100m.json")
    if not os.path.exists(path):
        bench.make_json(path, 100 * 1024 * 1024)
    size = os.path.getsize(path)
    load = [os.getloadavg()[0]]
    with KivoApp(args.kivo) as app:
        time.sleep(args.settle)
        pid = web_process_pid(app.app.pid)
        t0 = time.time()
        app.execute("window.__openT0 = performance.now();"
                    "window.__kivoHost.dispatch('PluginOpenFile', ['md', arguments[0]])", path)
        samples = []
        while time.time() - t0 < args.timeline:
            samples.append((time.time() - t0, resident_by_kind(pid)))
            time.sleep(0.15)
        origin, marks = app.execute(
            "return [performance.timeOrigin + window.__openT0, performance.getEntriesByType('mark')"
            ".filter((m) => m.name.startsWith('kivo-') && m.startTime >= window.__openT0)"
            ".map((m) => [m.name.replace(/^kivo-/, ''), m.startTime - window.__openT0])]")
    load.append(os.getloadavg()[0])
    shift = origin / 1000 - t0  # page clock's hand-over against this script's
    marks = sorted((t / 1000 + shift, name) for name, t in marks)
    print(f"JSON {size / 2**20:.0f} MiB, web process resident memory (MiB) from the hand-over "
          f"(load average {load[0]:.1f} → {load[1]:.1f}); peak "
          f"{max(sum(k.values()) for _, k in samples) / 1024:.0f} MiB")
    print()
    print("| s | total | " + " | ".join(KINDS) + " | page marks since the last row |")
    print("|---|---|" + "---|" * len(KINDS) + "---|")
    shown = 0
    last = None
    for i, (t, kinds) in enumerate(samples):
        new_marks = [name for at, name in marks if shown <= at < t + 0.075] if i else []
        total = sum(kinds.values())
        # Rows where something moved by 8 MiB or more, or a mark passed.
        if last is not None and not new_marks and abs(total - last) < 8192 and i < len(samples) - 1:
            continue
        shown = t + 0.075
        last = total
        print(f"| {t:.2f} | {total / 1024:.0f} | " + " | ".join(f"{kinds[k] / 1024:.0f}" for k in KINDS)
              + f" | {', '.join(new_marks)} |")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("kivo")
    ap.add_argument("--settle", type=float, default=15, help="seconds to wait before each reading")
    ap.add_argument("--timeline", type=float, metavar="SECONDS",
                    help="follow the open for this long instead (see above)")
    args = ap.parse_args()
    if args.timeline:
        return timeline(args)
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
