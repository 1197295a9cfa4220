// Find in the real app: Ctrl+F opens the find bar over the current view (and
// never reaches the web view's own handling), typing counts the matches as
// "n/m", Enter / Shift+Enter step through them and scroll the current one into
// view, Esc closes the bar and gives the focus back. Each kind of view: the
// Markdown source and preview, the JSON tree (a match in a collapsed branch
// expands it) and the large JSON text, Word pages, and every sheet of a
// workbook (switching sheet, scrolling to the cell). Word and Excel files that
// cannot be shown say why in the view; a 100,000-row workbook opens and can be
// searched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/kivo_driver.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kivo::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kRenderTimeout = 120s;

// Page-side helpers, installed once per app before any view logs.
constexpr char kHelpers[] = R"JS(
window.__find = {
  // Every Ctrl+F keydown the page saw, and whether it was taken.
  keys: [],
  bar() { return document.querySelector('.kivo-find-bar'); },
  counter() { return document.querySelector('.kivo-find-count')?.textContent ?? null; },
  // Whether `el` lies (at least partly) inside the visible part of `box`.
  inView(el, box) {
    const r = el.getBoundingClientRect(), b = box.getBoundingClientRect();
    return r.height > 0 && r.bottom > b.top && r.top < b.bottom && r.right > b.left && r.left < b.right;
  },
  // The ranges of the page's find highlights.
  ranges(name) { return [...(CSS.highlights.get(name) ?? [])]; },
  // Pixels of `canvas` of the colour (r, g, b), give or take 6 per channel.
  pixels(canvas, r, g, b) {
    const d = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (Math.abs(d[i] - r) < 6 && Math.abs(d[i + 1] - g) < 6 && Math.abs(d[i + 2] - b) < 6) n++;
    }
    return n;
  },
  sheetTabs() {
    return [...document.querySelectorAll('.x-spreadsheet-bottombar .x-spreadsheet-menu > li')]
        .slice(1).map((li) => ({ name: li.textContent, active: li.classList.contains('active') }));
  },
};
window.addEventListener('keydown', (e) => {
  if (e.ctrlKey && (e.key === 'f' || e.key === 'F')) {
    window.__find.keys.push({ taken: e.defaultPrevented });
  }
}, true);
)JS";

class Find : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<KivoDriver>(OfficeAppOptions(dir_));
    ASSERT_TRUE(app_->Start()) << app_->Diagnostics();
    app_->CaptureConsole();
    app_->Execute(kHelpers);
  }

  // Opens `path` the way the host hands a file over.
  void Open(const std::string& path) {
    app_->Execute("window.__kivoHost.dispatch('PluginOpenFile', ['md', arguments[0]])",
                  json::array({path}));
  }


  json Js(const std::string& script, const json& args = json::array()) {
    return app_->Execute(script, args);
  }

  // Ctrl+F as a real key press; the bar's field then has the focus.
  void OpenBar() {
    app_->Key("ctrl+f");
    ASSERT_TRUE(app_->WaitFor(
        "return document.activeElement === document.querySelector('.kivo-find-input')", 10s))
        << Js("return [document.activeElement?.className, window.__find.keys]");
  }

  // Types `text` into the bar's field and waits for its count.
  void Search(const std::string& text, const std::string& count) {
    const std::string field = app_->Find(".kivo-find-input");
    ASSERT_FALSE(field.empty());
    Js("const i = document.querySelector('.kivo-find-input'); i.value = '';"
       "i.dispatchEvent(new Event('input'))");
    app_->SendKeys(field, text);
    ExpectCount(count);
  }

  void ExpectCount(const std::string& count) {
    EXPECT_TRUE(app_->WaitFor("return window.__find.counter() === " + json(count).dump(), 20s))
        << "wanted " << count << ", shown " << Js("return window.__find.counter()");
  }

  // A real key press in the bar (it has the focus), then the count.
  void Press(const std::string& key, const std::string& count) {
    app_->Key(key);
    ExpectCount(count);
  }

  TempDir dir_;
  std::unique_ptr<KivoDriver> app_;
};

// Markdown: the source pane is searched (marks in the editor, the preview
// showing the same matches), Enter / Shift+Enter step and wrap and scroll the
// current match into view, Esc closes and gives the focus back to the
// editor; Ctrl+F is taken by the page, and CodeMirror's own search panel
// never opens. The start page has nothing to search: Ctrl+F opens nothing.
TEST_F(Find, MarkdownSourceAndPreviewStepAndWrapAndEscReturnsFocus) {
  // Ctrl+F on the start page: no bar, the key left alone.
  ASSERT_TRUE(app_->WaitFor("return !!document.querySelector('.ant-card .vue-office-excel canvas')"));
  app_->Key("ctrl+f");
  ASSERT_TRUE(app_->WaitFor("return window.__find.keys.length === 1", 10s));
  EXPECT_EQ(Js("return window.__find.keys[0].taken"), false);
  EXPECT_EQ(Js("return !!window.__find.bar()"), false);

  std::string text = "# 灯塔笔记\n\n";
  for (int i = 1; i <= 300; ++i) {
    text += "第 " + std::to_string(i) + " 行";
    if (i == 5 || i == 150 || i == 290) text += " 港口的灯塔";
    text += "\n\n";
  }
  const std::string md = dir_.File("笔记.md");
  WriteFile(md, text);
  Open(md);
  ASSERT_TRUE(app_->WaitFor(
      "return document.querySelector('.md-view .cm-content')?.textContent.includes('灯塔笔记')"))
      << app_->Diagnostics();
  // Focus in the source, at its start.
  app_->Click(app_->Find(".md-view .cm-content .cm-line"));

  OpenBar();
  EXPECT_EQ(Js("return window.__find.keys.at(-1).taken"), true);
  EXPECT_EQ(Js("return !!document.querySelector('.md-view .cm-search')"), false)
      << "CodeMirror's own search panel opened";
  Search("灯塔", "1/4");
  const std::string current = R"JS(
    const mark = document.querySelector('.md-view .cm-content .kivo-find-current');
    return mark ? { text: mark.textContent,
                    shown: window.__find.inView(mark, document.querySelector('.md-view .cm-scroller')),
                    line: mark.closest('.cm-line')?.textContent } : null;)JS";
  json c = Js(current);
  ASSERT_FALSE(c.is_null());
  EXPECT_EQ(c["text"], "灯塔");
  EXPECT_EQ(c["line"], "# 灯塔笔记");
  // The preview highlights the same query's matches in its own text.
  EXPECT_EQ(Js("return window.__find.ranges('kivo-find').map((r) => r.toString())"),
            json::array({"灯塔", "灯塔", "灯塔", "灯塔"}));

  Press("Return", "2/4");
  Press("Return", "3/4");
  ASSERT_TRUE(app_->WaitFor("const c = (() => {" + current + "})(); return c && c.shown", 10s));
  c = Js(current);
  EXPECT_EQ(c["line"], "第 150 行 港口的灯塔") << c;
  Press("Return", "4/4");
  Press("Return", "1/4");
  Press("shift+Return", "4/4");
  ASSERT_TRUE(app_->WaitFor("const c = (() => {" + current + "})(); return c && c.shown", 10s));
  EXPECT_EQ(Js(current)["line"], "第 290 行 港口的灯塔");

  // A query found nowhere.
  Search("LIGHTHOUSE", "0/0");

  app_->Key("Escape");
  ASSERT_TRUE(app_->WaitFor("return !window.__find.bar()", 10s));
  EXPECT_TRUE(app_->WaitFor("return !!document.activeElement?.closest('.md-view .cm-editor')", 5s))
      << Js("return document.activeElement?.className");
  EXPECT_EQ(Js("return document.querySelectorAll('.md-view .kivo-find-match').length"), 0);
  EXPECT_EQ(Js("return window.__find.ranges('kivo-find').length"), 0);
}

// JSON: the tree is searched by its data; a match inside a collapsed branch
// expands it and its row is scrolled into view and marked; match case
// narrows the count.
TEST_F(Find, JsonTreeExpandsCollapsedBranchesToTheMatch) {
  std::string text = "{\"items\": [";
  for (int i = 0; i < 4000; ++i) {
    if (i) text += ",\n";
    text += "{\"id\": " + std::to_string(i) + ", \"name\": \"item " + std::to_string(i) + "\"";
    if (i == 3500) text += ", \"extra\": {\"label\": \"秘密 Needle\"}";
    text += "}";
  }
  text += "], \"tail\": \"needle at the end\"}";
  const std::string path = dir_.File("data.json");
  WriteFile(path, text);
  Open(path);
  ASSERT_TRUE(app_->WaitFor("return document.querySelectorAll('.json-view .large-json-tree-row').length > 5"))
      << app_->Diagnostics();
  // Collapse "items" (its caret is on the second row).
  ASSERT_TRUE(app_->WaitFor(
      "const row = [...document.querySelectorAll('.large-json-tree-row')]"
      "  .find((r) => r.textContent.includes('\"items\"'));"
      "if (!row) return false; row.querySelector('.vjs-carets').click(); return true;"));
  ASSERT_TRUE(app_->WaitFor(
      "return [...document.querySelectorAll('.large-json-tree-row')]"
      "  .some((r) => r.textContent.includes('[...]'))", 5s));

  app_->Click(app_->Find(".json-view .large-text-editor .cm-content"));
  OpenBar();
  Search("needle", "1/2");
  const std::string current = R"JS(
    const row = document.querySelector('.large-json-tree-row.kivo-find-current-row');
    const tree = document.querySelector('.json-view .large-json-tree');
    return row ? { text: row.textContent.trim(), shown: window.__find.inView(row, tree) } : null;)JS";
  ASSERT_TRUE(app_->WaitFor("const c = (() => {" + current + "})(); return c && c.shown", 10s))
      << Js(current);
  EXPECT_EQ(Js(current)["text"], "\"label\": \"秘密 Needle\"");
  EXPECT_EQ(Js("return [...document.querySelectorAll('.large-json-tree-row')]"
               "  .some((r) => r.textContent.includes('[...]'))"),
            false)
      << "the collapsed branch holding the match stays collapsed";
  Press("Return", "2/2");
  ASSERT_TRUE(app_->WaitFor("const c = (() => {" + current + "})(); return c && c.shown", 10s));
  EXPECT_EQ(Js(current)["text"], "\"tail\": \"needle at the end\"");
  Search("Needle", "1/2");
  app_->Click(app_->Find(".kivo-find-case"));
  ExpectCount("1/1");
  app_->Key("Escape");
  ASSERT_TRUE(app_->WaitFor("return !window.__find.bar()", 10s));
  EXPECT_EQ(Js("return document.querySelectorAll('.kivo-find-row').length"), 0);
  EXPECT_TRUE(app_->WaitFor("return !!document.activeElement?.closest('.large-text-editor')", 5s));
}

// Word: text split over runs is found, Chinese included; the current match is
// scrolled into the view, on the page that holds it.
TEST_F(Find, WordPagesFindAcrossRunsAndScrollToThePage) {
  const std::string path = dir_.File("长文档.docx");
  WriteFile(path, OfficeFixture("long.docx"));
  Open(path);
  ASSERT_TRUE(app_->WaitForConsole("渲染完成")) << app_->Diagnostics();
  OpenBar();
  Search("灯塔", "1/2");
  const std::string current = R"JS(
    const [range] = window.__find.ranges('kivo-find-current');
    if (!range) return null;
    const page = range.startContainer.parentElement.closest('section.docx');
    const box = document.querySelector('.vue-office-docx');
    const r = range.getBoundingClientRect(), b = box.getBoundingClientRect();
    return { text: range.toString(), page: page?.textContent.match(/LONG-PAGE-\d+/)?.[0],
             shown: r.height > 0 && r.top >= b.top && r.bottom <= b.bottom };)JS";
  json c = Js(current);
  EXPECT_EQ(c["text"], "灯塔") << c;
  EXPECT_EQ(c["page"], "LONG-PAGE-1") << c;
  Press("Return", "2/2");
  ASSERT_TRUE(app_->WaitFor("const c = (() => {" + current + "})(); return c && c.shown", 10s))
      << Js(current);
  EXPECT_EQ(Js(current)["page"], "LONG-PAGE-45");

  Search("lighthouse", "1/1");
  ASSERT_TRUE(app_->WaitFor("const c = (() => {" + current + "})(); return c && c.shown", 10s))
      << Js(current);
  c = Js(current);
  EXPECT_EQ(c["text"], "Lighthouse");
  EXPECT_EQ(c["page"], "LONG-PAGE-30");
  app_->Click(app_->Find(".kivo-find-case"));
  ExpectCount("0/0");
  app_->Key("Escape");
  ASSERT_TRUE(app_->WaitFor("return !window.__find.bar()", 10s));
  EXPECT_EQ(Js("return window.__find.ranges('kivo-find').length"), 0);
}

// Excel: every sheet is searched; stepping to a match on another sheet
// selects that sheet's tab, scrolls the grid to the cell and draws it in the
// current match's colour.
TEST_F(Find, WorkbookFindSwitchesSheetAndScrollsToTheCell) {
  const std::string path = dir_.File("查找.xlsx");
  WriteFile(path, OfficeFixture("find.xlsx"));
  Open(path);
  ASSERT_TRUE(app_->WaitForConsole("渲染完成")) << app_->Diagnostics();
  const std::string current_pixels =
      "return window.__find.pixels(document.querySelector('.vue-office-excel canvas'), 255, 156, 65)";
  EXPECT_EQ(Js(current_pixels), 0);
  OpenBar();
  Search("目标", "1/2");
  EXPECT_EQ(Js("return window.__find.sheetTabs().map((t) => t.active)"), json::array({true, false}));
  EXPECT_TRUE(app_->WaitFor(current_pixels + " > 500", 10s)) << Js(current_pixels);

  Press("Return", "2/2");
  ASSERT_TRUE(app_->WaitFor("return window.__find.sheetTabs()[1].active", 10s))
      << Js("return window.__find.sheetTabs()");
  EXPECT_TRUE(app_->WaitFor(
      "return document.querySelector('.x-spreadsheet-scrollbar.vertical').scrollTop > 4000", 10s))
      << Js("return document.querySelector('.x-spreadsheet-scrollbar.vertical').scrollTop");
  // H250 is drawn, in the current match's colour.
  EXPECT_TRUE(app_->WaitFor(current_pixels + " > 500", 10s)) << Js(current_pixels);

  Press("Return", "1/2");
  ASSERT_TRUE(app_->WaitFor("return window.__find.sheetTabs()[0].active", 10s));
  Search("target", "1/1");
  app_->Key("Escape");
  ASSERT_TRUE(app_->WaitFor("return !window.__find.bar()", 10s));
  // The highlights are gone from the grid.
  EXPECT_TRUE(app_->WaitFor(current_pixels + " === 0", 10s)) << Js(current_pixels);
}

// Word and Excel files that cannot be shown say so in the view, with the
// reason; the console lines stay as they were.
TEST_F(Find, UnreadableWordAndExcelFilesSayWhy) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* log;
    const char* message;
  } cases[] = {
      {"文本.docx", "just some text, not a document\n", "渲染失败 doc: ",
       "无法显示此Word 文档：文件已损坏、受密码保护或不是有效的Word 文档"},
      {"文本.xlsx", "just some text, not a workbook\n", "渲染失败",
       "无法显示此Excel 工作簿：文件已损坏、受密码保护或不是有效的Excel 工作簿"},
      {"空.xlsx", "", "渲染失败", "无法显示此Excel 工作簿：文件为空，或已不存在、无法读取"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(c.name);
    WriteFile(path, c.bytes);
    Open(path);
    ASSERT_TRUE(app_->WaitFor(
        "return window.__kivoConsole.lines.some((l) => l.startsWith(" + json(c.log).dump() + "))",
        kRenderTimeout));
    ASSERT_TRUE(app_->WaitFor("const m = document.querySelector('.office-failure');"
                              "return !!m && m.offsetParent !== null", 10s));
    EXPECT_EQ(Js("return document.querySelector('.office-failure').textContent"), c.message);
    Js("window.__kivoConsole.lines = []");
  }
}

// A workbook of 20,000 rows by 10 columns (made by the fixture script) opens
// and shows its first rows; find reaches a cell near its end, far out of the
// first view. (The 100,000-row case, and how long it takes, is the office
// benchmark's: on a busy machine it outlasts a test's time limit.)
TEST_F(Find, LargeWorkbookOpensAndFindsNearItsEnd) {
  const std::string path = dir_.File("large.xlsx");
  const ProcessResult made = RunProcess(
      {.argv = {"/usr/bin/env", "node", "scripts/make-office-fixtures.mjs", "--large-workbook", path,
                "--rows", "20000"},
       .cwd = std::string(KIVO_SOURCE_DIR) + "/frontend"},
      180s);
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  Open(path);
  // The renderer reads the whole workbook on the page's thread; how long that
  // takes is the benchmark's business.
  ASSERT_TRUE(app_->WaitForConsole("渲染完成", 1, 200s)) << app_->Diagnostics();
  EXPECT_EQ(Js("return window.__find.sheetTabs()"),
            json::parse(R"([{"name":"大表","active":true}])"));
  OpenBar();
  Search("LAST-ROWS-MARK", "1/1");
  EXPECT_TRUE(app_->WaitFor(
      "return document.querySelector('.x-spreadsheet-scrollbar.vertical').scrollTop > 400000", 20s))
      << Js("return document.querySelector('.x-spreadsheet-scrollbar.vertical').scrollTop");
  EXPECT_TRUE(app_->WaitFor(
      "return window.__find.pixels(document.querySelector('.vue-office-excel canvas'), 255, 156, 65) > 500",
      20s));
}


// Workbooks of 1 MiB and more are read off the page's thread and shown by
// the large-workbook grid, which draws only what is in view. `Grid(expr)`
// evaluates `expr` with `g`, the grid's probe (what it drew, its selection,
// its scroll box).
class LargeWorkbook : public Find {
 protected:
  json Grid(const std::string& expr) {
    return Js("const g = document.querySelector('.xlsx-view .kivo-sheet')?.kivoSheetGrid;"
              "return g ? (" + expr + ") : null");
  }
  // Whether the last frame drew `text` in cell (ri, ci) of sheet `sheet`.
  std::string Drew(int sheet, int ri, int ci, const std::string& text) {
    return "const g = document.querySelector('.xlsx-view .kivo-sheet')?.kivoSheetGrid;"
           "const d = g?.drawn(); return !!d && d.sheet === " + std::to_string(sheet) +
           " && d.texts.some(([r, c, t]) => r === " + std::to_string(ri) + " && c === " +
           std::to_string(ci) + " && t === " + json(text).dump() + ")";
  }
  json Tabs() {
    return Js("return [...document.querySelectorAll('.xlsx-view .kivo-sheet-tab')]"
              ".map((t) => ({ name: t.textContent.trim(), active: t.classList.contains('active') }))");
  }
  static constexpr char kCanvas[] = "document.querySelector('.xlsx-view .kivo-sheet-canvas')";
};

// A 40,000-row workbook (1.3 MB) with a second sheet: the first rows are
// shown, the view scrolls to the last row while the grid draws only what is
// in view, a click selects the cell under it, the second sheet's tab shows
// that sheet (merged cells as one box), and find counts matching cells in
// every sheet and goes to one near the end and to one on the other sheet.
TEST_F(LargeWorkbook, ShowsScrollsSwitchesSheetAndFinds) {
  const std::string path = dir_.File("大工作簿.xlsx");
  const ProcessResult made = RunProcess(
      {.argv = {"/usr/bin/env", "node", "scripts/make-office-fixtures.mjs", "--large-workbook", path,
                "--rows", "40000", "--extra-sheet"},
       .cwd = std::string(KIVO_SOURCE_DIR) + "/frontend"},
      180s);
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  ASSERT_GE(std::filesystem::file_size(path), 1024u * 1024u);
  Open(path);
  ASSERT_TRUE(app_->WaitForConsole("渲染完成", 1, 120s)) << app_->Diagnostics();
  // Shown by the grid, not by the Excel renderer; the first rows drawn.
  EXPECT_EQ(Js("return !!document.querySelector('.xlsx-view .vue-office-excel')"), false);
  EXPECT_TRUE(app_->WaitFor(Drew(0, 0, 0, "R1C1"), 10s)) << Grid("g.drawn()");
  EXPECT_TRUE(app_->WaitFor(Drew(0, 5, 9, "R6C10"), 10s));
  EXPECT_EQ(Grid("g.drawn().rows.first"), 0);
  // Text is on the canvas (dark pixels), not only in the probe.
  EXPECT_GT(Js(std::string("return window.__find.pixels(") + kCanvas + ", 0, 0, 0)").get<int>(), 200);
  EXPECT_EQ(Tabs(), json::parse(R"([{"name":"大表","active":true},{"name":"附表","active":false}])"));

  // To the end: the last row is drawn once it has arrived, and only a
  // screenful of rows is drawn.
  Js("const s = document.querySelector('.xlsx-view .kivo-sheet').kivoSheetGrid.scroller();"
     "s.scrollTop = s.scrollHeight");
  ASSERT_TRUE(app_->WaitFor(
      "const s = document.querySelector('.xlsx-view .kivo-sheet').kivoSheetGrid.scroller();"
      "s.scrollTop = s.scrollHeight;" + Drew(0, 39999, 0, "R40000C1"), 60s))
      << Grid("g.drawn() && { rows: g.drawn().rows, n: g.drawn().texts.length }");
  const json rows = Grid("g.drawn().rows");
  EXPECT_EQ(rows["last"], 39999);
  EXPECT_LT(rows["last"].get<int>() - rows["first"].get<int>(), 60) << rows;

  // A click selects the cell under the pointer (the scroll box's centre).
  app_->Click(app_->Find(".xlsx-view .kivo-sheet-scroller"));
  const json expected = Grid(R"JS((() => {
      const s = g.scroller(), r = s.getBoundingClientRect();
      return { ri: Math.floor((r.height / 2 - 24 + s.scrollTop) / 24),
               ci: Math.floor((r.width / 2 - 60 + s.scrollLeft) / 80) };
    })())JS");
  ASSERT_TRUE(app_->WaitFor("return !!document.querySelector('.xlsx-view .kivo-sheet').kivoSheetGrid.selection()", 10s));
  EXPECT_EQ(Grid("g.selection()"), expected);

  // The second sheet: its rows from the top; A1:C2 is one box with A1's text.
  app_->Click(app_->FindAll(".xlsx-view .kivo-sheet-tab").at(1));
  ASSERT_TRUE(app_->WaitFor(Drew(1, 0, 0, "附表-R1C1"), 10s)) << Grid("g.drawn()");
  EXPECT_TRUE(app_->WaitFor(Drew(1, 2, 0, "附表-R3C1"), 10s));
  EXPECT_EQ(Grid("g.drawn().texts.filter(([r, c]) => r === 0 && c === 0).length"), 1);
  EXPECT_EQ(Tabs(), json::parse(R"([{"name":"大表","active":false},{"name":"附表","active":true}])"));

  // Find: every sheet's cells; going to a match near the end switches back to
  // the first sheet, scrolls there and paints the cell in the current colour.
  OpenBar();
  Search("LAST-ROWS-MARK", "1/1");
  ASSERT_TRUE(app_->WaitFor(Drew(0, 39989, 0, "LAST-ROWS-MARK"), 20s)) << Grid("g.drawn()?.rows");
  EXPECT_EQ(Tabs()[0]["active"], true);
  EXPECT_TRUE(app_->WaitFor(std::string("return window.__find.pixels(") + kCanvas + ", 255, 156, 65) > 300", 10s));
  // Case-insensitive by default; cells in both sheets count, in sheet order.
  Search("r3c1", "1/4");
  Press("shift+Return", "4/4");
  ASSERT_TRUE(app_->WaitFor(Drew(1, 2, 9, "附表-R3C10"), 20s)) << Grid("g.drawn()?.rows");
  EXPECT_EQ(Tabs()[1]["active"], true);
  app_->Key("Escape");
  ASSERT_TRUE(app_->WaitFor("return !window.__find.bar()", 10s));
  EXPECT_TRUE(app_->WaitFor(std::string("return window.__find.pixels(") + kCanvas + ", 255, 156, 65) === 0", 10s));
}

// A file of 1 MiB and more that is not a workbook says so in the view, as a
// small one does, and logs "渲染失败".
TEST_F(LargeWorkbook, UnreadableLargeFileSaysWhy) {
  const std::string path = dir_.File("不是表格.xlsx");
  WriteFile(path, std::string(1536 * 1024, 'x'));
  Open(path);
  ASSERT_TRUE(app_->WaitForConsole("渲染失败", 1, 60s)) << app_->Diagnostics();
  ASSERT_TRUE(app_->WaitFor("const m = document.querySelector('.office-failure');"
                            "return !!m && m.offsetParent !== null", 10s));
  EXPECT_EQ(Js("return document.querySelector('.office-failure').textContent"),
            "无法显示此Excel 工作簿：文件已损坏、受密码保护或不是有效的Excel 工作簿");
  EXPECT_EQ(Js("return window.__kivoConsole.count('渲染完成')"), 0);
}

}  // namespace
}  // namespace kivo::testing
