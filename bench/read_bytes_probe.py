"""Probe: how fast a large file's bytes reach the page, each way the page can
take, in the same run of the real app: the host handing the bytes over as one
buffer (ReadDocumentBytes), WebKit's fetch from the app's file endpoint, and
curl getting the same bytes from that endpoint (the peer: the transfer
without the web view). Prints milliseconds per way (median of --reps), the
decode of the buffer to text, and the load average at the start and end.

Usage (inside a network namespace of its own, see docs/benchmarks.md):
  python3 bench/read_bytes_probe.py build/bench/Kivo [--mib 100] [--reps 3]
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kivo_webdriver import KivoApp  # noqa: E402
from doc_views_bench import curl_read, make_json  # noqa: E402

# In-page: one read each way; returns ms per step, or an error text.
READ_WAYS = """
const [path] = arguments;
const done = arguments[arguments.length - 1];
(async () => {
  const host = window.__kivoHost;
  const out = {};
  // The host's way: the bytes arrive at window.__kivoBytes (taken over here
  // for the probe, then given back).
  const own = Object.getOwnPropertyDescriptor(window, '__kivoBytes');
  let arrived;
  const got = new Promise((resolve) => (arrived = resolve));
  Object.defineProperty(window, '__kivoBytes', { configurable: true, value: (id, buffer) => arrived(buffer) });
  try {
    const t0 = performance.now();
    await host.call('ReadDocumentBytes', [path, 1e9]);
    const buffer = await got;
    const t1 = performance.now();
    const text = new TextDecoder('utf-8', { ignoreBOM: true }).decode(buffer);
    out.host = t1 - t0;
    out.host_decode = performance.now() - t1;
    out.host_bytes = buffer.byteLength;
    out.host_chars = text.length;
  } catch (err) {
    out.host_error = String(err && (err.message || err));
  } finally {
    if (own) Object.defineProperty(window, '__kivoBytes', own);
    else delete window.__kivoBytes;
  }
  const info = await host.call('FileEndpoint', []);
  const url = info.origin + '/' + encodeURIComponent(info.key) + '/file/' + encodeURIComponent(path);
  const f0 = performance.now();
  const bytes = await (await fetch(url, { cache: 'no-store' })).arrayBuffer();
  out.fetch = performance.now() - f0;
  out.fetch_bytes = bytes.byteLength;
  return JSON.stringify(out);
})().then(done, (err) => done(String(err)));
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--mib", type=int, default=100)
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x900x24", "dbus-run-session", "--",
                               sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    work = tempfile.mkdtemp(prefix="kivo-read-probe-")
    try:
        path = os.path.join(work, "records.json")
        make_json(path, args.mib * 1024 * 1024)
        size = os.path.getsize(path)
        load = [os.getloadavg()[0]]
        runs = []
        with KivoApp(os.path.abspath(args.exe), log_path=os.environ.get('PROBE_LOG')) as app:
            for _ in range(args.reps):
                r = app.execute_async(READ_WAYS, path)
                r = json.loads(r) if r.startswith("{") else r
                if not isinstance(r, dict):
                    raise SystemExit(f"the page could not read: {r}")
                runs.append(r)
            curl = curl_read(app, path, args.reps) * 1000
        load.append(os.getloadavg()[0])
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def med(key):
        vals = [r[key] for r in runs if key in r]
        return statistics.median(vals) if vals else None

    print(json.dumps(runs), file=sys.stderr)
    print(f"{size:,} bytes, load average {load[0]:.1f} → {load[1]:.1f}, median of {len(runs)}")
    if med("host") is not None:
        ok = all(r.get("host_bytes") == size for r in runs)
        print(f"  host hands the bytes over: {med('host'):.0f} ms (+ decode {med('host_decode'):.0f} ms)"
              f"{'' if ok else '  WRONG SIZE'}")
    else:
        print(f"  host hands the bytes over: failed ({runs[0].get('host_error')})")
    print(f"  WebKit fetch from the endpoint: {med('fetch'):.0f} ms")
    print(f"  curl from the endpoint: {curl:.0f} ms")
    if med("host") is not None:
        print(f"  fetch / host: {med('fetch') / med('host'):.1f}×; host / curl: {med('host') / curl:.1f}×")


if __name__ == "__main__":
    main()
