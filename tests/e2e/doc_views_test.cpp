// The Markdown and JSON views in the real app: reading, editing and saving
// files, the raw-HTML filter, source-pane grammars, the bundled editor
// extensions without a network, tabs that keep unsaved text, and the rule
// that a file whose read failed is never written.
#include <gtest/gtest.h>

#include <algorithm>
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

// Page-side helpers, installed once per app. `__doc.text()` is the text of the
// Markdown editor in view, line by line as CodeMirror shows it (the test
// documents are short enough to be drawn whole); `__doc.offsite()` lists
// every script, stylesheet or other resource the page requested from anywhere
// but its own assets.
constexpr char kHelpers[] = R"JS(
window.__doc = {
  text() {
    const lines = document.querySelectorAll('.md-editor .cm-content .cm-line');
    if (lines.length === 0) return null;
    return [...lines].map((l) => l.textContent).join('\n');
  },
  preview() {
    return document.querySelector('.md-editor-preview');
  },
  // Scrolls the preview to `where` ('end' or 'top'); true once the last
  // heading (h1 or h2) shown in the preview reads `heading` and is wholly on
  // screen (for 'top': the first one). A large preview holds only the
  // blocks near its view, so each call scrolls again.
  scrolledTo(where, heading) {
    const p = this.preview();
    const s = p?.parentElement;
    if (!s) return false;
    s.scrollTop = where === 'end' ? s.scrollHeight : 0;
    const all = [...p.querySelectorAll('h1, h2')];
    const h = where === 'end' ? all.pop() : all[0];
    if (!h || h.textContent !== heading) return false;
    const a = h.getBoundingClientRect();
    const b = s.getBoundingClientRect();
    return a.height > 0 && a.top >= b.top && a.bottom <= b.bottom;
  },
  // The CodeMirror view of the Markdown source.
  sourceView() {
    const content = document.querySelector('.md-view .cm-content');
    return content?.cmTile?.root?.view ?? content?.cmTile?.view ?? content?.cmView?.view ?? null;
  },
  // The number (1-based) of the source line at the top of its pane.
  sourceTopLine() {
    const view = this.sourceView();
    const h = view.scrollDOM.getBoundingClientRect().top - view.documentTop;
    return view.state.doc.lineAt(view.lineBlockAtHeight(Math.max(0, h)).from).number;
  },
  // Scrolls the source pane to put line `n` (1-based) at its top, as a
  // jump there in the editor does.
  scrollSourceTo(n) {
    const view = this.sourceView();
    view.dispatch({ effects: view.constructor.scrollIntoView(view.state.doc.line(n).from, { y: 'start', yMargin: 0 }) });
  },
  // The scroll positions of the source and the preview.
  scrollTops() {
    return [this.sourceView().scrollDOM.scrollTop, this.preview().parentElement.scrollTop];
  },
  // The heading with text `text` shown within `tolerance` px of the preview's top.
  headingAtTop(text, tolerance) {
    const h = [...this.preview().querySelectorAll('h1, h2')].find((e) => e.textContent === text);
    if (!h) return false;
    return Math.abs(h.getBoundingClientRect().top - this.preview().parentElement.getBoundingClientRect().top) <= tolerance;
  },
  offsite() {
    const urls = performance.getEntriesByType('resource').map((e) => e.name);
    for (const el of document.querySelectorAll('script[src], link[href], img[src], iframe[src]')) {
      urls.push(el.src || el.href);
    }
    return urls.filter((u) => !u.startsWith('kivo://app/') && !u.startsWith('data:') && !u.startsWith('blob:'));
  },
};
)JS";

// Starts the app and installs the page-side helpers.
bool StartOffline(KivoDriver& app) {
  if (!app.Start()) return false;
  app.Execute(kHelpers);
  return true;
}

// The network out of reach: every request that is not for loopback goes to a
// proxy on a closed loopback port and fails.
KivoDriverOptions OfflineOptions() {
  KivoDriverOptions o;
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"}) {
    o.env[name] = "http://127.0.0.1:9";
  }
  // The driver reaches the app's inspector on loopback.
  o.env["no_proxy"] = "127.0.0.1,localhost";
  return o;
}

// Opens `path` the way the host hands a file to the page (a dropped file or a
// file given to a second start).
void Open(KivoDriver& app, const std::string& path) {
  app.Execute("window.__kivoHost.dispatch('PluginOpenFile', ['md', arguments[0]])",
              json::array({path}));
}

::testing::AssertionResult WaitForEditorText(KivoDriver& app, const std::string& text) {
  if (app.WaitFor("return window.__doc.text() === " + json(text).dump())) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "editor text: "
         << app.Execute(
                "return [location.hash, window.__doc.text(), "
                "document.querySelector('.tabs-view-content')?.innerText.slice(0, 300)]");
}

bool WaitForFile(const std::string& path, const std::string& content,
                 std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path) && ReadFile(path) == content) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Puts the caret at the end of the Markdown source (a real click, then the
// End-of-document key).
void FocusSourceEnd(KivoDriver& app) {
  app.Click(app.Find(".md-editor .cm-content"));
  app.Key("ctrl+End");
}

void ClickToolbar(KivoDriver& app, const std::string& title) {
  std::string button = app.Find(".md-editor-toolbar-item[title='" + title + "']");
  ASSERT_FALSE(button.empty()) << title;
  app.Click(button);
}

std::string TreeText(KivoDriver& app) {
  return app
      .Execute("return document.querySelector('.vjs-tree')?.innerText.replace(/\\s+/g, '') ?? null")
      .get<std::string>();
}

std::string JsonText(KivoDriver& app) {
  return app.Execute("return document.querySelector('textarea.json-text')?.value ?? null")
      .get<std::string>();
}

// Ctrl+S in the source pane and the toolbar's "保存" each write the editor's
// text; Ctrl+Shift+S applies strikethrough and writes nothing.
TEST(DocViews, MarkdownSavesOnCtrlSAndToolbarButtonButNotOnCtrlShiftS) {
  TempDir dir;
  const std::string path = dir.File("笔记 one.md");
  WriteFile(path, "# 标题\n\nbody\n");
  KivoDriver app(OfflineOptions());
  ASSERT_TRUE(StartOffline(app)) << app.Diagnostics();
  Open(app, path);
  ASSERT_TRUE(WaitForEditorText(app, "# 标题\n\nbody\n")) << app.Diagnostics();
  ASSERT_TRUE(
      app.WaitFor("return window.__doc.preview()?.querySelector('h1')?.textContent === '标题'"));

  FocusSourceEnd(app);
  app.Type("more");
  ASSERT_TRUE(WaitForEditorText(app, "# 标题\n\nbody\nmore"));
  app.Key("ctrl+s");
  EXPECT_TRUE(WaitForFile(path, "# 标题\n\nbody\nmore")) << ReadFile(path);

  // Changed on disk meanwhile: the clean tab takes the new text, and any
  // write would show.
  WriteFile(path, "outside");
  ASSERT_TRUE(WaitForEditorText(app, "outside"));
  app.Key("ctrl+a");
  app.Key("ctrl+shift+s");
  ASSERT_TRUE(app.WaitFor("return window.__doc.text().includes('~~')"))
      << app.Execute("return window.__doc.text()");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ReadFile(path), "outside");

  const std::string struck = app.Execute("return window.__doc.text()").get<std::string>();
  ClickToolbar(app, "保存");
  EXPECT_TRUE(WaitForFile(path, struck)) << ReadFile(path);

  // Saving again without an edit writes again, the same bytes.
  auto written = std::filesystem::last_write_time(path);
  std::this_thread::sleep_for(20ms);
  ClickToolbar(app, "保存");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::filesystem::last_write_time(path) == written &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(std::filesystem::last_write_time(path), written);
  EXPECT_EQ(ReadFile(path), struck);
}

// A document's script element, event handlers and script URLs do nothing;
// the rest of its HTML is shown.
TEST(DocViews, MarkdownRawHtmlShowsWithoutRunningAnything) {
  TempDir dir;
  const std::string path = dir.File("hostile.md");
  WriteFile(path,
            "# Page\n\n"
            "<div class=\"box\"><b>kept bold</b> <i>kept italic</i>"
            "<img src=\"missing.png\" alt=\"pic\" onerror=\"window.__hit = 'onerror'\"></div>\n\n"
            "<script>window.__hit = 'script'</script>\n\n"
            "Inline <img src=nope onerror=window.__hit=1> and <a "
            "href=\"javascript:window.__hit='link'\">link</a>\n\n"
            "<svg><image href=\"x\" onerror=\"window.__hit='svg'\"/></svg>\n\n"
            "<iframe src=\"javascript:parent.__hit='frame'\"></iframe>\n\n"
            "<details open><summary>more</summary>details body</details>\n");
  KivoDriver app(OfflineOptions());
  ASSERT_TRUE(StartOffline(app)) << app.Diagnostics();
  Open(app, path);
  ASSERT_TRUE(app.WaitFor("return window.__doc.preview()?.innerText.includes('kept bold')"))
      << app.Diagnostics();
  std::this_thread::sleep_for(1500ms);  // time for image errors to fire

  EXPECT_TRUE(app.Execute("return window.__hit === undefined"))
      << app.Execute("return String(window.__hit)");
  json preview = app.Execute(R"JS(
    const p = window.__doc.preview();
    const handlers = [];
    for (const el of p.querySelectorAll('*')) {
      for (const a of el.attributes) {
        if (a.name.startsWith('on') || /^\s*javascript:/i.test(a.value)) handlers.push(el.tagName + ' ' + a.name);
      }
    }
    return {
      handlers,
      scripts: p.querySelectorAll('script, iframe, svg image').length,
      bold: p.querySelector('.box b, b')?.textContent ?? null,
      italic: p.querySelector('i')?.textContent ?? null,
      image: p.querySelector('img[alt=pic]') !== null,
      details: p.querySelector('details[open] summary')?.textContent ?? null,
      text: p.innerText,
    };)JS");
  EXPECT_EQ(preview["handlers"], json::array()) << preview;
  EXPECT_EQ(preview["scripts"], 0) << preview;
  EXPECT_EQ(preview["bold"], "kept bold");
  EXPECT_EQ(preview["italic"], "kept italic");
  EXPECT_EQ(preview["image"], true);
  EXPECT_EQ(preview["details"], "more");
  // The script element is shown as text.
  EXPECT_NE(preview["text"].get<std::string>().find("<script>window.__hit = 'script'</script>"),
            std::string::npos)
      << preview["text"];
}

// A fenced block is highlighted in the source pane by the grammar its info
// string names, case-insensitively; an unknown name gets none.
TEST(DocViews, MarkdownSourcePaneHighlightsFencedSqlInAnyCase) {
  TempDir dir;
  const std::string path = dir.File("query.md");
  WriteFile(path,
            "```sql\nSELECT lower_a FROM t1;\n```\n\n"
            "```SQL\nSELECT upper_b FROM t2;\n```\n\n"
            "```nosuchlanguage\nSELECT none_c FROM t3;\n```\n");
  KivoDriver app(OfflineOptions());
  ASSERT_TRUE(StartOffline(app)) << app.Diagnostics();
  Open(app, path);
  ASSERT_TRUE(WaitForEditorText(app, ReadFile(path))) << app.Diagnostics();
  // The keyword SELECT is a token of its own once the SQL grammar has loaded
  // (a separate asset, fetched for the first block that needs it).
  const std::string keyword_in_line =
      "const line = [...document.querySelectorAll('.cm-line')].find(l => "
      "l.textContent.includes(arguments[0]));"
      "return !!line && [...line.querySelectorAll('span')].some(s => s.textContent === 'SELECT' && "
      "s.className);";
  auto highlighted = [&](const std::string& marker) {
    return app.Execute(keyword_in_line, json::array({marker})).get<bool>();
  };
  auto wait_highlighted = [&](const std::string& marker) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (highlighted(marker)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  EXPECT_TRUE(wait_highlighted("lower_a"));
  EXPECT_TRUE(wait_highlighted("upper_b"));
  EXPECT_FALSE(highlighted("none_c"));
}

// Formulas, diagrams, charts, preview code highlighting and the format button
// all come from the page's own assets: nothing is requested from elsewhere.
TEST(DocViews, MarkdownExtensionsWorkWithoutNetwork) {
  TempDir dir;
  const std::string path = dir.File("rich.md");
  WriteFile(
      path,
      "# Rich\n\n"
      "$$\n\\sum_{i=1}^{n} i^2\n$$\n\n"
      "```mermaid\ngraph TD;\n  Start-->Stop;\n```\n\n"
      "```echarts\n{ xAxis: { type: 'category', data: ['a', 'b'] }, yAxis: { type: 'value' },\n"
      "  series: [{ type: 'bar', data: [3, 5] }] }\n```\n\n"
      "```javascript\nconst answer = 42\n```\n\n"
      "*   loose   item\n");
  KivoDriver app(OfflineOptions());
  ASSERT_TRUE(StartOffline(app)) << app.Diagnostics();
  Open(app, path);
  ASSERT_TRUE(WaitForEditorText(app, ReadFile(path))) << app.Diagnostics();

  EXPECT_TRUE(app.WaitFor("return !!window.__doc.preview()?.querySelector('.katex .katex-html')"));
  EXPECT_TRUE(
      app.WaitFor("return !!window.__doc.preview()?.querySelector('.md-editor-mermaid svg')", 30s));
  EXPECT_TRUE(app.WaitFor(
      "return !!window.__doc.preview()?.querySelector('.md-editor-echarts canvas')", 30s));
  EXPECT_TRUE(app.WaitFor("return !!window.__doc.preview()?.querySelector('code .hljs-keyword')"));
  // KaTeX's fonts are bundled too: the formula is drawn with them.
  EXPECT_TRUE(app.WaitFor(
      "return [...document.fonts].some(f => f.family.includes('KaTeX') && f.status === 'loaded')"));

  ClickToolbar(app, "美化");
  EXPECT_TRUE(app.WaitFor("return window.__doc.text().includes('- loose item')", 30s))
      << app.Execute("return window.__doc.text()");

  EXPECT_EQ(app.Execute("return window.__doc.offsite()"), json::array());
}

// A large Markdown file: the preview first shows the document's beginning,
// then all of it (a reference defined at the end resolves, a diagram near the
// end is drawn, the last heading is shown); an edit at the top updates the
// preview and leaves the rest in place.
TEST(DocViews, LargeMarkdownPreviewFillsInAndFollowsEdits) {
  TempDir dir;
  const std::string path = dir.File("big.md");
  std::string text = "# Top\n\nSee [the notes][ref].\n\n";
  for (int i = 0; text.size() < 300 * 1024; ++i) {
    text += "## Section " + std::to_string(i) + "\n\nSome text for section " + std::to_string(i) +
            " with *emphasis* and `code`, long enough to fill a line or two of the preview.\n\n";
    if (i % 10 == 0) text += "```js\nconst n = " + std::to_string(i) + "\n```\n\n";
  }
  text +=
      "```mermaid\ngraph TD;\n  Near-->End;\n```\n\n## Last section\n\n[ref]: "
      "https://example.org/notes\n";
  WriteFile(path, text);
  KivoDriver app(OfflineOptions());
  ASSERT_TRUE(StartOffline(app)) << app.Diagnostics();
  Open(app, path);
  ASSERT_TRUE(
      app.WaitFor("return window.__doc.preview()?.querySelector('h1')?.textContent === 'Top'", 30s))
      << app.Diagnostics();
  // Scroll sync is on for a document this large too (its footer switch
  // checked).
  EXPECT_EQ(app.Execute("return document.querySelector('.md-editor-footer .md-editor-checkbox')"
                        "?.classList.contains('md-editor-checkbox-checked')"),
            json(true));
  EXPECT_TRUE(app.WaitFor("return window.__doc.scrolledTo('end', 'Last section')", 120s));
  // The reference is defined at the very end and used at the top.
  EXPECT_TRUE(app.WaitFor("return window.__doc.scrolledTo('top', 'Top') && "
                          "!!window.__doc.preview().querySelector('a[href=\"https://example.org/notes\"]')",
                          90s));
  // Diagrams are drawn when they come into view.
  ASSERT_TRUE(app.WaitFor("return window.__doc.scrolledTo('end', 'Last section')"));
  app.Execute("window.__doc.preview().querySelector('.md-editor-mermaid').scrollIntoView()");
  EXPECT_TRUE(app.WaitFor(
      "const d = window.__doc.preview().querySelector('.md-editor-mermaid');"
      "window.__diagram = d; return !!d?.querySelector('svg')",
      30s));

  // Every chunk of the document has its element in the preview. (The waits
  // below that scroll the preview share it with the scroll sync, which moves
  // it after the source.)
  const json before = app.Execute("return window.__doc.preview().querySelectorAll('.kivo-chunk').length");
  app.Click(app.Find(".md-editor .cm-content"));
  app.Key("ctrl+Home");
  app.Key("End");
  app.Type(" edited");
  EXPECT_TRUE(app.WaitFor(
      "window.__doc.scrolledTo('top', 'Top edited');"
      "return window.__doc.preview().querySelector('h1')?.textContent === 'Top edited'",
      90s));
  EXPECT_EQ(app.Execute("return window.__doc.preview().querySelectorAll('.kivo-chunk').length"), before);
  // The diagram far from the edit is the same element when shown again.
  EXPECT_TRUE(app.WaitFor(
      "window.__doc.scrolledTo('end', 'Last section');"
      "const d = window.__doc.preview().querySelector('.md-editor-mermaid');"
      "return d === window.__diagram && !!d.querySelector('svg')",
      90s));
}

// The preview of a document under the size rendered off the page's thread is
// exactly what it was before that existed: the sample's preview HTML, with
// its drawn diagram and chart reduced to their element and class (their
// drawings carry generated ids), equals the recorded one. Local images now
// load through the file endpoint, whose URL carries a key made at each start:
// a source that names the right file is written back as the relative path the
// recording has.
TEST(DocViews, SmallMarkdownPreviewHtmlIsUnchanged) {
  const std::string sample = std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/markdown/preview-sample.md";
  const std::string expected =
      ReadFile(std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/markdown/preview-sample.html");
  ASSERT_FALSE(expected.empty());
  KivoDriver app(OfflineOptions());
  ASSERT_TRUE(StartOffline(app)) << app.Diagnostics();
  Open(app, sample);
  ASSERT_TRUE(app.WaitFor(
      "const p = window.__doc.preview(); return !!p && p.textContent.includes('Last line.') && "
      "!!p.querySelector('.md-editor-mermaid svg') && !!p.querySelector('.md-editor-echarts canvas')",
      60s))
      << app.Diagnostics();
  // A small document keeps the editor's scroll sync on.
  EXPECT_EQ(app.Execute("return document.querySelector('.md-editor-footer .md-editor-checkbox')"
                        "?.classList.contains('md-editor-checkbox-checked')"),
            json(true));
  std::this_thread::sleep_for(1s);
  const json html = app.Execute(
      "const p = window.__doc.preview().cloneNode(true);"
      "for (const d of p.querySelectorAll('.md-editor-mermaid, .md-editor-echarts')) {"
      "  const x = document.createElement(d.tagName); x.className = d.className; d.replaceWith(x);"
      "}"
      "const folder = arguments[0];"
      "for (const img of p.querySelectorAll('img[crossorigin]')) {"
      "  const src = img.getAttribute('src'), at = src.indexOf('/file/');"
      "  const file = at < 0 ? '' : decodeURIComponent(src.slice(at + 6));"
      "  if (file.startsWith(folder + '/')) {"
      "    img.setAttribute('src', file.slice(folder.length + 1)); img.removeAttribute('crossorigin');"
      "  }"
      "}"
      "return p.innerHTML;",
      json::array({std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/markdown"}));
  EXPECT_EQ(html.get<std::string>(), expected);
}

// A 1 MB document (rendered off the page's thread): an edit at its end shows
// in the preview, and a diagram near the top, drawn before the edit, is the
// very same element afterwards (it was neither replaced nor drawn again; its
// chunk kept it while far from the view).
TEST(DocViews, MegabyteMarkdownEditFarDownKeepsTheDiagramAbove) {
  TempDir dir;
  const std::string path = dir.File("mega.md");
  std::string text = "# Mega\n\nIntro.\n\n```mermaid\ngraph TD;\n  Top-->Diagram;\n```\n\n";
  // Long paragraphs: a megabyte of text in few elements, so that the whole
  // document is laid out in reasonable time on a loaded machine.
  std::string sentence = "Text with *emphasis*, `code` and a [link](https://example.org/). ";
  std::string paragraph;
  while (paragraph.size() < 2000) paragraph += sentence;
  for (int i = 0; text.size() < 1024 * 1024; ++i) {
    text += "## Part " + std::to_string(i) + "\n\n" + paragraph + "\n\n";
    if (i % 20 == 0) text += "- one\n- two\n\n```js\nconst n = " + std::to_string(i) + "\n```\n\n";
  }
  text += "## Final part\n\nThe very end";
  WriteFile(path, text);
  KivoDriver app(OfflineOptions());
  ASSERT_TRUE(StartOffline(app)) << app.Diagnostics();
  Open(app, path);
  ASSERT_TRUE(
      app.WaitFor("return window.__doc.preview()?.querySelector('h1')?.textContent === 'Mega'", 60s))
      << app.Diagnostics();
  ASSERT_TRUE(app.WaitFor("return window.__doc.scrolledTo('end', 'Final part')", 200s));
  // The diagram is at the top: back there, it is drawn as it comes into view.
  ASSERT_TRUE(app.WaitFor(
      "if (!window.__doc.scrolledTo('top', 'Mega')) return false;"
      "const d = window.__doc.preview().querySelector('.md-editor-mermaid');"
      "if (!d?.querySelector('svg')) return false; window.__diagram = d; return true;",
      60s));

  app.Click(app.Find(".md-editor .cm-content"));
  app.Key("ctrl+End");
  app.Type(" edited far down");
  EXPECT_TRUE(app.WaitFor(
      "window.__doc.scrolledTo('end', 'Final part');"
      "return [...window.__doc.preview().querySelectorAll('p')].pop()?.textContent === "
      "'The very end edited far down'",
      90s));
  // Back at the top, the diagram is the very element drawn before the edit.
  EXPECT_TRUE(app.WaitFor(
      "window.__doc.scrolledTo('top', 'Mega');"
      "const d = window.__doc.preview().querySelector('.md-editor-mermaid');"
      "return d === window.__diagram && d.isConnected && !!d.querySelector('svg')",
      90s));
}

// Both panes' scroll positions sampled every 100 ms for about 2 s.
std::vector<json> SampleScrollTops(KivoDriver& app) {
  std::vector<json> samples;
  for (int i = 0; i < 20; ++i) {
    samples.push_back(app.Execute("return window.__doc.scrollTops()"));
    std::this_thread::sleep_for(100ms);
  }
  return samples;
}

// Scroll sync on a 1 MB document (its preview in chunks that hold their
// blocks only near the view): the source scrolled to a heading far down
// brings the preview to that heading, the preview scrolled to another
// heading brings the source to its line, and after each both panes stay
// still. The footer switch turns the sync off and on again.
TEST(DocViews, MegabyteMarkdownScrollSyncFollowsBothWaysAndSettles) {
  TempDir dir;
  const std::string path = dir.File("sync.md");
  std::string text = "# Sync\n\nIntro.\n\n";
  std::string sentence = "Text with *emphasis*, `code` and a [link](https://example.org/). ";
  std::string paragraph;
  while (paragraph.size() < 2000) paragraph += sentence;
  std::vector<int> lines;  // 1-based line of "## Part i"
  for (int i = 0; text.size() < 1024 * 1024; ++i) {
    lines.push_back(static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1);
    text += "## Part " + std::to_string(i) + "\n\n" + paragraph + "\n\n";
    if (i % 20 == 0) text += "- one\n- two\n\n```js\n" + std::string(30, 'x') + "\nconst n = " + std::to_string(i) + "\n```\n\n";
  }
  text += "## Final part\n\nThe very end\n";
  WriteFile(path, text);
  const int parts = static_cast<int>(lines.size());
  KivoDriver app(OfflineOptions());
  ASSERT_TRUE(StartOffline(app)) << app.Diagnostics();
  Open(app, path);
  ASSERT_TRUE(app.WaitFor("return window.__doc.preview()?.querySelector('h1')?.textContent === 'Sync'", 60s))
      << app.Diagnostics();
  ASSERT_TRUE(app.WaitFor("return window.__doc.scrolledTo('end', 'Final part')", 200s));
  ASSERT_TRUE(app.WaitFor("return window.__doc.scrolledTo('top', 'Sync') && window.__doc.sourceTopLine() === 1", 60s));
  const std::string checkbox = ".md-editor-footer .md-editor-checkbox";
  EXPECT_EQ(app.Execute("return document.querySelector('" + checkbox + "').classList.contains('md-editor-checkbox-checked')"),
            json(true));
  std::this_thread::sleep_for(500ms);

  // Source → preview: a heading far down, in a chunk never shown.
  const int far = parts * 3 / 4;
  const std::string farHeading = "Part " + std::to_string(far);
  app.Execute("window.__doc.scrollSourceTo(arguments[0])", json::array({lines[far]}));
  const std::string farShown = "return window.__doc.sourceTopLine() === " + std::to_string(lines[far]) +
                               " && window.__doc.headingAtTop(" + json(farHeading).dump() + ", 30)";
  EXPECT_TRUE(app.WaitFor(farShown, 30s))
      << app.Execute("return [window.__doc.sourceTopLine(), window.__doc.scrollTops()]");
  std::this_thread::sleep_for(300ms);
  std::vector<json> still = SampleScrollTops(app);
  EXPECT_EQ(std::count(still.begin(), still.end(), still.front()), static_cast<long>(still.size()))
      << json(still).dump();
  EXPECT_TRUE(app.Execute("return window.__doc.headingAtTop(arguments[0], 30)", json::array({farHeading})).get<bool>());

  // Preview → source: another heading brought to the preview's top (its
  // chunk attached first, as the catalog does).
  const int near = parts / 4;
  app.Execute(
      "const c = window.__doc.preview().kivoChunks;"
      "const chunk = c.reveal(c.indexOfLine(arguments[0] - 1));"
      "c.scrollToTop([...chunk.querySelectorAll('h2')].find((h) => h.textContent === arguments[1]));",
      json::array({lines[near], "Part " + std::to_string(near)}));
  EXPECT_TRUE(app.WaitFor("return Math.abs(window.__doc.sourceTopLine() - " + std::to_string(lines[near]) + ") <= 1", 30s))
      << app.Execute("return [window.__doc.sourceTopLine(), window.__doc.scrollTops()]");
  std::this_thread::sleep_for(300ms);
  still = SampleScrollTops(app);
  EXPECT_EQ(std::count(still.begin(), still.end(), still.front()), static_cast<long>(still.size()))
      << json(still).dump();
  EXPECT_TRUE(app.Execute("return window.__doc.headingAtTop(arguments[0], 30)",
                          json::array({"Part " + std::to_string(near)}))
                  .get<bool>());

  // The switch off: the source moves alone. On again: the preview follows.
  app.Click(app.Find(checkbox));
  ASSERT_TRUE(app.WaitFor("return !document.querySelector('" + checkbox + "').classList.contains('md-editor-checkbox-checked')"));
  const json previewTop = app.Execute("return window.__doc.scrollTops()[1]");
  app.Execute("window.__doc.scrollSourceTo(arguments[0])", json::array({lines[far]}));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(app.Execute("return window.__doc.scrollTops()[1]"), previewTop);
  EXPECT_EQ(app.Execute("return Math.abs(window.__doc.sourceTopLine() - arguments[0]) <= 1", json::array({lines[far]})),
            json(true));
  app.Click(app.Find(checkbox));
  EXPECT_TRUE(app.WaitFor(farShown, 30s));
}

// A 1 MB document's preview holds the blocks near its view only: every
// chunk has its element, far fewer hold their blocks; scrolled to the end it
// shows the last heading. Find in the preview-only mode counts a word of
// every section, shown or not, and shows the last match on screen.
TEST(DocViews, MegabyteMarkdownPreviewHoldsOnlyWhatIsNearTheView) {
  TempDir dir;
  const std::string path = dir.File("near.md");
  std::string text = "# Near\n\n";
  // Long paragraphs: a megabyte of text in few chunks, so that the worker
  // renders it in reasonable time on a loaded machine.
  std::string filler;
  while (filler.size() < 2000) filler += "Text with *emphasis*, `code` and a [link](https://example.org/). ";
  int sections = 0;
  for (; text.size() < 1024 * 1024; ++sections) {
    text += "## Section " + std::to_string(sections) + "\n\nA paragraph with a needle. " + filler + "\n\n";
  }
  text += "## The end\n\nThe last needle.\n";
  WriteFile(path, text);
  KivoDriver app(OfflineOptions());
  ASSERT_TRUE(StartOffline(app)) << app.Diagnostics();
  Open(app, path);
  ASSERT_TRUE(app.WaitFor("return window.__doc.scrolledTo('end', 'The end')", 200s)) << app.Diagnostics();
  const json counts = app.Execute(
      "const p = window.__doc.preview();"
      "return [p.querySelectorAll(':scope > .kivo-chunk-group > .kivo-chunk').length, p.querySelectorAll('h2').length,"
      "        p.querySelectorAll('.kivo-chunk').length, p.children.length,"
      "        p.querySelectorAll(':scope > .kivo-chunk-group').length]");
  // Each section is two chunks (heading, paragraph); the preview holds them
  // in groups and nothing else.
  EXPECT_GT(counts[0].get<int>(), 2 * sections) << counts;
  EXPECT_EQ(counts[0], counts[2]) << counts;
  EXPECT_EQ(counts[3], counts[4]) << counts;
  EXPECT_LT(counts[3].get<int>(), counts[0].get<int>() / 50) << counts;
  EXPECT_LT(counts[1].get<int>(), sections / 10) << counts;

  ASSERT_TRUE(app.WaitFor("return window.__doc.scrolledTo('top', 'Near')"));
  ClickToolbar(app, "仅预览");
  // Preview-only: the source pane has no width.
  ASSERT_TRUE(app.WaitFor("return document.querySelector('.md-editor .cm-editor')?.getBoundingClientRect().width === 0"));
  app.Key("ctrl+f");
  ASSERT_TRUE(app.WaitFor("return document.activeElement === document.querySelector('.kivo-find-input')"));
  app.SendKeys(app.Find(".kivo-find-input"), "needle");
  const std::string total = std::to_string(sections + 1);
  ASSERT_TRUE(app.WaitFor(
      "return document.querySelector('.kivo-find-count')?.textContent === '1/" + total + "'", 60s))
      << app.Execute("return document.querySelector('.kivo-find-count')?.textContent ?? null");
  app.Key("shift+Return");
  EXPECT_TRUE(app.WaitFor(
      "return document.querySelector('.kivo-find-count')?.textContent === '" + total + "/" + total + "'"));
  // The current match is the last one, on screen.
  EXPECT_TRUE(app.WaitFor(
      "const h = CSS.highlights.get('kivo-find-current'); if (!h || h.size !== 1) return false;"
      "const r = [...h][0]; const s = window.__doc.preview().parentElement.getBoundingClientRect();"
      "const b = r.getBoundingClientRect();"
      "return r.toString() === 'needle' && r.startContainer.parentElement.closest('p')?.textContent === "
      "'The last needle.' && b.height > 0 && b.top >= s.top && b.bottom <= s.bottom"))
      << app.Execute(
             "const h = CSS.highlights.get('kivo-find-current'); const r = h && [...h][0];"
             "const sc = window.__doc.preview().parentElement; const s = sc.getBoundingClientRect();"
             "const b = r?.getBoundingClientRect();"
             "return {count: document.querySelector('.kivo-find-count')?.textContent ?? null, size: h?.size ?? 0,"
             "  text: r?.toString() ?? null, block: r?.startContainer.parentElement.closest('p')?.textContent ?? null,"
             "  top: b?.top ?? null, bottom: b?.bottom ?? null, viewTop: s.top, viewBottom: s.bottom,"
             "  scrollTop: sc.scrollTop, scrollHeight: sc.scrollHeight}");
}

// The catalog of a large document: a heading far from the preview's view is
// in a chunk that holds no blocks; clicking its entry still brings it to the
// top of the preview, where it stays.
TEST(DocViews, LargeMarkdownCatalogScrollsToAHeadingFarFromView) {
  TempDir dir;
  const std::string path = dir.File("catalog.md");
  std::string text = "# Catalog\n\n";
  int sections = 0;
  for (; text.size() < 300 * 1024; ++sections) {
    text += "## Part " + std::to_string(sections) +
            "\n\nA paragraph of text under its heading that goes on for a while to fill a line.\n\n";
  }
  WriteFile(path, text);
  KivoDriver app(OfflineOptions());
  ASSERT_TRUE(StartOffline(app)) << app.Diagnostics();
  Open(app, path);
  const std::string last = "Part " + std::to_string(sections - 1);
  ASSERT_TRUE(app.WaitFor("return window.__doc.scrolledTo('end', '" + last + "')", 200s)) << app.Diagnostics();
  ASSERT_TRUE(app.WaitFor("return window.__doc.scrolledTo('top', 'Catalog')", 90s));
  // Preview-only: the catalog scrolls the preview alone (with the source
  // shown, the scroll sync would move the source after it too).
  ClickToolbar(app, "仅预览");
  ASSERT_TRUE(app.WaitFor("return document.querySelector('.md-editor .cm-editor')?.getBoundingClientRect().width === 0"));
  ClickToolbar(app, "目录");
  const std::string target = "Part " + std::to_string(sections * 3 / 4);
  const std::string entry = ".md-editor-catalog-link > span[title='" + target + "']";
  ASSERT_TRUE(app.WaitFor("return !!document.querySelector(\"" + entry + "\")"));
  // Far from view: not in the page.
  EXPECT_EQ(app.Execute("return document.getElementById(" + json(target).dump() + ") === null"), json(true));
  // The catalog scrolls its own list to the active entry when it opens: the
  // click waits until the entry stands still.
  ASSERT_TRUE(app.WaitFor("const t = document.querySelector(\"" + entry + "\").getBoundingClientRect().top;"
                          "const still = window.__entryTop === t; window.__entryTop = t; return still"));
  std::this_thread::sleep_for(300ms);
  app.Click(app.Find(entry));
  const std::string heading = "document.getElementById(" + json(target).dump() + ")";
  const std::string onTop =
      "const h = " + heading + "; if (!h) return false;"
      "const a = h.getBoundingClientRect(); const b = window.__doc.preview().parentElement.getBoundingClientRect();"
      "return a.height > 0 && a.top >= b.top && a.top < b.top + 40";
  EXPECT_TRUE(app.WaitFor(onTop, 10s))
      << app.Execute("return [" + heading + "?.getBoundingClientRect().top ?? null,"
                     "window.__doc.preview().parentElement.getBoundingClientRect().top]");
  // It stays there (nothing scrolls the preview back).
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(app.Execute(onTop), json(true));
}

namespace {

// A Markdown text of `body` (CRLF line ends) between a first line "# Start"
// and a last paragraph "last" under "## End".
std::string StartToEnd(const std::string& body) {
  return "# Start\r\n\r\n" + body + "## End\r\n\r\nlast";
}

// Starts `app` offline and opens the Markdown file at `path`, whose first
// line is "# Start"; true once the preview shows that heading within `wait`.
bool OpenShowingStart(KivoDriver& app, const std::string& path, std::chrono::seconds wait) {
  if (!StartOffline(app)) return false;
  Open(app, path);
  return app.WaitFor("return window.__doc.preview()?.querySelector('h1')?.textContent === 'Start'",
                     wait);
}

// Types " far" at the end of the open Markdown file at `path`, whose text is
// `text` (a StartToEnd text), and " near" at the end of its first line, saves
// at once and expects the file to hold exactly the text with both edits and
// the preview to show both. The preview holds only what is near its view: each
// end is looked at with the preview scrolled there. `wait` bounds each wait.
void TypeAtBothEndsAndSave(KivoDriver& app, const std::string& path, const std::string& text,
                           std::chrono::seconds wait) {
  FocusSourceEnd(app);
  app.Type(" far");
  app.Key("ctrl+Home");
  app.Key("End");
  app.Type(" near");
  app.Key("ctrl+s");
  const size_t first_line_end = text.find("\r\n");
  const std::string saved =
      text.substr(0, first_line_end) + " near" + text.substr(first_line_end) + " far";
  EXPECT_TRUE(WaitForFile(path, saved, wait)) << ReadFile(path).substr(0, 40);
  EXPECT_TRUE(app.WaitFor(
      "if (!window.__doc.scrolledTo('end', 'End')) return false;"
      "return [...window.__doc.preview().querySelectorAll('p')].pop()?.textContent === 'last far'",
      wait));
  EXPECT_TRUE(app.WaitFor("return window.__doc.scrolledTo('top', 'Start near')", 60s));
}

}  // namespace

// A large document, whose edits travel to the preview's worker one by one
// while the editor library takes the whole text only when typing pauses:
// Ctrl+S right after typing at both ends writes exactly the editor's text
// (with the file's own CRLF line ends), and the preview shows both edits.
TEST(DocViews, LargeMarkdownSavedRightAfterTypingWritesTheEditorsText) {
  TempDir dir;
  const std::string path = dir.File("large.md");
  std::string body;
  for (int i = 0; body.size() < 200 * 1024; ++i) {
    body += "## 第 " + std::to_string(i) + " 节\r\n\r\nText 😀 with a [link](https://example.org/" +
            "a/long/path/for/the/source/pane/" + std::to_string(i) + ").\r\n\r\n";
  }
  const std::string text = StartToEnd(body);
  WriteFile(path, text);
  KivoDriver app(OfflineOptions());
  ASSERT_TRUE(OpenShowingStart(app, path, 60s)) << app.Diagnostics();

  TypeAtBothEndsAndSave(app, path, text, 60s);
}

// A Markdown file of several megabytes reaches the page as bytes, its
// beginning is rendered before the rest is decoded, and its whole text is the
// worker's and the editor's after that: the preview ends with the file's end
// (a formula block with an empty line in it rendered as a formula), and a
// save writes exactly the file's text with the edits, its CRLF line ends kept.
TEST(DocViews, MultiMegabyteMarkdownShowsItsBeginningFirstAndSavesItsText) {
  TempDir dir;
  const std::string path = dir.File("big notes.md");
  std::string words;
  for (int w = 0; w < 60; ++w) words += "word" + std::to_string(w) + " ";
  std::string body;
  for (int i = 0; body.size() < (4u << 20) + (256u << 10); ++i) {
    body += "## 第 " + std::to_string(i) + " 节 😀\r\n\r\nText 中文 " + std::to_string(i) +
            " with $x^2$ and " + words + "\r\n\r\n" +
            (i % 10 == 0 ? "$$\r\nf_{" + std::to_string(i) + "}(x) = 1\r\n\r\n$$\r\n\r\n" : "");
  }
  const std::string text = StartToEnd(body);
  WriteFile(path, text);
  KivoDriver app(OfflineOptions());
  ASSERT_TRUE(OpenShowingStart(app, path, 120s)) << app.Diagnostics();
  EXPECT_TRUE(app.WaitFor("return !!window.__doc.preview().querySelector('.katex-display')", 60s));

  TypeAtBothEndsAndSave(app, path, text, 120s);
}

// While typing, a large document's text is never handed to the editor
// library's model (its rendering pass and re-rendering cost hundreds of
// milliseconds per megabyte); the model, and with it the footer's character
// count and what the preview's task boxes and the toolbar read, takes the
// editor's text when the source is left: a press outside it, or the focus
// moving away.
TEST(DocViews, LargeMarkdownModelTakesTheTextOnceTheSourceIsLeft) {
  TempDir dir;
  const std::string path = dir.File("count.md");
  std::string text = "# Start\n\n";
  for (int i = 0; text.size() < 100 * 1024; ++i) text += "Line " + std::to_string(i) + " of the body.\n\n";
  WriteFile(path, text);
  KivoDriver app(OfflineOptions());
  ASSERT_TRUE(OpenShowingStart(app, path, 60s)) << app.Diagnostics();
  auto count_is = [&](size_t n) {
    return app.WaitFor(
        "return [...document.querySelectorAll('.md-editor-footer-item span')]"
        ".map((s) => s.textContent).find((t) => /^\\d+$/.test(t)) === '" + std::to_string(n) + "'",
        30s);
  };
  ASSERT_TRUE(count_is(text.size()));
  // The source shows only the lines near its view: the last one is looked at.
  auto last_line_is = [&](const std::string& line) {
    return app.WaitFor(
        "return [...document.querySelectorAll('.md-editor .cm-content .cm-line')].pop()?.textContent === " +
        json(line).dump());
  };

  // A press in the preview.
  FocusSourceEnd(app);
  app.Type("abc");
  ASSERT_TRUE(last_line_is("abc"));
  // (The preview follows the source to its end, so its heading is not in the
  // page: the press lands on the preview itself.)
  app.Click(app.Find(".md-editor-preview"));
  EXPECT_TRUE(count_is(text.size() + 3));

  // The focus leaving the source.
  FocusSourceEnd(app);
  app.Type("de");
  ASSERT_TRUE(last_line_is("abcde"));
  app.Execute("document.activeElement?.blur()");
  EXPECT_TRUE(count_is(text.size() + 5));
}

// While a file is read (and, for a very large one, while the preview first
// shows its beginning) the source is empty: it refuses input until it holds
// the file's text, which would replace anything typed into it.
TEST(DocViews, SourceRefusesInputUntilItHoldsTheFilesText) {
  TempDir dir;
  const std::string path = dir.File("wait.md");
  std::string text = "# Wait\n\n";
  for (int i = 0; text.size() < 2 * 1024 * 1024; ++i) {
    text += "## Part " + std::to_string(i) + "\n\nSome *text* of part " + std::to_string(i) + ".\n\n";
  }
  WriteFile(path, text);
  KivoDriver app(OfflineOptions());
  ASSERT_TRUE(StartOffline(app)) << app.Diagnostics();
  // Every frame until the source holds text: is it empty and editable? (The
  // editor library applies its settings a few frames after the source
  // appears; from then on the source must refuse input until the text is in.)
  app.Execute(R"(
    const log = (window.__sourceWhileEmpty = { readOnly: 0, editableAfter: 0, filled: false });
    const look = () => {
      const c = document.querySelector('.md-editor .cm-content');
      if (c && c.textContent !== '') return void (log.filled = true);
      if (c && c.getAttribute('contenteditable') !== 'true') log.readOnly++;
      else if (c && log.readOnly > 0) log.editableAfter++;
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);)");
  Open(app, path);
  ASSERT_TRUE(app.WaitFor("return window.__sourceWhileEmpty.filled", 60s)) << app.Diagnostics();
  json seen = app.Execute("return window.__sourceWhileEmpty");
  EXPECT_GT(seen["readOnly"].get<int>(), 0) << seen.dump();
  EXPECT_EQ(seen["editableAfter"].get<int>(), 0) << seen.dump();
  // Once it holds the text, it takes input again.
  EXPECT_TRUE(app.WaitFor(
      "return document.querySelector('.md-editor .cm-content')?.getAttribute('contenteditable') === 'true'"));
  FocusSourceEnd(app);
  app.Type("x");
  EXPECT_TRUE(app.WaitFor(
      "return [...document.querySelectorAll('.md-editor .cm-content .cm-line')].pop()?.textContent === 'x'"));
}

// A large document's formulas are positioned (KaTeX's spans) only in blocks
// near the view; scrolling one into view positions it, and scrolled out of
// the near part its block keeps the height it had (only painting moves).
TEST(DocViews, LargeMarkdownPositionsFormulasOnlyNearTheView) {
  TempDir dir;
  const std::string path = dir.File("formulas.md");
  std::string text = "# Formulas\n\n";
  for (int i = 0; text.size() < 200 * 1024; ++i) {
    text += "## Section " + std::to_string(i) + "\n\nA formula $x_{" + std::to_string(i) +
            "} = \\frac{a}{b}$ in a paragraph of text that goes on for a while.\n\n";
  }
  text += "## Last\n\nThe end $y = \\frac{1}{2}$ here.\n";
  WriteFile(path, text);
  KivoDriver app(OfflineOptions());
  ASSERT_TRUE(StartOffline(app)) << app.Diagnostics();
  Open(app, path);
  ASSERT_TRUE(app.WaitFor("return window.__doc.scrolledTo('end', 'Last')", 200s)) << app.Diagnostics();
  ASSERT_TRUE(app.WaitFor("return window.__doc.scrolledTo('top', 'Formulas')"));
  // Wherever the view is, a formula's spans are positioned when its chunk is
  // within a view's height of the view, and not when its chunk is held
  // further away (chunks far from view hold no blocks at all). Chunks at the
  // edge of that range may go either way while the marks follow the scroll.
  const std::string marks = R"JS(
    const p = window.__doc.preview(), s = p.parentElement;
    const top = s.getBoundingClientRect().top, h = s.clientHeight;
    let wrong = 0, relative = 0, formulas = 0;
    for (const c of p.querySelectorAll('.kivo-chunk')) {
      const r = c.getBoundingClientRect();
      const near = r.bottom > top - 0.9 * h && r.top < top + 1.9 * h;
      const far = r.bottom < top - 1.1 * h || r.top > top + 2.1 * h;
      for (const f of c.querySelectorAll('.katex .base')) {
        formulas++;
        const positioned = getComputedStyle(f).position === 'relative';
        if (positioned) relative++;
        if ((near && !positioned) || (far && positioned)) wrong++;
      }
    }
    return { wrong, relative, formulas };)JS";
  for (const char* where : {"top", "end", "middle"}) {
    SCOPED_TRACE(where);
    if (std::string(where) == "end") {
      ASSERT_TRUE(app.WaitFor("return window.__doc.scrolledTo('end', 'Last')", 60s));
    } else if (std::string(where) == "middle") {
      app.Execute("const s = window.__doc.preview().parentElement; s.scrollTop = s.scrollHeight / 2;");
    }
    EXPECT_TRUE(app.WaitFor(std::string("const m = (() => {") + marks + "})(); return m.wrong === 0 && m.relative > 0;", 30s))
        << app.Execute(marks);
    // Far fewer positioned formulas than the document has (about 2,000).
    EXPECT_LT(app.Execute(marks)["relative"].get<int>(), 500) << app.Execute(marks);
  }
  // Positioning changes only where a formula is painted, never the layout:
  // a held chunk with formulas keeps its height either way.
  EXPECT_EQ(app.Execute(R"JS(
    const c = [...window.__doc.preview().querySelectorAll('.kivo-chunk')].find((e) => e.querySelector('.katex'));
    const near = c.classList.contains('kivo-near');
    c.classList.add('kivo-near'); const a = c.offsetHeight;
    c.classList.remove('kivo-near'); const b = c.offsetHeight;
    c.classList.toggle('kivo-near', near);
    return a === b && a > 0;)JS"),
            json(true));
}

// The JSON view: tree fully expanded with quoted keys; a syntax error shows
// the text as one string until it is fixed; an empty file shows {}; a big
// integer keeps its digits in the text and the saved file.
TEST(DocViews, JsonTreeFollowsTheTextAndSavesItExactly) {
  TempDir dir;
  const std::string object = dir.File("object.json");
  const std::string broken = dir.File("broken.json");
  const std::string empty = dir.File("empty.json");
  const std::string big = dir.File("big.json");
  WriteFile(object, R"({"name": "kivo", "list": [1, 2], "nested": {"deep": {"x": null}}})");
  WriteFile(broken, "{\"a\": 1,}");
  WriteFile(empty, "");
  WriteFile(big, "{\"id\": 12345678901234567890}");
  KivoDriver app(OfflineOptions());
  ASSERT_TRUE(StartOffline(app)) << app.Diagnostics();

  Open(app, object);
  ASSERT_TRUE(app.WaitFor("return document.querySelector('.vjs-tree')?.innerText.includes('kivo')"))
      << app.Diagnostics();
  EXPECT_EQ(TreeText(app), R"({"name":"kivo","list":[1,2],"nested":{"deep":{"x":null}}})");
  EXPECT_EQ(app.Execute("return document.querySelectorAll('.vjs-tree .vjs-carets-close').length"),
            0);

  Open(app, broken);
  ASSERT_TRUE(
      app.WaitFor("return document.querySelector('textarea.json-text')?.value === '{\"a\": 1,}'"));
  ASSERT_TRUE(app.WaitFor(
      "return document.querySelector('.vjs-tree')?.innerText.trim() === '\"{\"a\": 1,}\"'"))
      << TreeText(app);
  // Fix it by typing: remove ",}" and close the object again.
  app.Click(app.Find("textarea.json-text"));
  app.Key("ctrl+End");
  app.Key("BackSpace");
  app.Key("BackSpace");
  app.Type("}");
  EXPECT_TRUE(
      app.WaitFor("return document.querySelector('textarea.json-text').value === '{\"a\": 1}'"))
      << JsonText(app);
  EXPECT_TRUE(app.WaitFor(
      "return document.querySelector('.vjs-tree')?.innerText.replace(/\\s+/g, '') === '{\"a\":1}'"))
      << TreeText(app);

  Open(app, empty);
  ASSERT_TRUE(app.WaitFor("return location.hash.includes('empty')"));
  EXPECT_TRUE(app.WaitFor(
      "return document.querySelector('.vjs-tree')?.innerText.replace(/\\s+/g, '') === '{}'"))
      << TreeText(app);
  EXPECT_EQ(JsonText(app), "");

  Open(app, big);
  ASSERT_TRUE(
      app.WaitFor("return document.querySelector('.vjs-tree')?.innerText.includes('\"id\"')"));
  EXPECT_EQ(TreeText(app), R"({"id":12345678901234567000})");
  EXPECT_EQ(JsonText(app), "{\"id\": 12345678901234567890}");
  app.Click(app.Find("textarea.json-text"));
  app.Key("ctrl+End");
  app.Type(" ");
  ASSERT_TRUE(
      app.WaitFor("return document.querySelector('textarea.json-text').value.endsWith('} ')"));
  app.Click(app.Find("button.json-save"));
  EXPECT_TRUE(WaitForFile(big, "{\"id\": 12345678901234567890} ")) << ReadFile(big);
  EXPECT_EQ(app.Execute("return window.__doc.offsite()"), json::array());
}

// A large JSON document (over 100 KB, thousands of nodes) gets the editor that
// draws only visible lines and the tree that draws only visible rows; the tree
// still follows every edit, keeps a collapse across edits, shows the text as
// one string while it does not parse, and the file is saved byte for byte,
// "\r\n" line ends included.
TEST(DocViews, LargeJsonFollowsEditsAndSavesExactly) {
  TempDir dir;
  const std::string path = dir.File("large.json");
  std::string text = "[\r\n";
  for (int i = 0; i < 3000; ++i) {
    text += "  {\"id\": " + std::to_string(i) + ", \"name\": \"user-" + std::to_string(i) +
            "\", \"tags\": [\"甲\", \"b\"], \"ok\": true}" + (i < 2999 ? ",\r\n" : "\r\n");
  }
  text += "]\r\n";
  ASSERT_GT(text.size(), 150u * 1024);
  WriteFile(path, text);
  KivoDriver app(OfflineOptions());
  ASSERT_TRUE(StartOffline(app)) << app.Diagnostics();
  Open(app, path);
  ASSERT_TRUE(
      app.WaitFor("return !!document.querySelector('.json-text .cm-content') && "
                  "document.querySelector('.large-json-tree')?.textContent.includes('\"user-1\"')"))
      << app.Diagnostics();
  // Only rows in view are drawn.
  EXPECT_LT(
      app.Execute("return document.querySelectorAll('.large-json-tree .vjs-tree-node').length")
          .get<int>(),
      200);

  // The caret goes into the editor's own state: a DOM selection reaches the
  // editor only when its selectionchange handler runs, and on a loaded
  // machine a key typed before that lands at the editor's old caret.
  auto caret_after = [&](const std::string& marker) {
    ASSERT_TRUE(app.Execute(R"JS(
      const content = document.querySelector('.json-text .cm-content');
      const view = content?.cmTile?.root?.view ?? content?.cmView?.view;
      if (!view) return false;
      const at = view.state.sliceDoc(0, 65536).indexOf(arguments[0]);
      if (at < 0) return false;
      const caret = at + arguments[0].length;
      view.focus();
      view.dispatch({ selection: { anchor: caret } });
      return view.state.selection.main.head === caret;)JS",
                            json::array({marker})))
        << "no " << marker << " in the editor, or no editor view";
    std::this_thread::sleep_for(300ms);
    app.Key("shift");  // focuses the window without moving the caret
  };
  caret_after("\"user-0");
  app.Type("x");
  EXPECT_TRUE(app.WaitFor(
      "return document.querySelector('.large-json-tree').textContent.includes('\"user-0x\"')"));

  // Collapse the first record; an edit elsewhere keeps it collapsed.
  app.Click(app.Find(".large-json-tree .vjs-tree-node:nth-child(2) .vjs-carets"));
  ASSERT_TRUE(app.WaitFor(
      "return document.querySelector('.large-json-tree').textContent.includes('{...},')"));
  caret_after("\"user-1");
  app.Type("y");
  EXPECT_TRUE(app.WaitFor(
      "return document.querySelector('.large-json-tree').textContent.includes('\"user-1y\"')"));
  EXPECT_TRUE(app.Execute(
      "return document.querySelector('.large-json-tree').textContent.includes('{...},')"));

  // A stray quote breaks the text: the tree shows it as one string; removing
  // the quote brings the structure back.
  caret_after("\"user-2");
  app.Type("\"");
  EXPECT_TRUE(
      app.WaitFor("const v = document.querySelector('.large-json-tree .vjs-value-string');"
                  "return !!v && v.textContent.startsWith('\"[')"));
  app.Key("BackSpace");
  EXPECT_TRUE(app.WaitFor(
      "return document.querySelector('.large-json-tree').textContent.includes('\"user-2\"')"));

  app.Click(app.Find("button.json-save"));
  std::string expected = text;
  expected.replace(expected.find("\"user-0\""), 8, "\"user-0x\"");
  expected.replace(expected.find("\"user-1\""), 8, "\"user-1y\"");
  EXPECT_TRUE(WaitForFile(path, expected)) << ReadFile(path).substr(0, 200);
}

// A JSON file of several MB comes as bytes handed over by the host (not as
// one string in the host's answer, nor fetched from the file endpoint) and
// keeps its whole life: an edit far down
// shows in the tree (found through the find bar), the tab is marked unsaved
// and the journal holds the text, a save writes the file's exact bytes (CRLF,
// CJK) and clears both, and a change by another program reloads the clean tab.
TEST(DocViews, MultiMegabyteJsonIsReadAsBytesAndKeepsItsLife) {
  TempDir dir;
  const std::string path = dir.File("big records.json");
  auto records = [](const std::string& first_name) {
    std::string text = "[\r\n";
    const int n = 24000;
    for (int i = 0; i < n; ++i) {
      text += "  {\"id\": " + std::to_string(i) + ", \"name\": \"" +
              (i == 1 ? first_name : "user-" + std::to_string(i)) +
              "\", \"city\": \"北京\", \"notes\": \"数据 编辑 alpha beta gamma delta epsilon zeta "
              "eta theta iota kappa lambda mu nu xi omicron pi rho sigma\"}" +
              (i < n - 1 ? ",\r\n" : "\r\n");
    }
    return text + "]\r\n";
  };
  const std::string text = records("user-1");
  ASSERT_GT(text.size(), 4u << 20);
  WriteFile(path, text);
  KivoDriver app(OfflineOptions());
  ASSERT_TRUE(StartOffline(app)) << app.Diagnostics();
  // Every frame until the editor holds text: is it empty and editable? Its
  // tree is drawn from the text's beginning before the editor holds the
  // text, and meanwhile the editor must refuse input (a key typed into it
  // would be replaced by the text).
  app.Execute(R"(
    const log = (window.__editorWhileEmpty = { readOnly: 0, editableAfter: 0, filled: false });
    const look = () => {
      const c = document.querySelector('.json-text .cm-content');
      if (c && c.textContent !== '') return void (log.filled = true);
      if (c && c.getAttribute('contenteditable') !== 'true') log.readOnly++;
      else if (c && log.readOnly > 0) log.editableAfter++;
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);)");
  Open(app, path);
  ASSERT_TRUE(app.WaitFor("return !!document.querySelector('.json-text .cm-content') && "
                          "document.querySelector('.large-json-tree')?.textContent.includes('\"user-1\"')",
                          60s))
      << app.Diagnostics();
  ASSERT_TRUE(app.WaitFor("return window.__editorWhileEmpty.filled", 60s)) << app.Diagnostics();
  json seen = app.Execute("return window.__editorWhileEmpty");
  EXPECT_GT(seen["readOnly"].get<int>(), 0) << seen.dump();
  EXPECT_EQ(seen["editableAfter"].get<int>(), 0) << seen.dump();
  EXPECT_TRUE(app.WaitFor(
      "return document.querySelector('.json-text .cm-content')?.getAttribute('contenteditable') === 'true'"));
  // The tree did not wait for the editor: it was drawn from the beginning of
  // the text, before the editor held the whole.
  EXPECT_TRUE(app.Execute(R"JS(
    const at = (name) => performance.getEntriesByName(name).find((m) => m.detail === arguments[0])?.startTime;
    return at('kivo-json-head') < at('kivo-json-tree') && at('kivo-json-tree') < at('kivo-json-editor');)JS",
                          json::array({path})))
      << app.Execute("return performance.getEntriesByType('mark').map((m) => [m.name, m.startTime])");
  // The bytes were handed over: the page read the file (its marks) and did
  // not fetch it from the endpoint (the path would be the URL's last segment).
  EXPECT_TRUE(app.Execute("return performance.getEntriesByName('kivo-doc-fetched').some((m) => "
                          "m.detail === arguments[0])",
                          json::array({path})));
  EXPECT_FALSE(app.Execute("return performance.getEntriesByType('resource').some((e) => "
                           "e.name.includes('/file/') && e.name.endsWith('big%20records.json'))"))
      << app.Execute("return performance.getEntriesByType('resource').map((e) => e.name.replace(/\\/[0-9a-f]{64}\\//, '/***/'))");
  const std::string marked =
      "return [...document.querySelectorAll('.ant-tabs-tab')].some((t) => t.innerText.startsWith('●'))";
  EXPECT_EQ(app.Execute(marked), false);

  // The caret after "user-20000 (the editor draws only the lines in view, so
  // it is put there through the editor itself), then a real key.
  ASSERT_TRUE(app.Execute(R"JS(
    const content = document.querySelector('.json-text .cm-content');
    const view = content.cmTile?.view ?? content.cmView?.view;
    if (!view) return false;
    const at = view.state.doc.toString().indexOf('"user-20000"');
    if (at < 0) return false;
    view.dispatch({ selection: { anchor: at + 11 }, scrollIntoView: true });
    view.focus();
    return true;)JS"));
  std::this_thread::sleep_for(300ms);
  app.Key("shift");  // focuses the window without moving the caret
  app.Type("x");
  EXPECT_TRUE(app.WaitFor(marked));
  EXPECT_TRUE(app.WaitFor("return document.querySelector('.json-text .cm-content').textContent"
                          ".includes('\"user-20000x\"')"));

  // Find reaches the edited record in the tree, far below the rows in view.
  app.Key("ctrl+f");
  ASSERT_TRUE(app.WaitFor(
      "return document.activeElement === document.querySelector('.kivo-find-input')", 10s));
  app.SendKeys(app.Find(".kivo-find-input"), "user-20000x");
  EXPECT_TRUE(app.WaitFor(
      "return document.querySelector('.kivo-find-count')?.textContent === '1/1'", 30s))
      << app.Execute("return document.querySelector('.kivo-find-count')?.textContent ?? null");
  EXPECT_TRUE(app.WaitFor(
      "return document.querySelector('.large-json-tree-row.kivo-find-current-row')?.textContent"
      ".includes('\"user-20000x\"')", 10s));
  app.Key("Escape");

  // The journal holds the unsaved text within a few seconds.
  const std::string journal = app.data_dir() + "/kivo/journal";
  auto journal_entries = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(journal, ec)) {
      if (e.path().extension() == ".journal") ++n;
    }
    return n;
  };
  for (int i = 0; i < 100 && journal_entries() == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(journal_entries(), 1);

  app.Click(app.Find("button.json-save"));
  std::string expected = text;
  expected.replace(expected.find("\"user-20000\""), 12, "\"user-20000x\"");
  EXPECT_TRUE(WaitForFile(path, expected, 30s)) << "size on disk " << ReadFile(path).size();
  EXPECT_TRUE(app.WaitFor("return !(() => {" + marked + "})()"));
  for (int i = 0; i < 100 && journal_entries() != 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(journal_entries(), 0);

  // Another program rewrites the file: the clean tab reads it again, text and
  // tree (found through the find bar again: the tree is scrolled far down).
  std::this_thread::sleep_for(1100ms);  // a new modification time
  WriteFile(path, records("user-1-from-disk"));
  EXPECT_TRUE(app.WaitFor(R"JS(
    const content = document.querySelector('.json-text .cm-content');
    const view = content.cmTile?.view ?? content.cmView?.view;
    return view.state.doc.toString().includes('"user-1-from-disk"');)JS",
                          60s));
  app.Key("ctrl+f");
  ASSERT_TRUE(app.WaitFor(
      "return document.activeElement === document.querySelector('.kivo-find-input')", 10s));
  app.Execute("const i = document.querySelector('.kivo-find-input'); i.value = '';"
              "i.dispatchEvent(new Event('input'))");
  app.SendKeys(app.Find(".kivo-find-input"), "user-1-from-disk");
  EXPECT_TRUE(app.WaitFor(
      "return document.querySelector('.large-json-tree-row.kivo-find-current-row')?.textContent"
      ".includes('\"user-1-from-disk\"')", 30s))
      << app.Execute("return document.querySelector('.kivo-find-count')?.textContent ?? null");
  EXPECT_EQ(app.Execute(marked), false);
}

// Unsaved text survives switching tabs; closing the tab (answering "不保存")
// drops it, and opening the file again reads it from disk.
TEST(DocViews, UnsavedTextSurvivesTabSwitchesUntilTheTabCloses) {
  TempDir dir;
  const std::string md = dir.File("draft.md");
  const std::string js = dir.File("data.json");
  WriteFile(md, "draft\n");
  WriteFile(js, "[1]");
  KivoDriver app(OfflineOptions());
  ASSERT_TRUE(StartOffline(app)) << app.Diagnostics();
  auto click_tab = [&](const std::string& label) {
    std::string id = app.Execute(
                            "const tab = [...document.querySelectorAll('.ant-tabs-tab')]"
                            "  .find(t => t.innerText.trim().replace(/^● /, '') === arguments[0]);"
                            "if (!tab) return '';"
                            "tab.id = tab.id || ('tab-' + arguments[0]);"
                            "return tab.id;",
                            json::array({label}))
                         .get<std::string>();
    ASSERT_FALSE(id.empty()) << label;
    app.Click(app.Find("#" + id + " .ant-tabs-tab-btn"));
  };

  Open(app, md);
  ASSERT_TRUE(WaitForEditorText(app, "draft\n")) << app.Diagnostics();
  FocusSourceEnd(app);
  app.Type("unsaved md");
  ASSERT_TRUE(WaitForEditorText(app, "draft\nunsaved md"));

  Open(app, js);
  ASSERT_TRUE(app.WaitFor("return document.querySelector('textarea.json-text')?.value === '[1]'"));
  app.Click(app.Find("textarea.json-text"));
  app.Key("ctrl+End");
  app.Key("BackSpace");
  app.Type(", 2]");
  ASSERT_TRUE(
      app.WaitFor("return document.querySelector('textarea.json-text').value === '[1, 2]'"));

  for (int round = 0; round < 2; ++round) {
    click_tab("draft");
    EXPECT_TRUE(WaitForEditorText(app, "draft\nunsaved md"))
        << app.Execute("return window.__doc.text()");
    click_tab("data");
    EXPECT_TRUE(
        app.WaitFor("return document.querySelector('textarea.json-text')?.value === '[1, 2]'"))
        << JsonText(app);
    EXPECT_TRUE(app.WaitFor(
        "return document.querySelector('.vjs-tree')?.innerText.replace(/\\s+/g, '') === '[1,2]'"));
  }
  EXPECT_EQ(ReadFile(md), "draft\n");
  EXPECT_EQ(ReadFile(js), "[1]");

  // Close the Markdown tab (its close icon shows on the active tab), change the
  // file on disk, open it again: the editor shows the disk's text.
  click_tab("draft");
  ASSERT_TRUE(WaitForEditorText(app, "draft\nunsaved md"));
  app.Click(app.Find(".ant-tabs-tab-active .ant-tabs-tab-remove"));
  // Click only once the question has finished opening (its buttons may still move).
  ASSERT_TRUE(app.WaitFor(
      "const p = document.querySelector('.kivo-prompt'); return !!p && "
      "!!p.querySelector('.kivo-prompt-discard') && "
      "document.getAnimations().filter(a => a.playState === 'running').length === 0"));
  app.Click(app.Find(".kivo-prompt .kivo-prompt-discard"));
  ASSERT_TRUE(
      app.WaitFor("return location.hash.includes('data.json') && "
                  "!!document.querySelector('textarea.json-text')"));
  EXPECT_EQ(
      app.Execute(
          "return [...document.querySelectorAll('.ant-tabs-tab')].map(t => t.innerText.trim())"),
      json::array({"● data"}));
  WriteFile(md, "changed on disk\n");
  Open(app, md);
  EXPECT_TRUE(WaitForEditorText(app, "changed on disk\n"))
      << app.Execute("return window.__doc.text()");
  // The JSON tab, still open, kept its edit throughout.
  click_tab("data");
  EXPECT_TRUE(
      app.WaitFor("return document.querySelector('textarea.json-text')?.value === '[1, 2]'"));
}

// When the read fails, neither view writes, whatever the user does.
TEST(DocViews, FailedReadNeverLeadsToAWrite) {
  TempDir dir;
  const std::string md = dir.File("missing.md");
  const std::string js = dir.File("missing.json");
  KivoDriver app(OfflineOptions());
  ASSERT_TRUE(StartOffline(app)) << app.Diagnostics();

  Open(app, md);
  ASSERT_TRUE(app.WaitFor("return window.__doc.text() === ''")) << app.Diagnostics();
  FocusSourceEnd(app);
  app.Type("typed after a failed read");
  ASSERT_TRUE(WaitForEditorText(app, "typed after a failed read"));
  app.Key("ctrl+s");
  ClickToolbar(app, "保存");

  Open(app, js);
  ASSERT_TRUE(app.WaitFor("return !!document.querySelector('textarea.json-text')"));
  app.Click(app.Find("textarea.json-text"));
  app.Type("{}");
  ASSERT_TRUE(app.WaitFor("return document.querySelector('textarea.json-text').value === '{}'"));
  app.Click(app.Find("button.json-save"));

  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(md));
  EXPECT_FALSE(std::filesystem::exists(js));
  // The page says why on its console.
  EXPECT_TRUE(app.process()->WaitForOutput("读取文件失败", 5s, /*in_stderr=*/true))
      << app.Diagnostics();
}

}  // namespace
}  // namespace kivo::testing
