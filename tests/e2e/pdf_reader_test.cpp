// The PDF view as a reader uses it, in the real app: selecting and copying
// text from the text layer, the page box and page jump, zoom by toolbar and
// keys (redrawn at the new size, not stretched), the outline, failure
// messages for a damaged and a password-protected file, find through the find
// bar (starting at the page in view, counting on while showing the first
// match), and pages far from the view releasing their canvases and text layers.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <thread>

#include "support/kivo_driver.h"
#include "support/temp_dir.h"

namespace kivo::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Page-side helpers, installed once per app before any view logs.
constexpr char kHelpers[] = R"JS(
window.__pdf = {
  box() { return document.querySelector('.vue-office-pdf'); },
  band() { return document.querySelector('.vue-office-pdf-wrapper'); },
  canvas(n) { return this.band()?.querySelector(`canvas[data-id="${n}"]`); },
  layer(n) { return this.band()?.querySelector(`.textLayer[data-id="${n}"]`); },
  ids(selector) {
    return [...(this.band()?.querySelectorAll(selector) ?? [])].map((e) => Number(e.dataset.id));
  },
  // The rectangle of `el` relative to the box's visible area.
  inView(el) {
    const b = this.box().getBoundingClientRect(), r = el.getBoundingClientRect();
    return r.bottom > b.top && r.top < b.bottom && r.height > 0;
  },
  pageInput() { return document.querySelector('.pdf-page-input'); },
  // The text-layer span holding `text` on page n.
  span(n, text) {
    return [...(this.layer(n)?.querySelectorAll('span') ?? [])].find((s) => s.textContent === text);
  },
};
)JS";

class PdfReader : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<KivoDriver>(OfficeAppOptions(dir_));
    ASSERT_TRUE(app_->Start()) << app_->Diagnostics();
    app_->CaptureConsole();
    app_->Execute(kHelpers);
  }

  // Writes the fixture `fixture` as `name` in the test's folder and opens it
  // as a file handed over by the host; returns its path.
  std::string OpenFixture(const std::string& fixture, const std::string& name = "") {
    const std::string path = dir_.File(name.empty() ? fixture : name);
    WriteFile(path, OfficeFixture(fixture));
    Open(path);
    return path;
  }
  void Open(const std::string& path) {
    app_->Execute("window.__kivoHost.dispatch('PluginOpenFile', ['md', arguments[0]])",
                  json::array({path}));
  }

  int Rendered() { return Js("return window.__kivoConsole.count('渲染完成')").get<int>(); }
  json Js(const std::string& script, const json& args = json::array()) {
    return app_->Execute(script, args);
  }

  // Opens reader.pdf and waits for page 1's text layer.
  void OpenReader() {
    OpenFixture("reader.pdf", "读者 reader.pdf");
    ASSERT_TRUE(app_->WaitForConsole("渲染完成")) << app_->ConsoleLines() << app_->Diagnostics();
    ASSERT_TRUE(app_->WaitFor("return !!window.__pdf.span(1, 'PAGE-MARK-1')", 30s))
        << Js("return window.__pdf.band().innerHTML.slice(0, 500)");
  }

  // Types `text` into the page box (real key presses) and presses Enter.
  void JumpTo(int page) {
    app_->Click(app_->Find(".pdf-page-input"));
    app_->Key("ctrl+a");
    app_->Type(std::to_string(page));
    app_->Key("Return");
  }

  TempDir dir_;
  std::unique_ptr<KivoDriver> app_;
};

// Text is laid over its drawing: the span of the page's first line sits on
// the page's canvas near its top; selecting it and pressing Ctrl+C puts the
// text on the clipboard (read back by pasting into a text box). Only drawn
// pages have a text layer.
TEST_F(PdfReader, TextCanBeSelectedAndCopied) {
  OpenReader();
  json geometry = Js(R"JS(
    const s = window.__pdf.span(1, 'PAGE-MARK-1').getBoundingClientRect();
    const c = window.__pdf.canvas(1).getBoundingClientRect();
    return { s: [s.left, s.top, s.right, s.bottom], c: [c.left, c.top, c.right, c.bottom],
             layers: window.__pdf.ids('.textLayer'), canvases: window.__pdf.ids('canvas') };)JS");
  const json& s = geometry["s"];
  const json& c = geometry["c"];
  EXPECT_GT(s[0].get<double>(), c[0].get<double>()) << geometry;
  EXPECT_LT(s[2].get<double>(), c[0].get<double>() + (c[2].get<double>() - c[0].get<double>()) / 2)
      << "the mark is at the page's left half " << geometry;
  EXPECT_GT(s[1].get<double>(), c[1].get<double>()) << geometry;
  EXPECT_LT(s[3].get<double>(), c[1].get<double>() + (c[3].get<double>() - c[1].get<double>()) * 0.1)
      << "the mark is in the page's top tenth " << geometry;
  EXPECT_TRUE(app_->WaitFor(
      "return JSON.stringify(window.__pdf.ids('.textLayer').sort((a, b) => a - b)) === "
      "JSON.stringify(window.__pdf.ids('canvas'))"))
      << Js("return [window.__pdf.ids('.textLayer'), window.__pdf.ids('canvas')]");

  const std::string select = R"JS(
    const span = window.__pdf.span(1, 'PAGE-MARK-1');
    const range = document.createRange();
    range.selectNodeContents(span);
    const sel = getSelection();
    sel.removeAllRanges();
    sel.addRange(range);)JS";
  Js(R"JS(
    const t = document.createElement('textarea');
    t.id = 'paste-here';
    t.style.position = 'fixed';
    t.style.top = '0';
    document.body.appendChild(t);)JS");
  // The web view hands the copied text to the X clipboard in the background,
  // and a key press can be lost on a busy X server: an attempt that pastes
  // nothing copies again.
  bool pasted = false;
  for (int attempt = 0; attempt < 3 && !pasted; ++attempt) {
    Js(select);
    ASSERT_EQ(Js("return getSelection().toString()"), "PAGE-MARK-1");
    app_->Key("ctrl+c");
    std::this_thread::sleep_for(500ms);
    Js("document.getElementById('paste-here').focus()");
    app_->Key("ctrl+v");
    pasted = app_->WaitFor("return document.getElementById('paste-here').value !== ''", 5s);
  }
  EXPECT_TRUE(pasted);
  EXPECT_EQ(Js("return document.getElementById('paste-here').value"), "PAGE-MARK-1");
}

// The toolbar shows the page at the top and the count; typing a number and
// Enter goes there and draws it; scrolling updates the box; out-of-range
// numbers go to the nearest page.
TEST_F(PdfReader, PageBoxShowsAndJumpsToPages) {
  OpenReader();
  EXPECT_EQ(Js("return document.querySelector('.pdf-page-count').textContent.trim()"), "/ 60");
  EXPECT_EQ(Js("return window.__pdf.pageInput().value"), "1");

  const int before = Rendered();
  JumpTo(41);
  ASSERT_TRUE(app_->WaitForConsole("渲染完成", before + 1)) << app_->ConsoleLines();
  EXPECT_TRUE(app_->WaitFor("const c = window.__pdf.canvas(41); return c && window.__pdf.inView(c)"))
      << Js("return window.__pdf.ids('canvas')");
  EXPECT_EQ(Js("return window.__pdf.pageInput().value"), "41");
  EXPECT_TRUE(app_->WaitFor("return !!window.__pdf.span(41, 'PAGE-MARK-41')", 30s));
  // The page's top is at the top of the view.
  const json top = Js(R"JS(
    return window.__pdf.canvas(41).getBoundingClientRect().top -
           window.__pdf.box().getBoundingClientRect().top;)JS");
  EXPECT_NEAR(top.get<double>(), 10, 2);

  // Scrolling by hand: the box follows.
  Js(R"JS(
    const box = window.__pdf.box(), c = window.__pdf.canvas(41);
    box.scrollTop = parseFloat(window.__pdf.canvas(41).style.top) - 30 - 2 * (c.getBoundingClientRect().height + 10) + 5;)JS");
  EXPECT_TRUE(app_->WaitFor("return window.__pdf.pageInput().value === '39'"))
      << Js("return window.__pdf.pageInput().value");

  JumpTo(999);
  EXPECT_TRUE(app_->WaitFor("const c = window.__pdf.canvas(60); return c && window.__pdf.inView(c)"));
  JumpTo(1);
  EXPECT_TRUE(app_->WaitFor("return window.__pdf.pageInput().value === '1' && window.__pdf.box().scrollTop <= 30"));
}

// Zoom in (button and Ctrl+plus) draws the pages again into larger canvases:
// at least twice as many pixels as the page's box, so the text stays sharp.
// Ctrl+minus makes them smaller, Ctrl+0 goes back to the opening size; fit
// width fills the band's width and fit page shows the whole page.
TEST_F(PdfReader, ZoomRedrawsPagesAtTheNewSize) {
  OpenReader();
  auto page1 = [&] {
    return Js(R"JS(
      const c = window.__pdf.canvas(1);
      return c ? { w: c.width, h: c.height, bw: parseFloat(c.style.width), bh: parseFloat(c.style.height),
                   zoom: document.querySelector('.pdf-zoom').textContent } : null;)JS");
  };
  const json start = page1();
  ASSERT_FALSE(start.is_null());

  int rendered = Rendered();
  app_->Click(app_->Find(".pdf-zoom-in"));
  ASSERT_TRUE(app_->WaitForConsole("渲染完成", ++rendered)) << app_->ConsoleLines();
  // Scroll back to page 1 in case the zoom moved the view.
  Js("window.__pdf.box().scrollTop = 0");
  ASSERT_TRUE(app_->WaitFor("return !!window.__pdf.canvas(1) && window.__pdf.canvas(1).width > 0"));
  rendered = Rendered();
  const json in1 = page1();
  EXPECT_GT(in1["bw"].get<double>(), start["bw"].get<double>()) << in1 << start;
  EXPECT_GE(in1["w"].get<double>(), 2 * in1["bw"].get<double>() - 1) << in1;
  EXPECT_NE(in1["zoom"], start["zoom"]);

  app_->Key("ctrl+plus");
  EXPECT_TRUE(app_->WaitFor("const c = window.__pdf.canvas(1); return c && parseFloat(c.style.width) > " +
                            in1["bw"].dump()))
      << page1();
  const json in2 = page1();
  EXPECT_GT(in2["w"].get<double>(), in1["w"].get<double>());
  // The text layer follows the new size.
  EXPECT_TRUE(app_->WaitFor(
      "const l = window.__pdf.layer(1); return l && Math.abs(l.getBoundingClientRect().width - "
      "window.__pdf.canvas(1).getBoundingClientRect().width) < 2",
      30s));

  app_->Key("ctrl+minus");
  EXPECT_TRUE(app_->WaitFor("const c = window.__pdf.canvas(1); return c && parseFloat(c.style.width) === " +
                            in1["bw"].dump()))
      << page1();
  app_->Key("ctrl+0");
  EXPECT_TRUE(app_->WaitFor("const c = window.__pdf.canvas(1); return c && c.width === " + start["w"].dump() +
                            " && parseFloat(c.style.width) === " + start["bw"].dump()))
      << page1() << start;

  app_->Click(app_->Find(".pdf-fit-width"));
  EXPECT_TRUE(app_->WaitFor(
      "const c = window.__pdf.canvas(1); return c && Math.abs(parseFloat(c.style.width) - "
      "(window.__pdf.band().getBoundingClientRect().width - 20)) <= 1"))
      << page1();
  app_->Click(app_->Find(".pdf-fit-page"));
  EXPECT_TRUE(app_->WaitFor(
      "const c = window.__pdf.canvas(1); return c && parseFloat(c.style.height) <= "
      "window.__pdf.box().clientHeight && parseFloat(c.style.height) > window.__pdf.box().clientHeight - 40"))
      << page1() << Js("return window.__pdf.box().clientHeight");
}

// A file with an outline shows 目录; its entries, nested ones included, go to
// their pages. A file without one shows no such button.
TEST_F(PdfReader, OutlineEntriesGoToTheirPages) {
  OpenFixture("pages-20.pdf");
  ASSERT_TRUE(app_->WaitForConsole("渲染完成")) << app_->ConsoleLines();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Js("return !!document.querySelector('.pdf-outline-toggle')"), false);

  OpenReader();
  ASSERT_TRUE(app_->WaitFor("return !!document.querySelector('.pdf-outline-toggle')"));
  app_->Click(app_->Find(".pdf-outline-toggle"));
  ASSERT_TRUE(app_->WaitFor("return document.querySelectorAll('.pdf-outline-item').length === 4"));
  EXPECT_EQ(Js("return [...document.querySelectorAll('.pdf-outline-item')].map((a) => a.textContent.trim())"),
            json::array({"第一章 开始", "Chapter 2", "Section 2.1", "第三章 结尾"}));
  const auto items = app_->FindAll(".pdf-outline-item");
  ASSERT_EQ(items.size(), 4u);
  for (const auto& [index, page] : {std::pair{2, 30}, std::pair{3, 45}, std::pair{1, 21}}) {
    SCOPED_TRACE(page);
    app_->Click(items[index]);
    EXPECT_TRUE(app_->WaitFor("return window.__pdf.pageInput().value === '" + std::to_string(page) + "'"))
        << Js("return window.__pdf.pageInput().value");
    EXPECT_TRUE(app_->WaitFor("const c = window.__pdf.canvas(" + std::to_string(page) +
                              "); return c && window.__pdf.inView(c)"));
  }
}

// Files pdf.js cannot open say why in the view; the console line stays, and
// a readable file shows no message.
TEST_F(PdfReader, FailuresShowTheirReason) {
  struct Case {
    const char* fixture;
    const char* reason;  // a part of the visible reason
  } cases[] = {
      {"damaged.pdf", "已损坏"},
      {"encrypted.pdf", "密码"},
  };
  int failed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    OpenFixture(c.fixture);
    ASSERT_TRUE(app_->WaitForConsole("渲染失败 pdf", ++failed)) << app_->ConsoleLines();
    EXPECT_TRUE(app_->WaitFor("const f = document.querySelector('.pdf-failure'); return f && "
                              "f.offsetHeight > 0 && f.textContent.includes(" +
                              json(c.reason).dump() + ")"))
        << Js("return document.querySelector('.pdf-view')?.innerText");
    EXPECT_EQ(Js("return window.__pdf.ids('canvas').length"), 0);
  }
  // A readable file shows no failure.
  OpenFixture("pages-20.pdf");
  ASSERT_TRUE(app_->WaitForConsole("渲染完成")) << app_->ConsoleLines();
  EXPECT_EQ(Js("return !!document.querySelector('.pdf-failure')"), false);
}

// Ctrl+F in a PDF: every match counted across all pages, the first shown and
// highlighted in its page's text layer; Enter goes to the next one on a far
// page; match case narrows; Chinese text is found; Esc takes the highlights
// away.
TEST_F(PdfReader, FindCountsAndShowsMatchesOnEveryPage) {
  OpenReader();
  app_->Key("ctrl+f");
  ASSERT_TRUE(app_->WaitFor("return document.activeElement?.classList.contains('kivo-find-input')"));
  app_->Type("zebra");
  const std::string count = "return document.querySelector('.kivo-find-count').textContent.trim()";
  ASSERT_TRUE(app_->WaitFor(count + " === '1/3'", 30s)) << Js(count);
  auto selected = [&](int page) {
    return "const h = window.__pdf.layer(" + std::to_string(page) +
           ")?.querySelector('.highlight.selected'); return !!h && window.__pdf.inView(h) && "
           "h.textContent.toLowerCase() === 'zebra'";
  };
  EXPECT_TRUE(app_->WaitFor(selected(5), 30s)) << Js("return window.__pdf.ids('.textLayer')");

  app_->Key("Return");
  EXPECT_TRUE(app_->WaitFor(count + " === '2/3'")) << Js(count);
  EXPECT_TRUE(app_->WaitFor(selected(41), 30s)) << Js("return window.__pdf.ids('.textLayer')");
  EXPECT_EQ(Js("return window.__pdf.band().querySelectorAll('.highlight.selected').length"), 1);
  EXPECT_EQ(Js("return window.__pdf.layer(41).querySelectorAll('.highlight').length"), 2);

  // Match case: only the lower-case "zebra" on page 41 is left.
  app_->Click(app_->Find(".kivo-find-case"));
  EXPECT_TRUE(app_->WaitFor(count + " === '1/1'", 30s)) << Js(count);
  EXPECT_TRUE(app_->WaitFor(
      "const h = window.__pdf.layer(41)?.querySelector('.highlight.selected'); return !!h && "
      "window.__pdf.inView(h) && h.textContent === 'zebra' && "
      "window.__pdf.band().querySelectorAll('.highlight').length === 1",
      30s));

  // Chinese text, put in as an input method would.
  Js(R"JS(
    const input = document.querySelector('.kivo-find-input');
    input.value = '斑马';
    input.dispatchEvent(new Event('input', { bubbles: true }));)JS");
  EXPECT_TRUE(app_->WaitFor(count + " === '1/1'", 30s)) << Js(count);
  EXPECT_TRUE(app_->WaitFor(
      "const h = window.__pdf.layer(52)?.querySelector('.highlight.selected'); return !!h && "
      "window.__pdf.inView(h) && h.textContent === '斑马'",
      30s));

  app_->Key("Escape");
  EXPECT_TRUE(app_->WaitFor("return !window.__pdf.band().querySelector('.highlight')"));
}

// Find starts at the page in view: from page 41 its match is shown first,
// while the count is still growing ("k/n…", n found so far), and once every
// page is read the count is in document order: page 5's match comes first, so
// the shown one is 2 of 3. Enter goes on to page 41's second match.
TEST_F(PdfReader, FindStartsAtThePageInViewAndCountsOnWhileShowingIt) {
  OpenReader();
  const int before = Rendered();
  JumpTo(41);
  ASSERT_TRUE(app_->WaitForConsole("渲染完成", before + 1)) << app_->ConsoleLines();
  ASSERT_TRUE(app_->WaitFor("return window.__pdf.pageInput().value === '41'"));
  app_->Key("ctrl+f");
  ASSERT_TRUE(app_->WaitFor("return document.activeElement?.classList.contains('kivo-find-input')"));
  // Every text the counter shows, in turn.
  Js(R"JS(
    const counter = document.querySelector('.kivo-find-count');
    window.__pdf.counts = [];
    new MutationObserver(() => window.__pdf.counts.push(counter.textContent.trim()))
        .observe(counter, { childList: true, characterData: true, subtree: true });)JS");
  app_->Type("zebra");
  const std::string count = "return document.querySelector('.kivo-find-count').textContent.trim()";
  ASSERT_TRUE(app_->WaitFor(count + " === '2/3'", 30s)) << Js(count) << Js("return window.__pdf.counts");
  const json shown = Js("return window.__pdf.counts.filter((t) => t !== '')");
  ASSERT_GE(shown.size(), 2u) << shown;
  EXPECT_EQ(shown.front(), "1/2…") << shown;
  EXPECT_EQ(shown.back(), "2/3") << shown;
  for (size_t i = 0; i + 1 < shown.size(); ++i) {
    EXPECT_TRUE(shown[i].get<std::string>().ends_with("…")) << shown;
  }
  auto selected = [&](int page, const std::string& text) {
    return "const h = window.__pdf.layer(" + std::to_string(page) +
           ")?.querySelector('.highlight.selected'); return !!h && window.__pdf.inView(h) && "
           "h.textContent === " + json(text).dump();
  };
  EXPECT_TRUE(app_->WaitFor(selected(41, "Zebra"), 30s)) << Js("return window.__pdf.ids('.textLayer')");
  app_->Key("Return");
  EXPECT_TRUE(app_->WaitFor(count + " === '3/3'")) << Js(count);
  EXPECT_TRUE(app_->WaitFor(selected(41, "zebra"), 30s));
  app_->Key("Return");
  EXPECT_TRUE(app_->WaitFor(count + " === '1/3'")) << Js(count);
  EXPECT_TRUE(app_->WaitFor(selected(5, "Zebra"), 30s)) << Js("return window.__pdf.ids('.textLayer')");
}

// pdf.js's worker is started while the app is idle, before any PDF is
// opened, and every document is opened on it: no other worker is started.
TEST_F(PdfReader, DocumentsOpenOnTheWorkerStartedAhead) {
  auto marks = [&](const std::string& name) {
    return "return performance.getEntriesByName('kivo-pdf:" + name + "').length";
  };
  ASSERT_TRUE(app_->WaitFor(marks("worker-loaded") + " === 1", 60s)) << Js(marks("worker-start"));
  OpenReader();
  EXPECT_EQ(Js(marks("worker-ahead")), 1);
  const int before = Rendered();
  OpenFixture("reader.pdf", "second.pdf");
  ASSERT_TRUE(app_->WaitForConsole("渲染完成", before + 1)) << app_->ConsoleLines();
  EXPECT_TRUE(app_->WaitFor("return !!window.__pdf.span(1, 'PAGE-MARK-1')", 30s));
  EXPECT_EQ(Js(marks("worker-ahead")), 2);
  EXPECT_EQ(Js(marks("worker-late")), 0);
  EXPECT_EQ(Js(marks("worker-start")), 1);
  EXPECT_EQ(Js("return window.__kivoConsole.count('渲染失败 pdf')"), 0);
}

// Scrolling through the whole file a few pages at a time: the drawn pages
// never exceed one batch, the text layers follow them, and the first pages
// are released once far away.
TEST_F(PdfReader, FarPagesReleaseTheirCanvasesAndText) {
  OpenReader();
  const int batch = Js("return window.__pdf.ids('canvas').length").get<int>();
  ASSERT_GE(batch, 5);
  ASSERT_LT(batch, 60);
  const double slot = Js("return parseFloat(window.__pdf.canvas(2).style.top) - "
                         "parseFloat(window.__pdf.canvas(1).style.top)")
                          .get<double>();
  int most_canvases = 0, most_layers = 0;
  for (int page = 4; page <= 60; page += 4) {
    SCOPED_TRACE(page);
    const int before = Rendered();
    Js("window.__pdf.box().scrollTop = arguments[0]", json::array({(page - 1) * slot + 30}));
    ASSERT_TRUE(app_->WaitForConsole("渲染完成", before + 1)) << app_->ConsoleLines();
    most_canvases = std::max(most_canvases, Js("return window.__pdf.ids('canvas').length").get<int>());
    most_layers = std::max(most_layers, Js("return window.__pdf.ids('.textLayer').length").get<int>());
  }
  EXPECT_LE(most_canvases, batch);
  EXPECT_LE(most_layers, batch);
  EXPECT_TRUE(app_->WaitFor("return !!window.__pdf.canvas(60)"));
  EXPECT_EQ(Js("return !!window.__pdf.canvas(1) || !!window.__pdf.layer(1)"), false);
  EXPECT_EQ(Js("return window.__kivoConsole.count('渲染失败 pdf')"), 0);
}

}  // namespace
}  // namespace kivo::testing
