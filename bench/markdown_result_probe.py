"""What one worker result costs the preview of a large Markdown document,
without typing (a probe; a machine shared with others moves typing figures
too much to compare two builds).

Opens a generated 1 MB rich Markdown document (doc_views_bench.make_rich_markdown)
in the real app, waits until the worker has rendered it whole, scrolls the
preview to its top and then, 30 times per round, in an animation frame:
- result: replaces the first chunk (the heading typed into at the end of the
  first line) through the preview's chunk view, as a worker result does
  (`element.kivoChunks.update`);
- floor: puts a new chunk element holding the same heading in place of the
  first one by hand (the least the web view must do for the change);
and times the call and the frame: from the change to the start of the frame
after the one that shows it. Prints median / p90 / max of both, the ratio
of the medians to the floor's, and the load average. Two rounds each.
Run inside `unshare -n` + xvfb-run + dbus-run-session:
    python3 bench/markdown_result_probe.py build/bench/Kivo [MB]
"""
import os, sys, time, tempfile
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kivo_webdriver import KivoApp
import doc_views_bench as B

ROUND = r"""
const [mode, reps] = arguments;
const done = arguments[arguments.length - 1];
const preview = document.querySelector('.md-editor-preview');
const view = preview.kivoChunks;
let id = 1e9 + Math.floor(Math.random() * 1e6);
const frames = [], calls = [];
let n = 0;
const stats = (v) => {
  v = v.slice().sort((x, y) => x - y);
  return [v[v.length >> 1], v[Math.floor(v.length * 0.9)], v[v.length - 1]].map((x) => Math.round(x * 10) / 10);
};
function round() {
  requestAnimationFrame(() => {
    const t0 = performance.now();
    const html = `<h1 data-line="0">Large document${'z'.repeat((n % 30) + 1)}</h1>\n`;
    if (mode === 'result') {
      const blocks = view.entries.map((e) => ({ id: e.id, line: e.line, html: e.html, htmlLine: e.htmlLine }));
      blocks[0] = { id: ++id, line: 0, html, htmlLine: 0 };
      view.update(blocks);
    } else {
      const old = preview.querySelector('.kivo-chunk');
      const el = document.createElement('div');
      el.className = old.className;
      el.setAttribute('data-line', '0');
      const t = document.createElement('template');
      t.innerHTML = html;
      el.append(...t.content.childNodes);
      old.replaceWith(el);
    }
    calls.push(performance.now() - t0);
    requestAnimationFrame(() => {
      frames.push(performance.now() - t0);
      if (++n < reps) setTimeout(round, 20);
      else done({ frame: stats(frames), call: stats(calls) });
    });
  });
}
round();
"""


def main():
    exe = sys.argv[1]
    mb = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    md = os.path.join(tempfile.mkdtemp(), "rich.md")
    B.make_rich_markdown(md, int(mb * 1024 * 1024))
    with KivoApp(exe) as app:
        app.execute("window.__kivoMdTrace = true")
        if app.execute_async(B.OPEN_MARKDOWN_FIRST, md, "Section 1") < 0:
            raise RuntimeError("the document did not open")
        t = time.time()
        while time.time() - t < 120 and not app.execute("return window.__kivoMdProbe?.completed() === true"):
            time.sleep(0.5)
        time.sleep(2)
        app.execute("document.querySelector('.md-editor-preview').parentElement.scrollTop = 0")
        time.sleep(1)
        print(f"{mb} MB, frame and call in ms as median / p90 / max (n=30 each)")
        for _ in range(2):
            load = os.getloadavg()[0]
            floor = app.execute_async(ROUND, "floor", 30)
            result = app.execute_async(ROUND, "result", 30)
            ratio = result["frame"][0] / max(floor["frame"][0], 0.1)
            print(f"  load {load:.1f}: floor frame {floor['frame']} call {floor['call']}; "
                  f"result frame {result['frame']} call {result['call']}; "
                  f"median frame {ratio:.1f}x the floor's", flush=True)


main()
