"""Where the page's thread goes on a large Markdown document (a probe, not a benchmark).

Opens a generated rich Markdown document (doc_views_bench.make_rich_markdown)
in the real app and wraps the page's timers, frame callbacks, event
listeners, mutation observers, worker messages and layout-forcing reads with
performance.now(); prints every wrapped call over 4 ms, the frame gaps over
30 ms after each key typed, and the cost of one layout after a change in the
preview. Run inside `unshare -n` + xvfb-run + dbus-run-session:
    python3 bench/markdown_probe.py build/bench/Kivo
Environment: MB (document size, default 1), EARLY=1 (wrap before the open),
KEYS (keys to type, default "ab"), GAP (seconds between keys), CSS (a style
sheet to add first), NOCV=1 (turn content-visibility off), AB=1 (layout cost
with every block's formulas positioned vs only those near the view).
"""
import os, sys, time, tempfile
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kivo_webdriver import KivoApp
import doc_views_bench as B

INSTR = r"""
const log = window.__probe = [];
const now = () => performance.now();
function rec(label, t0, extra) { const d = now() - t0; if (d > 4) log.push({t: Math.round(t0), d: Math.round(d), label, stack: (new Error().stack || '').split('\n').slice(1, 6).join(' | ')}); }
const wrapCb = (label, cb) => typeof cb !== 'function' ? cb : function (...a) { const t0 = now(); try { return cb.apply(this, a); } finally { rec(label + ':' + (cb.name || '?'), t0); } };
const st = window.setTimeout; window.setTimeout = (cb, ms, ...r) => st(wrapCb('timeout' + (ms|0), cb), ms, ...r);
const raf = window.requestAnimationFrame; window.requestAnimationFrame = (cb) => raf(wrapCb('raf', cb));
const ael = EventTarget.prototype.addEventListener;
const map = new WeakMap();
EventTarget.prototype.addEventListener = function (type, cb, o) { if (typeof cb === 'function') { let w = map.get(cb); if (!w) { w = wrapCb('ev-' + type, cb); map.set(cb, w); } return ael.call(this, type, w, o); } return ael.call(this, type, cb, o); };
const rel = EventTarget.prototype.removeEventListener;
EventTarget.prototype.removeEventListener = function (type, cb, o) { return rel.call(this, type, map.get(cb) || cb, o); };
for (const [proto, names] of [[HTMLElement.prototype, ['offsetTop', 'offsetHeight', 'offsetWidth', 'innerText']], [Element.prototype, ['clientHeight', 'scrollHeight', 'scrollTop', 'clientWidth']]]) {
  for (const n of names) {
    const d = Object.getOwnPropertyDescriptor(proto, n); if (!d || !d.get) continue;
    Object.defineProperty(proto, n, { ...d, get() { const t0 = now(); try { return d.get.call(this); } finally { rec('get ' + n, t0); } } });
  }
}
const gbcr = Element.prototype.getBoundingClientRect; Element.prototype.getBoundingClientRect = function () { const t0 = now(); try { return gbcr.call(this); } finally { rec('gbcr', t0); } };
const qsa = Element.prototype.querySelectorAll; Element.prototype.querySelectorAll = function (s) { const t0 = now(); try { return qsa.call(this, s); } finally { rec('qsa ' + s, t0); } };
const dqsa = Document.prototype.querySelectorAll; Document.prototype.querySelectorAll = function (s) { const t0 = now(); try { return dqsa.call(this, s); } finally { rec('dqsa ' + s, t0); } };
const MO = window.MutationObserver; window.MutationObserver = class extends MO { constructor(cb) { super(wrapCb('mutobs', cb)); } };
// worker messages
const wd = Object.getOwnPropertyDescriptor(Worker.prototype, 'onmessage');
Object.defineProperty(Worker.prototype, 'onmessage', { ...wd, set(cb) { wd.set.call(this, wrapCb('worker-msg', cb)); } });
window.__gaps2 = []; let last = now();
(function frame() { const t = now(); if (t - last > 30) window.__gaps2.push({t: Math.round(last), d: Math.round(t - last)}); last = t; raf(frame); })();
"""

def main():
    exe = sys.argv[1]
    mode = sys.argv[2] if len(sys.argv) > 2 else "probe"
    work = tempfile.mkdtemp()
    md = os.path.join(work, "rich-1m.md")
    B.make_rich_markdown(md, int(float(os.environ.get("MB", "1")) * 1024 * 1024))
    with KivoApp(exe, log_path=os.environ.get("APP_LOG")) as app:
        if os.environ.get("EARLY"):
            app.execute(INSTR)
        if os.environ.get("CSS"):
            app.execute("const s = document.createElement('style'); s.textContent = arguments[0]; document.head.appendChild(s)", os.environ["CSS"])
        if os.environ.get("NOCV"):
            app.execute("const s = document.createElement('style'); s.textContent = '.kivo-preview-chunked > * { content-visibility: visible !important; }'; document.head.appendChild(s)")
        t = time.monotonic()
        shown, complete = app.execute_async(B.OPEN_MARKDOWN, md, "Section 1", "The last heading")
        for i in range(40):
            st = app.execute("const p = document.querySelector('.md-editor-preview'); return {kids: p.children.length, last: p.textContent.includes('The last heading')}")
            print(round(time.monotonic() - t, 1), st, flush=True)
            if st['last']: break
            time.sleep(3)
        print("open first/all", shown, complete, "load", os.getloadavg()[0])
        st = app.execute("const L = window.__probe; const raf = L.filter(e => e.label.startsWith('raf')); const g = window.__gaps2; return {raf_n: raf.length, raf_ms: raf.reduce((a, e) => a + e.d, 0), gaps_n: g.length, gaps_ms: g.reduce((a, e) => a + e.d, 0), wm: L.filter(e => e.label.startsWith('worker')).reduce((a, e) => a + e.d, 0), other: L.filter(e => !e.label.startsWith('raf') && !e.label.startsWith('worker')).slice(0, 15).map(e => e.d + ' ' + e.label)}")
        print("open stats", st)
        for i in range(6):
            if os.environ.get("AB"):
                print("all near" if i % 2 else "near view only", app.execute("const p = document.querySelector('.md-editor-preview'); for (const c of p.children) c.classList.toggle('kivo-near', arguments[0]); p.offsetTop; return document.querySelectorAll('.kivo-near').length", i % 2 == 1))
            print("append cost", app.execute('''
const p = document.querySelector('.md-editor-preview');
const t = document.createElement('template'); t.innerHTML = '<p data-line="1">hello <b>x</b></p><h2 data-line="2">head</h2>';
const t0 = performance.now(); p.append(...t.content.childNodes); const x = p.lastElementChild;
const t1 = performance.now(); getComputedStyle(x).color; const t2 = performance.now(); x.offsetTop; const t3 = performance.now();
x.previousElementSibling.remove(); x.remove(); const t4 = performance.now(); getComputedStyle(p.lastElementChild).color; const t5 = performance.now(); p.lastElementChild.offsetTop; const t6 = performance.now();
// a change in the middle
const mid = p.children[Math.floor(p.children.length / 2)]; const y = document.createElement('p'); y.textContent = 'mid'; mid.before(y);
const t7 = performance.now(); getComputedStyle(y).color; const t8 = performance.now(); y.offsetTop; const t9 = performance.now(); y.remove(); p.lastElementChild.offsetTop; const t10 = performance.now();
return {append: t1 - t0, style: t2 - t1, layout: t3 - t2, rmstyle: t5 - t4, rmlayout: t6 - t5, midstyle: t8 - t7, midlayout: t9 - t8, midrm: t10 - t9};'''))
        print(app.execute("const p = document.querySelector('.md-editor-preview'); return {kids: p.children.length, cls: p.className, pending: !!p.querySelector('.kivo-preview-pending'), last: p.textContent.includes('The last heading'), h: p.scrollHeight}"))
        time.sleep(1.5)
        if not os.environ.get("EARLY"):
            app.execute(INSTR)
        app.execute("document.querySelector('.md-editor .cm-content').focus()")
        time.sleep(0.3)
        B.focus_window()
        B.xdotool("key", "ctrl+Home"); B.xdotool("key", "End")
        time.sleep(1.0)
        app.execute("window.__probe.length = 0; window.__gaps2.length = 0; window.__t0 = performance.now()")
        for ch in os.environ.get("KEYS", "ab"):
            B.xdotool("key", ch)
            time.sleep(float(os.environ.get("GAP", "2.5")))
        out = app.execute("return {t0: window.__t0, probe: window.__probe, gaps: window.__gaps2}")
        t0 = out["t0"]
        print("gaps:", [(round(g['t'] - t0), g['d']) for g in out["gaps"]])
        for p in out["probe"]:
            print(round(p['t'] - t0), p['d'], p['label'][:80], '||', p['stack'][:300])

main()
