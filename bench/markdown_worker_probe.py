"""The Markdown worker's rendering of a whole document in the real web view,
against markdown-it in Node on the same text (a probe, not a benchmark: the
two are timed one after the other, so the load average beside each figure
matters).

Each round starts a fresh worker (options as a large document's editor sends
them), optionally waits WARM_MS before its first request (the worker warms
up on its own sample for up to 600 ms of that), waits until it answers,
then times one whole rendering (`took`, the worker's own time from the
request's arrival to its complete result) and the page's time until that
result arrived, then a second whole rendering of the same text by a fresh
renderer in the same worker (`again`: the engine has compiled the rendering
by then, as in Node's floor, which has a warm-up run).
Run inside `unshare -n` + xvfb-run + dbus-run-session:
    python3 bench/markdown_worker_probe.py build/bench/Kivo [MB] [rounds] [WARM_MS]
"""
import glob, json, os, re, subprocess, sys, tempfile
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kivo_webdriver import KivoApp
import doc_views_bench as B

HERE = os.path.dirname(os.path.abspath(__file__))

RENDER = """
const [name, src, warmMs] = arguments; const done = arguments[arguments.length - 1];
const url = new URL('assets/' + name, document.baseURI).href;
const options = { editorId: 'probe', copyTips: 'copy', copyIcon: '', collapseTips: '' };
const w = new Worker(url, { type: 'module' });
w.onerror = (e) => done('error: ' + e.message);
setTimeout(() => {
  w.postMessage({ type: 'options', options });
  w.postMessage({ type: 'render', id: 1, src: '# ready', partial: false, head: 0 });
}, warmMs);
let t0 = 0;
const r = {};
w.onmessage = ({ data }) => {
  if (data.id === 1) {
    t0 = performance.now();
    w.postMessage({ type: 'render', id: 2, src, partial: true, head: 0 });
    return;
  }
  if (!data.complete) return;
  if (data.id === 2) {
    Object.assign(r, { took: Math.round(data.took), page: Math.round(performance.now() - t0) });
    // A fresh renderer (nothing cached) in the same worker.
    w.postMessage({ type: 'options', options });
    w.postMessage({ type: 'render', id: 3, src, partial: true, head: 0 });
    return;
  }
  r.again = Math.round(data.took);
  w.terminate();
  done(r);
};
"""


def main():
    exe = sys.argv[1]
    mb = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    warm_ms = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    work = tempfile.mkdtemp()
    md = os.path.join(work, "rich.md")
    B.make_rich_markdown(md, int(mb * 1024 * 1024))
    src = open(md, encoding="utf-8").read()
    # The worker's script as the executable embeds it (so an older build can
    # be probed beside the current page), else as the page's build left it.
    with open(exe, "rb") as f:
        found = sorted(set(re.findall(rb"markdown-worker-[A-Za-z0-9_-]+\.js", f.read())))
    if found:
        name = found[0].decode()
    else:
        dist = os.path.join(HERE, "..", "frontend", "dist", "assets")
        name = os.path.basename(glob.glob(os.path.join(dist, "markdown-worker-*.js"))[0])
    with KivoApp(exe) as app:
        for r in range(rounds):
            load = os.getloadavg()[0]
            res = app.execute_async(RENDER, name, src, warm_ms)
            print(f"round {r + 1}, the worker: {res} (load {load:.1f})", flush=True)
            load = os.getloadavg()[0]
            floor = subprocess.run(["node", os.path.join(HERE, "markdown_floor.mjs"), md, "1"],
                                   capture_output=True, text=True, check=True).stdout.strip().splitlines()[-1]
            print(f"round {r + 1}, Node floor: {json.loads(floor)['full']:.0f} ms (load {load:.1f})", flush=True)


main()
