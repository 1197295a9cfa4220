// How real documents look in the real app: every view fits the area under the
// tab strip and the page itself never scrolls; Word paragraphs keep the
// document's alignment; the Markdown editor fills its view and follows window
// resizes; local images of a Markdown document load; the large JSON tree
// reaches its last row past the browser's largest element; two files of the same name get distinct tab labels; Thai
// and Devanagari text is drawn with real glyphs, not missing-glyph boxes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/kivo_driver.h"
#include "support/temp_dir.h"

namespace kivo::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kRenderTimeout = 120s;

// Page-side helpers, installed once per app before any view logs.
constexpr char kHelpers[] = R"JS(
window.__look = {
  rect(el) {
    const r = el.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: r.height };
  },
  // The page's own scroll range, the view area, the page element of the
  // current view and the view's root element.
  fit(viewSelector) {
    const area = document.querySelector('.tabs-view-content');
    const page = area?.querySelector('.tabs-view-page');
    const view = viewSelector ? document.querySelector(viewSelector) : page?.firstElementChild;
    return {
      scrollHeight: document.scrollingElement.scrollHeight,
      innerHeight: window.innerHeight,
      innerWidth: window.innerWidth,
      areaScroll: area ? area.scrollHeight - area.clientHeight : null,
      area: area ? this.rect(area) : null,
      page: page ? this.rect(page) : null,
      view: view ? this.rect(view) : null,
    };
  },
  // The paragraph of the Word view whose text holds `marker`.
  paragraph(marker) {
    return [...document.querySelectorAll('.docx-wrapper p')].find((p) => p.textContent.includes(marker));
  },
  // Where a paragraph's text lies within the paragraph's content box.
  textBox(marker) {
    const p = this.paragraph(marker);
    if (!p) return null;
    const range = document.createRange();
    range.selectNodeContents(p);
    const text = range.getBoundingClientRect();
    const box = p.getBoundingClientRect();
    const style = getComputedStyle(p);
    const left = box.left + parseFloat(style.paddingLeft) + parseFloat(style.borderLeftWidth);
    const right = box.right - parseFloat(style.paddingRight) - parseFloat(style.borderRightWidth);
    return { textLeft: text.left, textRight: text.right, left, right, align: style.textAlign };
  },
  // Each letter of a paragraph drawn alone in the paragraph's font: its
  // advance and its pixels, for comparing with the missing-glyph box. The
  // whole text's rendered width comes from the document's own layout.
  glyphs(marker) {
    const p = this.paragraph(marker);
    if (!p) return null;
    const range = document.createRange();
    range.selectNodeContents(p);
    const span = p.querySelector('span') || p;
    const style = getComputedStyle(span);
    const font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const letters = [...p.textContent.trim()];
    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 64;
    const ctx = canvas.getContext('2d');
    const images = letters.map((c) => {
      ctx.clearRect(0, 0, 64, 64);
      ctx.font = font;
      ctx.fillStyle = '#000';
      ctx.textBaseline = 'middle';
      ctx.fillText(c, 8, 32);
      const d = ctx.getImageData(0, 0, 64, 64).data;
      let bits = '';
      for (let i = 3; i < d.length; i += 4) bits += d[i] > 127 ? '1' : '0';
      return bits;
    });
    ctx.font = font;
    return {
      width: range.getBoundingClientRect().width,
      letters: letters.length,
      advances: letters.map((c) => ctx.measureText(c).width),
      images,
    };
  },
};
)JS";

class DocumentLook : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<KivoDriver>(OfficeAppOptions(dir_));
    ASSERT_TRUE(app_->Start()) << app_->Diagnostics();
    app_->CaptureConsole();
    app_->Execute(kHelpers);
  }

  // Opens `path` the way the host hands a file over; the page picks the view
  // by the extension.
  void Open(const std::string& path) {
    app_->Execute("window.__kivoHost.dispatch('PluginOpenFile', ['md', arguments[0]])",
                  json::array({path}));
  }


  // Copies the office fixture `name` into the test's folder and opens it.
  std::string OpenFixture(const std::string& name, const std::string& as = "") {
    const std::string path = dir_.File(as.empty() ? name : as);
    WriteFile(path, OfficeFixture(name));
    Open(path);
    return path;
  }

  json Js(const std::string& script, const json& args = json::array()) {
    return app_->Execute(script, args);
  }

  // The page does not scroll, and the view fills exactly the area under the
  // tab strip (the view area's content box) and lies inside the window.
  void ExpectFits(const std::string& what, const std::string& view_selector = "") {
    SCOPED_TRACE(what);
    // Layout settles after the renderer's first paint.
    std::this_thread::sleep_for(500ms);
    const json f = Js("return window.__look.fit(arguments[0])", json::array({view_selector}));
    ASSERT_FALSE(f["view"].is_null()) << f;
    const double inner = f["innerHeight"].get<double>();
    EXPECT_LE(f["scrollHeight"].get<double>(), inner) << f;
    EXPECT_LE(f["areaScroll"].get<double>(), 1.0) << f;
    EXPECT_NEAR(f["view"]["bottom"].get<double>(), f["area"]["bottom"].get<double>(), 1.0) << f;
    EXPECT_NEAR(f["view"]["height"].get<double>(), f["page"]["height"].get<double>(), 1.0) << f;
    EXPECT_LE(f["area"]["bottom"].get<double>(), inner) << f;
    EXPECT_GE(f["area"]["top"].get<double>(), 20.0) << "the view area must sit under the strip " << f;
  }

  // Resizes the main window (no window manager under Xvfb: the size is taken
  // as asked) and waits until the page has seen it.
  void ResizeWindow(int width, int height) {
    const std::string wid = app_->WindowId();
    ASSERT_FALSE(wid.empty());
    Xdotool({"windowsize", "--sync", wid, std::to_string(width), std::to_string(height)});
    ASSERT_TRUE(app_->WaitFor("return window.innerWidth === " + std::to_string(width), 10s))
        << Js("return [innerWidth, innerHeight]");
    std::this_thread::sleep_for(300ms);
  }

  TempDir dir_;
  std::unique_ptr<KivoDriver> app_;
};

// Every kind of view, and the start page, fills the area under the strip;
// the page itself never scrolls. A workbook's sheet tabs and its horizontal
// scroll bar are inside the window.
TEST_F(DocumentLook, EveryViewFitsUnderTheTabStrip) {
  ASSERT_TRUE(app_->WaitFor("return !!document.querySelector('.ant-card .vue-office-excel canvas')"))
      << app_->Diagnostics();
  ExpectFits("start page", ".tabs-view-page > .ant-card");

  OpenFixture("workbook.xlsx");
  ASSERT_TRUE(app_->WaitForConsole("渲染完成")) << app_->ConsoleLines() << app_->Diagnostics();
  ExpectFits("workbook", ".vue-office-excel");
  const json sheet = Js(R"JS(
    const bar = document.querySelector('.x-spreadsheet-bottombar');
    const scroll = document.querySelector('.x-spreadsheet-scrollbar.horizontal');
    return { bar: window.__look.rect(bar), scroll: window.__look.rect(scroll),
             tabs: [...bar.querySelectorAll('.x-spreadsheet-menu > li')].slice(1)
                 .map((li) => window.__look.rect(li)),
             innerHeight, innerWidth };)JS");
  ASSERT_EQ(sheet["tabs"].size(), 3u) << sheet;
  for (const json& tab : sheet["tabs"]) {
    EXPECT_GE(tab["top"].get<double>(), 0) << sheet;
    EXPECT_LE(tab["bottom"].get<double>(), sheet["innerHeight"].get<double>()) << sheet;
    EXPECT_GT(tab["height"].get<double>(), 0) << sheet;
  }
  EXPECT_LE(sheet["scroll"]["bottom"].get<double>(), sheet["innerHeight"].get<double>()) << sheet;

  OpenFixture("sample.docx");
  ASSERT_TRUE(app_->WaitForConsole("渲染完成", 2)) << app_->ConsoleLines();
  ExpectFits("Word", ".vue-office-docx");
  // The Word pages scroll inside the view.
  EXPECT_EQ(Js("const r = document.querySelector('.vue-office-docx');"
               "return r.scrollHeight > r.clientHeight && getComputedStyle(r).overflowY"),
            "auto");

  OpenFixture("pages-20.pdf");
  ASSERT_TRUE(app_->WaitForConsole("渲染完成", 3)) << app_->ConsoleLines();
  ExpectFits("PDF", ".pdf-view");

  const std::string small_json = dir_.File("small.json");
  WriteFile(small_json, R"({"a": [1, 2, 3], "b": {"c": "d"}})");
  Open(small_json);
  ASSERT_TRUE(app_->WaitFor("return !!document.querySelector('textarea.json-text')"));
  ExpectFits("JSON", ".tabs-view-page > .json-view");
  // The save button is inside the window, under the text area.
  const json button = Js(R"JS(
    return { button: window.__look.rect(document.querySelector('button.json-save')),
             text: window.__look.rect(document.querySelector('textarea.json-text')),
             innerHeight };)JS");
  EXPECT_LE(button["button"]["bottom"].get<double>(), button["innerHeight"].get<double>()) << button;
  EXPECT_GE(button["button"]["top"].get<double>(), button["text"]["bottom"].get<double>()) << button;

  const std::string md = dir_.File("note.md");
  WriteFile(md, "# Title\n\ntext\n");
  Open(md);
  ASSERT_TRUE(app_->WaitFor("return !!document.querySelector('.md-view .md-editor')"));
  ExpectFits("Markdown", ".md-view");
}

// A Word paragraph without an alignment of its own starts at the left margin;
// one the document centres stays centred.
TEST_F(DocumentLook, WordKeepsTheDocumentsAlignment) {
  OpenFixture("scripts.docx");
  ASSERT_TRUE(app_->WaitForConsole("渲染完成")) << app_->ConsoleLines() << app_->Diagnostics();
  const json left = Js("return window.__look.textBox('LEFT-MARK')");
  ASSERT_FALSE(left.is_null());
  EXPECT_NEAR(left["textLeft"].get<double>(), left["left"].get<double>(), 1.0) << left;
  EXPECT_LT(left["textRight"].get<double>(), left["right"].get<double>() - 20) << left;

  const json centre = Js("return window.__look.textBox('CENTER-MARK')");
  ASSERT_FALSE(centre.is_null());
  EXPECT_EQ(centre["align"], "center");
  const double text_mid = (centre["textLeft"].get<double>() + centre["textRight"].get<double>()) / 2;
  const double box_mid = (centre["left"].get<double>() + centre["right"].get<double>()) / 2;
  EXPECT_NEAR(text_mid, box_mid, 2.0) << centre;
  EXPECT_GT(centre["textLeft"].get<double>(), centre["left"].get<double>() + 50) << centre;
}

// Thai and Devanagari paragraphs are drawn with their scripts' glyphs: no
// letter is the missing-glyph box that unassigned code points get, and the
// text's rendered width is not that of as many boxes.
TEST_F(DocumentLook, ThaiAndDevanagariShowRealGlyphs) {
  OpenFixture("scripts.docx");
  ASSERT_TRUE(app_->WaitForConsole("渲染完成")) << app_->ConsoleLines() << app_->Diagnostics();
  const json box = Js("return window.__look.glyphs('\\u0378')");
  ASSERT_FALSE(box.is_null());
  ASSERT_GT(box["letters"].get<int>(), 0);
  const double box_advance = box["advances"][0].get<double>();
  const std::string box_image = box["images"][0];

  for (const std::string marker : {"ภาษาไทย", "कमलनयन"}) {
    SCOPED_TRACE(marker);
    const json g = Js("return window.__look.glyphs(arguments[0])", json::array({marker}));
    ASSERT_FALSE(g.is_null());
    const int letters = g["letters"].get<int>();
    ASSERT_GT(letters, 0);
    EXPECT_GT(g["width"].get<double>(), 0);
    EXPECT_GT(std::fabs(g["width"].get<double>() - letters * box_advance), 1.0)
        << g["width"] << " vs boxes of " << box_advance;
    int boxes = 0, blank = 0;
    for (const json& image : g["images"]) {
      if (image.get<std::string>() == box_image) ++boxes;
      if (image.get<std::string>().find('1') == std::string::npos) ++blank;
    }
    EXPECT_EQ(boxes, 0) << "letters drawn as the missing-glyph box";
    EXPECT_EQ(blank, 0) << "letters drawn as nothing";
  }
}

// The Markdown editor is as tall as its view, before and after the window is
// resized; the page full-screen button still enlarges it to the window.
TEST_F(DocumentLook, MarkdownEditorFillsItsViewAndFollowsResizes) {
  const std::string md = dir_.File("note.md");
  WriteFile(md, "# Title\n\ntext\n");
  Open(md);
  ASSERT_TRUE(app_->WaitFor("return !!document.querySelector('.md-view .md-editor .cm-content')"))
      << app_->Diagnostics();
  const std::string heights = R"JS(
    const view = document.querySelector('.md-view'), editor = view.querySelector('.md-editor');
    return { view: view.getBoundingClientRect().height, editor: editor.getBoundingClientRect().height,
             editorTop: editor.getBoundingClientRect().top,
             area: window.__look.fit('.md-view'), innerHeight };)JS";
  std::this_thread::sleep_for(300ms);
  json h = Js(heights);
  const double before = h["editor"].get<double>();
  EXPECT_NEAR(h["editor"].get<double>(), h["view"].get<double>(), 1.0) << h;
  EXPECT_GT(h["editor"].get<double>(), 500.0) << "a normal window leaves more than 500 px " << h;
  ExpectFits("Markdown before resize", ".md-view");

  ResizeWindow(1000, 620);
  h = Js(heights);
  // The window's height includes the native menu bar.
  EXPECT_LE(h["innerHeight"].get<double>(), 620.0) << h;
  EXPECT_NEAR(h["editor"].get<double>(), h["view"].get<double>(), 1.0) << h;
  EXPECT_LT(h["editor"].get<double>(), before - 200) << h;
  ExpectFits("Markdown after resize", ".md-view");

  // Page full screen: the editor covers the whole window, and goes back.
  std::string button = app_->Find(".md-editor-toolbar-item[title='浏览器全屏']");
  ASSERT_FALSE(button.empty());
  app_->Click(button);
  ASSERT_TRUE(app_->WaitFor(
      "const r = document.querySelector('.md-editor').getBoundingClientRect();"
      "return r.top === 0 && Math.abs(r.height - innerHeight) <= 1", 5s))
      << Js(heights);
  app_->Click(app_->Find(".md-editor-toolbar-item[title='浏览器全屏']"));
  ASSERT_TRUE(app_->WaitFor(
      "const v = document.querySelector('.md-view').getBoundingClientRect();"
      "const r = document.querySelector('.md-editor').getBoundingClientRect();"
      "return r.top === v.top && Math.abs(r.height - v.height) <= 1", 5s))
      << Js(heights);

  // Screen full screen: the editor becomes the document's full-screen element
  // and covers the whole web view (without a window manager the window keeps
  // its size); leaving it gives the view's height back.
  app_->Click(app_->Find(".md-editor-toolbar-item[title='屏幕全屏']"));
  ASSERT_TRUE(app_->WaitFor(
      "const r = document.querySelector('.md-editor').getBoundingClientRect();"
      "return !!document.fullscreenElement &&"
      "  r.top === 0 && Math.abs(r.height - innerHeight) <= 1", 10s))
      << Js("return [document.fullscreenElement?.className, innerHeight]") << Js(heights);
  Js("document.exitFullscreen()");
  ASSERT_TRUE(app_->WaitFor(
      "const v = document.querySelector('.md-view').getBoundingClientRect();"
      "const r = document.querySelector('.md-editor').getBoundingClientRect();"
      "return !document.fullscreenElement && Math.abs(r.height - v.height) <= 1", 10s))
      << Js(heights);
}

// A JSON tree of 2 million rows: scrolled to the end, its last rows are in view.
TEST_F(DocumentLook, LargeJsonTreeReachesItsLastRow) {
  // An array of 1,999,998 numbers: its opening row, one row each, the closing row.
  constexpr int kMembers = 1'999'998;
  std::string text = "[";
  text.reserve(2 * kMembers + 16);
  for (int i = 0; i < kMembers - 1; ++i) text += "0,";
  text += "424242]";
  const std::string path = dir_.File("rows.json");
  WriteFile(path, text);
  text.clear();
  Open(path);
  ASSERT_TRUE(app_->WaitFor("return !!document.querySelector('.large-json-tree .vjs-tree-node')",
                            kRenderTimeout))
      << app_->Diagnostics();
  ExpectFits("large JSON", ".tabs-view-page > .json-view");
  // The tree shows its first rows while the member index is still being
  // built; the scroll range reaches the last row once the index is complete.
  ASSERT_TRUE(app_->WaitFor("return performance.getEntriesByName('kivo-json-parsed').length > 0",
                            kRenderTimeout));

  const json scrolled = Js(R"JS(
    const s = document.querySelector('.large-json-tree');
    s.scrollTop = s.scrollHeight;
    return { scrollTop: s.scrollTop, scrollHeight: s.scrollHeight, clientHeight: s.clientHeight };)JS");
  EXPECT_GT(scrolled["scrollTop"].get<double>(), 0) << scrolled;
  // The last member and the closing bracket are drawn inside the tree's box.
  const std::string last_rows_visible = R"JS(
    const s = document.querySelector('.large-json-tree');
    const box = s.getBoundingClientRect();
    const rows = [...s.querySelectorAll('.vjs-tree-node')];
    const visible = (row) => {
      const r = row.getBoundingClientRect();
      return r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
    };
    const last = rows.find((r) => r.textContent.trim() === '424242');
    const close = rows.find((r) => r.textContent.trim() === ']');
    return !!last && !!close && visible(last) && visible(close);)JS";
  EXPECT_TRUE(app_->WaitFor(last_rows_visible, 10s)) << Js(R"JS(
    const s = document.querySelector('.large-json-tree');
    return { box: window.__look.rect(s), scrollTop: s.scrollTop, scrollHeight: s.scrollHeight,
             rows: [...s.querySelectorAll('.vjs-tree-node')].slice(-3)
                 .map((r) => [r.textContent.trim(), window.__look.rect(r)]) };)JS");
}

// Two open files named data.json in different folders get distinct labels;
// the route and the stored tab list keep each file's full path.
TEST_F(DocumentLook, SameNamedFilesGetDistinctTabLabels) {
  std::filesystem::create_directories(dir_.File("a"));
  std::filesystem::create_directories(dir_.File("b"));
  const std::string a = dir_.File("a/data.json");
  const std::string b = dir_.File("b/data.json");
  WriteFile(a, "[1]");
  WriteFile(b, "[2]");
  Open(a);
  ASSERT_TRUE(app_->WaitFor("return document.querySelector('textarea.json-text')?.value === '[1]'"));
  Open(b);
  ASSERT_TRUE(app_->WaitFor("return document.querySelector('textarea.json-text')?.value === '[2]'"));
  const std::string labels =
      "return [...document.querySelectorAll('.tabs-view .ant-tabs-tab')].map(t => t.innerText.trim())";
  EXPECT_TRUE(app_->WaitFor(labels + ".filter(l => l.startsWith('data')).join('|') === "
                                     "'data — a/|data — b/'", 5s))
      << Js(labels);
  EXPECT_EQ(Js("return decodeURIComponent(location.hash).includes(arguments[0])", json::array({b})),
            true);
  // The tab list keeps both full paths, and so does what is stored of it (with
  // tabs not cached, only the current tab is stored).
  const json tabs = Js(R"JS(
    const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s
        .get('tabs-view');
    return store.tabsList.filter((t) => t.name === 'json').map((t) => [t.params.name, t.params.tabName]);)JS");
  EXPECT_EQ(tabs, json::array({json::array({a, "data"}), json::array({b, "data"})}));
  const json stored = Js(R"JS(
    return JSON.parse(localStorage.getItem('__persisted__tabs-view')).tabsList
        .filter((t) => t.name === 'json').map((t) => [t.params.name, t.params.tabName]);)JS");
  EXPECT_EQ(stored, json::array({json::array({b, "data"})}));
}

}  // namespace
// Images with local paths in a Markdown document load from the document's own
// folder (relative, "..", an absolute path with a space, and through raw
// HTML); a remote image keeps its address.
TEST_F(DocumentLook, MarkdownImagesWithLocalPathsLoad) {
  static const char kPng[] = "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\xf8\xcf\x50\x0f\x00\x03\x86\x01\x80\x5a\x34\x7d\x6b\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
  const std::string png(kPng, sizeof kPng - 1);
  std::filesystem::create_directories(dir_.File("docs/img"));
  std::filesystem::create_directories(dir_.File("other pics"));
  WriteFile(dir_.File("docs/img/a.png"), png);
  WriteFile(dir_.File("b.png"), png);
  WriteFile(dir_.File("other pics/c.png"), png);
  WriteFile(dir_.File("docs/img/d.png"), png);
  const std::string md = dir_.File("docs/note.md");
  WriteFile(md, "# Pictures\n\n![a](img/a.png) ![b](../b.png) ![c](<" + dir_.File("other pics/c.png") +
                    ">)\n\n<p align=\"center\"><img src=\"./img/d.png\" alt=\"d\"></p>\n\n"
                    "![remote](https://example.invalid/r.png)\n");
  Open(md);
  const std::string images = R"JS(
    [...document.querySelectorAll('.md-editor-preview img')].map((i) =>
        ({ alt: i.alt, src: i.getAttribute('src'), loaded: i.complete && i.naturalWidth > 0 })))JS";
  EXPECT_TRUE(app_->WaitFor("const r = " + images +
                                "; return ['a', 'b', 'c', 'd'].every("
                                "(alt) => r.some((i) => i.alt === alt && i.loaded));",
                            30s))
      << Js("return " + images) << app_->Diagnostics();
  const json shown = Js("return " + images);
  for (const auto& img : shown) {
    if (img["alt"] == "remote") EXPECT_EQ(img["src"], "https://example.invalid/r.png");
  }
}

}  // namespace kivo::testing
