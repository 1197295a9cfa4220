#!/usr/bin/env python3
"""What TextDecoder costs in the app's web view: ASCII-only against mixed text.

In the real app's page (JavaScriptCore), decodes UTF-8 bytes of the same size
three ways, each the median of `--reps` after a warm-up:
  - ASCII only (pretty-printed JSON records, every character below U+0080);
  - the same records with a few Chinese words in each (the 100 MB bench file's
    mix: the decoded string needs 16 bits a character);
  - the mixed bytes decoded in 1 MiB pieces with `stream: true` and joined
    (what a decode in slices between frames would cost in all).
Peer: a copy of the same bytes (`Uint8Array.prototype.slice`), the least any
decode must spend touching them. Run it inside its own network namespace under
xvfb-run and dbus-run-session, like the other page benches:
  python3 bench/decode_probe.py build/bench/Kivo --mib 100
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kivo_webdriver import KivoApp  # noqa: E402

PROBE = """
const [mib, reps] = arguments;
const done = arguments[arguments.length - 1];
const enc = new TextEncoder();
function bytesOf(record) {
  const one = enc.encode(record);
  const out = new Uint8Array(mib * 1024 * 1024);
  for (let at = 0; at < out.length; at += one.length) out.set(one.subarray(0, out.length - at), at);
  // End on an ASCII byte: no character cut in half.
  for (let i = out.length - 8; i < out.length; i++) out[i] = 32;
  return out;
}
const ascii = bytesOf('  {\\n    "id": 12345,\\n    "name": "user-12345",\\n    "notes": "alpha beta gamma delta epsilon",\\n    "ok": true\\n  },\\n');
const mixed = bytesOf('  {\\n    "id": 12345,\\n    "name": "user-12345",\\n    "notes": "数据 alpha 编辑 beta gamma",\\n    "ok": true\\n  },\\n');
function median(f) {
  f();
  const t = [];
  for (let i = 0; i < reps; i++) {
    const t0 = performance.now();
    f();
    t.push(performance.now() - t0);
  }
  t.sort((a, b) => a - b);
  return t[t.length >> 1];
}
let keep = null;
const out = {
  copy: median(() => { keep = ascii.slice(); }),
  ascii: median(() => { keep = new TextDecoder('utf-8', { ignoreBOM: true }).decode(ascii); }),
  mixed: median(() => { keep = new TextDecoder('utf-8', { ignoreBOM: true }).decode(mixed); }),
  mixedInPieces: median(() => {
    const d = new TextDecoder('utf-8', { ignoreBOM: true });
    const parts = [];
    const step = 1024 * 1024;
    for (let at = 0; at < mixed.length; at += step) parts.push(d.decode(mixed.subarray(at, at + step), { stream: true }));
    parts.push(d.decode());
    keep = parts.join('');
    keep.charCodeAt(keep.length >> 1);
  }),
};
keep = null;
done(out);
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("kivo")
    ap.add_argument("--mib", type=int, default=100)
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    load = [os.getloadavg()[0]]
    with KivoApp(args.kivo) as app:
        r = app.execute_async(PROBE, args.mib, args.reps)
    load.append(os.getloadavg()[0])
    print(f"| TextDecoder, {args.mib} MiB in the web view (load average {load[0]:.1f} → {load[1]:.1f}), "
          f"median of {args.reps} | ms | × the copy |")
    print("|---|---|---|")
    for key, name in (("copy", "peer: copy of the bytes"), ("ascii", "ASCII only"), ("mixed", "mixed (Chinese words)"),
                      ("mixedInPieces", "mixed, in 1 MiB pieces, joined")):
        print(f"| {name} | {r[key]:.0f} | {r[key] / r['copy']:.1f}× |")
    print(json.dumps(r))
    return 0


if __name__ == "__main__":
    sys.exit(main())
