// The Word, Excel and PDF views and the start page in the real app: each
// renderer fetches its file from the loopback file endpoint by a path with
// spaces, a colon and Chinese letters; Word pages on the grey backdrop; sheet
// tabs; the PDF view's scale rule, batches and lazy drawing; Chinese text from
// the bundled character maps; the empty failure states; and no request to
// anywhere but the page's own assets and the endpoint.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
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

// Page-side helpers, installed once per app before any view logs.
constexpr char kHelpers[] = R"JS(
window.__office = {
  // The endpoint's origin and its file URLs' start, as the app reports them.
  origin: null,
  files: null,
  // Every resource the page asked for from anywhere but its own assets and
  // the file endpoint.
  offsite() {
    const urls = performance.getEntriesByType('resource').map((e) => e.name);
    for (const el of document.querySelectorAll('script[src], link[href], img[src], iframe[src]')) {
      urls.push(el.src || el.href);
    }
    return urls.filter((u) => !u.startsWith('kivo://app/') && !u.startsWith('data:') &&
                              !u.startsWith('blob:') && !u.startsWith(this.files));
  },
  endpointRequests() {
    return performance.getEntriesByType('resource').map((e) => e.name)
        .filter((u) => u.startsWith(this.origin + '/'));
  },
  pdfBox() { return document.querySelector('.vue-office-pdf'); },
  pdfBand() { return document.querySelector('.vue-office-pdf-wrapper'); },
  pdfPages() {
    const band = this.pdfBand();
    return band ? [...band.querySelectorAll('canvas')].map((c) => ({
      id: Number(c.dataset.id), width: c.width, height: c.height,
      boxWidth: parseFloat(c.style.width), boxHeight: parseFloat(c.style.height),
      top: parseFloat(c.style.top),
    })) : [];
  },
  pdfIds() { return this.pdfPages().map((p) => p.id); },
  // Pixels of `canvas` within 40 of the colour (r, g, b) in every channel.
  pixels(canvas, r, g, b) {
    const d = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i + 3] > 0 && Math.abs(d[i] - r) < 40 && Math.abs(d[i + 1] - g) < 40 &&
          Math.abs(d[i + 2] - b) < 40) n++;
    }
    return n;
  },
  sheetTabs() {
    return [...document.querySelectorAll('.x-spreadsheet-bottombar .x-spreadsheet-menu > li')]
        .slice(1).map((li) => ({ name: li.textContent, active: li.classList.contains('active') }));
  },
  gridCanvas() { return document.querySelector('.vue-office-excel canvas'); },
  // Height of the current page in the view area (the area under the tab strip).
  pageHeight() { return document.querySelector('.tabs-view-page').getBoundingClientRect().height; },
};
)JS";

// The endpoint as the app reports it to the page.
struct Endpoint {
  std::string origin;  // http://127.0.0.1:<port>
  std::string key;
  int port = 0;

  // The URL the views give their renderer: the endpoint, the key, then the
  // path as one URI component (encodeURIComponent's rule).
  std::string Url(const std::string& path) const { return origin + "/" + key + Tail(path); }
  // The same URL as the page logs it, without the key.
  std::string Logged(const std::string& path) const { return origin + "/***" + Tail(path); }

  static std::string Tail(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "/file/";
    for (unsigned char c : path) {
      if (std::isalnum(c) ||
          std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
    return out;
  }
};

// A folder whose name holds spaces, a colon and Chinese letters.
std::string OddFolder(const TempDir& dir) {
  const std::string folder = dir.File("文档 目录:1");
  std::filesystem::create_directories(folder);
  return folder;
}

class OfficeViews : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<KivoDriver>(OfficeAppOptions(dir_));
    ASSERT_TRUE(app_->Start()) << app_->Diagnostics();
    app_->CaptureConsole();
    app_->Execute(kHelpers);
    // The renderers must reach this app's endpoint, whose address and key
    // the page learns from the host.
    const json info = app_->CallHost("FileEndpoint");
    ASSERT_EQ(info["ok"], true) << info;
    endpoint_.origin = info["value"]["origin"];
    endpoint_.key = info["value"]["key"];
    ASSERT_EQ(endpoint_.origin.rfind("http://127.0.0.1:", 0), 0u) << endpoint_.origin;
    endpoint_.port = std::stoi(endpoint_.origin.substr(17));
    app_->Execute("window.__office.origin = arguments[0]; window.__office.files = arguments[1]",
                  json::array({endpoint_.origin, endpoint_.origin + "/" + endpoint_.key + "/file/"}));
    const std::string probe = dir_.File("probe.txt");
    WriteFile(probe, "probe");
    httplib::Client client("127.0.0.1", endpoint_.port);
    client.set_connection_timeout(5, 0);
    client.set_url_encode(false);
    auto res = client.Get("/" + endpoint_.key + Endpoint::Tail(probe));
    ASSERT_TRUE(res && res->status == 200 && res->body == "probe")
        << "no file endpoint at " << endpoint_.origin;
    ASSERT_TRUE(EndpointServed(probe, 5))
        << endpoint_.origin << " is answered by another program than this app\n"
        << app_->Diagnostics();
    // Without the key the endpoint gives nothing away.
    auto refused = client.Get(Endpoint::Tail(probe));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
  }

  // Opens `path` the way the host hands a file over (a dropped file or one
  // given to a second start): the page picks the view by the extension.
  void Open(const std::string& path) {
    app_->Execute("window.__kivoHost.dispatch('PluginOpenFile', ['md', arguments[0]])",
                  json::array({path}));
  }

  json Js(const std::string& script) { return app_->Execute(script); }

  // The endpoint's debug line for a request of `path` of `size` bytes.
  bool EndpointServed(const std::string& path, size_t size) {
    return app_->process()->WaitForOutput(
        "!!!!------------" + path + "; " + std::to_string(size) + "\n", 10s, /*in_stderr=*/true);
  }

  TempDir dir_;
  std::unique_ptr<KivoDriver> app_;
  Endpoint endpoint_;
};

// The start page: an empty read-only grid in a card without title that fills
// the area under the tab strip, and no request for any file.
TEST_F(OfficeViews, StartPageShowsAnEmptyGridAndRequestsNothing) {
  ASSERT_TRUE(
      app_->WaitFor("return !!document.querySelector('.ant-card .vue-office-excel canvas')"))
      << app_->Diagnostics();
  std::this_thread::sleep_for(1500ms);
  json page = Js(R"JS(
    const card = document.querySelector('.ant-card');
    const grid = card.querySelector('.vue-office-excel');
    return {
      hash: location.hash,
      title: !!card.querySelector('.ant-card-head'),
      height: grid.getBoundingClientRect().height,
      cardHeight: card.getBoundingClientRect().height,
      page: window.__office.pageHeight(),
      body: (() => {
        const body = card.querySelector('.ant-card-body'), style = getComputedStyle(body);
        return body.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
      })(),
      toolbar: [...document.querySelectorAll('.x-spreadsheet-toolbar')]
          .some((t) => t.offsetParent !== null),
      tabs: window.__office.sheetTabs().length,
      endpoint: window.__office.endpointRequests(),
      offsite: window.__office.offsite(),
    };)JS");
  EXPECT_EQ(page["hash"], "#/");
  EXPECT_EQ(page["title"], false);
  EXPECT_NEAR(page["height"].get<double>(), page["body"].get<double>(), 1.0) << page;
  EXPECT_EQ(page["cardHeight"], page["page"]) << page;
  EXPECT_EQ(page["toolbar"], false);
  EXPECT_EQ(page["tabs"], 1);
  EXPECT_EQ(page["endpoint"], json::array());
  EXPECT_EQ(page["offsite"], json::array());
  EXPECT_EQ(Js("return window.__kivoConsole.lines.filter((l) => l.startsWith('渲染'))"), json::array());
  // The only file the endpoint served is the set-up's probe.
  const std::string err = app_->process()->Err();
  const size_t served = err.find("!!!!------------");
  ASSERT_NE(served, std::string::npos);
  EXPECT_EQ(err.find("!!!!------------", served + 1), std::string::npos) << err;
}

// A Word file from an odd path: three white pages on the grey backdrop; the
// third starts where Word last broke the page.
TEST_F(OfficeViews, WordShowsWhitePagesOnTheGreyBackdrop) {
  const std::string path = OddFolder(dir_) + "/报告 草稿.docx";
  const std::string bytes = OfficeFixture("sample.docx");
  WriteFile(path, bytes);
  Open(path);
  ASSERT_TRUE(app_->WaitForConsole("渲染完成")) << app_->ConsoleLines() << app_->Diagnostics();
  EXPECT_TRUE(EndpointServed(path, bytes.size())) << app_->process()->Err();

  json page = Js(R"JS(
    const root = document.querySelector('.vue-office-docx');
    const backdrop = root.querySelector('.docx-wrapper');
    const style = getComputedStyle(backdrop);
    const pages = [...backdrop.querySelectorAll(':scope > section.docx')];
    return {
      height: root.getBoundingClientRect().height,
      page: window.__office.pageHeight(),
      scrolls: getComputedStyle(root).overflowY,
      backdrop: style.backgroundColor,
      padding: [style.paddingTop, style.paddingLeft, style.paddingRight],
      pages: pages.map((p) => ({
        background: getComputedStyle(p).backgroundColor,
        shadow: getComputedStyle(p).boxShadow !== 'none',
        gap: getComputedStyle(p).marginBottom,
        text: p.textContent,
      })),
    };)JS");
  EXPECT_EQ(page["height"], page["page"]);
  EXPECT_EQ(page["scrolls"], "auto");
  EXPECT_EQ(page["backdrop"], "rgb(128, 128, 128)");
  EXPECT_EQ(page["padding"], json::array({"30px", "30px", "30px"}));
  ASSERT_EQ(page["pages"].size(), 3u) << page;
  for (size_t i = 0; i < 3; ++i) {
    const json& p = page["pages"][i];
    EXPECT_EQ(p["background"], "rgb(255, 255, 255)");
    EXPECT_EQ(p["shadow"], true);
    EXPECT_EQ(p["gap"], "5px");
    const std::string text = p["text"];
    EXPECT_NE(text.find("DOCX-PAGE-" + std::to_string(i + 1)), std::string::npos) << text;
    EXPECT_NE(text.find("页眉 Kivo 测试文档"), std::string::npos) << text;
  }
  EXPECT_EQ(Js("return window.__office.offsite()"), json::array());
}

// A .docx holding plain text: the failure line names the URL, the area is empty.
TEST_F(OfficeViews, WordFileThatIsNotWordLeavesAnEmptyArea) {
  const std::string path = OddFolder(dir_) + "/纯文本 a:b.docx";
  WriteFile(path, "just some text, not a document\n");
  Open(path);
  const std::string failure = "渲染失败 doc: " + endpoint_.Logged(path);
  ASSERT_TRUE(app_->WaitForConsole(failure)) << app_->ConsoleLines() << "\nwanted: " << failure;
  EXPECT_EQ(Js("return window.__kivoConsole.count('渲染完成')"), 0);
  EXPECT_EQ(Js("return document.querySelector('.vue-office-docx-main').innerHTML"), "");
  // The key reaches neither the page's log nor the app's output.
  EXPECT_EQ(app_->ConsoleLines().dump().find(endpoint_.key), std::string::npos) << app_->ConsoleLines();
  EXPECT_EQ(app_->process()->Out().find(endpoint_.key), std::string::npos);
  EXPECT_EQ(app_->process()->Err().find(endpoint_.key), std::string::npos);
}

// A workbook: one tab per sheet, the first selected; clicking a tab shows that
// sheet (the image of the third sheet appears on the grid, and goes again).
TEST_F(OfficeViews, WorkbookShowsOneTabPerSheetAndSwitchesSheets) {
  const std::string path = OddFolder(dir_) + "/表格 一:季度.xlsx";
  const std::string bytes = OfficeFixture("workbook.xlsx");
  WriteFile(path, bytes);
  Open(path);
  ASSERT_TRUE(app_->WaitForConsole("渲染完成")) << app_->ConsoleLines() << app_->Diagnostics();
  EXPECT_TRUE(EndpointServed(path, bytes.size())) << app_->process()->Err();

  json tabs = Js("return window.__office.sheetTabs()");
  ASSERT_EQ(tabs, json::parse(R"([{"name":"销售","active":true},{"name":"Summary","active":false},
                                  {"name":"图片","active":false}])"));
  const std::string red =
      "return window.__office.pixels(window.__office.gridCanvas(), 220, 40, 40)";
  EXPECT_EQ(Js(red), 0);
  EXPECT_EQ(Js("return document.querySelector('.vue-office-excel').getBoundingClientRect().height"),
            Js("return window.__office.pageHeight()"));

  std::vector<std::string> items =
      app_->FindAll(".x-spreadsheet-bottombar .x-spreadsheet-menu > li");
  ASSERT_EQ(items.size(), 4u);
  app_->Click(items[3]);
  ASSERT_TRUE(app_->WaitFor("return window.__office.sheetTabs()[2].active"));
  // The image: 96 x 96 pixels, a quarter of it red.
  EXPECT_TRUE(app_->WaitFor(red + " > 1000", 10s)) << Js(red);
  app_->Click(items[2]);
  ASSERT_TRUE(app_->WaitFor("return window.__office.sheetTabs()[1].active"));
  EXPECT_TRUE(app_->WaitFor(red + " === 0", 10s)) << Js(red);
  EXPECT_EQ(Js("return window.__office.sheetTabs().filter((t) => t.active).length"), 1);
}

// Word, Excel and PDF views render again when another program changes their
// file: each kind is opened while its file is still a few bytes of text, and
// shows the document once the file is replaced (renamed over, as editors
// save) or rewritten in place.
TEST_F(OfficeViews, ViewsRenderAgainWhenTheirFileChanges) {
  struct Case {
    const char* name;
    const char* fixture;
    bool by_rename;
    std::string failure;  // the view's log line for a file it cannot show
  } cases[] = {
      {"changing.docx", "sample.docx", true, "渲染失败 doc: " + endpoint_.Logged(dir_.File("changing.docx"))},
      {"changing.xlsx", "workbook.xlsx", false, "渲染失败"},
      {"changing.pdf", "mixed.pdf", true, "渲染失败 pdf"},
  };
  int rendered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(c.name);
    WriteFile(path, "not a document yet\n");
    Open(path);
    ASSERT_TRUE(app_->WaitForConsole(c.failure)) << app_->ConsoleLines() << app_->Diagnostics();
    EXPECT_EQ(Js("return window.__kivoConsole.count('渲染完成')"), rendered) << app_->ConsoleLines();
    const std::string bytes = OfficeFixture(c.fixture);
    if (c.by_rename) {
      WriteFile(path + ".new", bytes);
      std::filesystem::rename(path + ".new", path);
    } else {
      WriteFile(path, bytes);
    }
    ASSERT_TRUE(app_->WaitForConsole("渲染完成", ++rendered)) << app_->ConsoleLines() << app_->Diagnostics();
    EXPECT_TRUE(EndpointServed(path, bytes.size())) << app_->process()->Err();
  }
}

// A 20-page PDF: the first batch only at load; scrolling to the end draws the
// last pages and removes the first ones; every batch logs "渲染完成".
TEST_F(OfficeViews, PdfDrawsABatchAtLoadAndFollowsTheScroll) {
  const std::string path = OddFolder(dir_) + "/二十 页:20.pdf";
  const std::string bytes = OfficeFixture("pages-20.pdf");
  WriteFile(path, bytes);
  Open(path);
  ASSERT_TRUE(app_->WaitForConsole("渲染完成")) << app_->ConsoleLines() << app_->Diagnostics();
  EXPECT_TRUE(EndpointServed(path, bytes.size())) << app_->process()->Err();

  json layout = Js(R"JS(
    const box = window.__office.pdfBox(), band = window.__office.pdfBand();
    return { boxHeight: box.clientHeight, page: window.__office.pageHeight(),
             toolbar: document.querySelector('.pdf-toolbar').getBoundingClientRect().height,
             bandWidth: band.getBoundingClientRect().width, bandHeight: band.style.height,
             padding: getComputedStyle(band).paddingTop, background: getComputedStyle(band).backgroundColor,
             ratio: window.devicePixelRatio, pages: window.__office.pdfPages() };)JS");
  const double available = layout["bandWidth"].get<double>() - 20;
  ASSERT_LE(400, available) << "the window is too narrow for this test";
  // 400 x 300 pt, no wider than the band: scale 2, canvas at twice that.
  const int factor = layout["ratio"].get<double>() > 2 ? 3 : 4;  // scale x pixel factor
  const int slot = 600 + 10;
  const int count = static_cast<int>(std::ceil(layout["boxHeight"].get<double>() / slot)) + 4;
  // The renderer fills the view area under the view's toolbar.
  EXPECT_NEAR(layout["boxHeight"].get<double>() + layout["toolbar"].get<double>(),
              layout["page"].get<double>(), 1.0);
  EXPECT_EQ(layout["bandHeight"], std::to_string(slot * 20 - 10) + "px");
  EXPECT_EQ(layout["padding"], "30px");
  EXPECT_EQ(layout["background"], "rgb(128, 128, 128)");
  ASSERT_EQ(layout["pages"].size(), static_cast<size_t>(count)) << layout;
  for (int i = 0; i < count; ++i) {
    const json& p = layout["pages"][i];
    EXPECT_EQ(p["id"], i + 1);
    EXPECT_EQ(p["width"], 400 * factor);
    EXPECT_EQ(p["height"], 300 * factor);
    EXPECT_EQ(p["boxWidth"], 800);
    EXPECT_EQ(p["boxHeight"], 600);
    EXPECT_EQ(p["top"], i * slot + 30);
  }

  // To the end: the window of pages around the scroll offset.
  const int scroll =
      Js("const b = window.__office.pdfBox(); b.scrollTop = b.scrollHeight; return b.scrollTop")
          .get<int>();
  ASSERT_TRUE(app_->WaitForConsole("渲染完成", 2)) << app_->ConsoleLines();
  const int first = std::max(1, (std::max(scroll - 30, 0) / slot) - 1);
  const int last = std::min(first + count - 1, 20);
  ASSERT_EQ(last, 20);
  json expected = json::array();
  for (int id = first; id <= last; ++id) expected.push_back(id);
  EXPECT_TRUE(app_->WaitFor("return JSON.stringify(window.__office.pdfIds()) === " +
                            json(expected.dump()).dump()))
      << Js("return window.__office.pdfIds()") << " wanted " << expected;
  EXPECT_EQ(Js("return window.__office.pdfPages().filter((p) => p.id === 20)[0].top"),
            19 * slot + 30);

  // Back to the top: the far pages lose their canvases again.
  Js("window.__office.pdfBox().scrollTop = 0");
  ASSERT_TRUE(app_->WaitForConsole("渲染完成", 3)) << app_->ConsoleLines();
  expected = json::array();
  for (int id = 1; id <= count; ++id) expected.push_back(id);
  EXPECT_TRUE(app_->WaitFor("return JSON.stringify(window.__office.pdfIds()) === " +
                            json(expected.dump()).dump()))
      << Js("return window.__office.pdfIds()");
  EXPECT_EQ(Js("return window.__office.offsite()"), json::array());
}

// The scale rule: a first page more than twice the available width is drawn
// at scale 0.5; one no wider than the available width at scale 2, then shrunk
// to that width where it is wider. Pages of another shape keep their
// proportions.
TEST_F(OfficeViews, PdfScaleFollowsTheFirstPageWidth) {
  const std::string folder = OddFolder(dir_);
  struct Case {
    std::string file;
    double width, height, scale;
  };
  for (const Case& c : {Case{"wide.pdf", 5000, 500, 0.5}, Case{"shrink.pdf", 1000, 400, 2}}) {
    SCOPED_TRACE(c.file);
    const std::string path = folder + "/" + c.file;
    WriteFile(path, OfficeFixture(c.file));
    const int before = Js("return window.__kivoConsole.count('渲染完成')").get<int>();
    Open(path);
    ASSERT_TRUE(app_->WaitForConsole("渲染完成", before + 1)) << app_->ConsoleLines() << app_->Diagnostics();
    json layout = Js(R"JS(
      return { bandWidth: window.__office.pdfBand().getBoundingClientRect().width,
               ratio: window.devicePixelRatio, pages: window.__office.pdfPages() };)JS");
    const double available = layout["bandWidth"].get<double>() - 20;
    if (c.scale == 0.5) {
      ASSERT_GT(c.width, 2 * available);
    } else {
      ASSERT_LE(c.width, available);
      ASSERT_GT(c.width * 2, available) << "the case must shrink";
    }
    const double pixel = layout["ratio"].get<double>() > 2 ? 1.5 : 2;
    const json& p = layout["pages"][0];
    EXPECT_EQ(p["id"], 1);
    EXPECT_EQ(p["width"], std::floor(c.width * c.scale * pixel));
    EXPECT_EQ(p["height"], std::floor(c.height * c.scale * pixel));
    // Shown at that scale, then shrunk proportionally to the available width.
    const double shown = std::floor(c.width * c.scale);
    ASSERT_GT(shown, available);
    EXPECT_EQ(p["boxWidth"], std::floor(available));
    EXPECT_EQ(p["boxHeight"], std::floor(std::floor(c.height * c.scale) * available / shown));
  }

  // Portrait first page (300 x 400 pt, scale 2: box 600 x 800), then a 4:3
  // and a 4:1 page, each in its own proportions within the band.
  const std::string path = folder + "/mixed.pdf";
  WriteFile(path, OfficeFixture("mixed.pdf"));
  const int before = Js("return window.__kivoConsole.count('渲染完成')").get<int>();
  Open(path);
  ASSERT_TRUE(app_->WaitForConsole("渲染完成", before + 1)) << app_->ConsoleLines();
  json layout = Js(R"JS(
    return { available: window.__office.pdfBand().getBoundingClientRect().width - 20,
             pages: window.__office.pdfPages() };)JS");
  const double available = layout["available"];
  ASSERT_LT(1066, available);
  ASSERT_GT(3200, available);
  const json& pages = layout["pages"];
  ASSERT_EQ(pages.size(), 3u) << layout;
  EXPECT_EQ(pages[0]["boxWidth"], 600);
  EXPECT_EQ(pages[0]["boxHeight"], 800);
  EXPECT_NEAR(pages[1]["boxWidth"].get<double>(), 800 * 4.0 / 3, 2);
  EXPECT_EQ(pages[1]["boxHeight"], 800);
  EXPECT_EQ(pages[2]["boxWidth"], std::floor(available));
  EXPECT_NEAR(pages[2]["boxHeight"].get<double>(), available / 4, 2);
  for (const json& p : pages) {
    const double shape = p["width"].get<double>() / p["height"].get<double>();
    EXPECT_NEAR(p["boxWidth"].get<double>() / p["boxHeight"].get<double>(), shape, 0.02 * shape)
        << p;
  }
}

// Chinese text in a font without embedded glyphs needs character maps: they
// come from the page's own assets, so the text shows with no network.
TEST_F(OfficeViews, PdfChineseTextRendersFromBundledCharacterMaps) {
  const std::string path = OddFolder(dir_) + "/中文.pdf";
  WriteFile(path, OfficeFixture("cjk.pdf"));
  Open(path);
  ASSERT_TRUE(app_->WaitForConsole("渲染完成")) << app_->ConsoleLines() << app_->Diagnostics();
  // The page holds only the Chinese text: without the maps it stays white.
  const int dark =
      Js("return window.__office.pixels(window.__office.pdfBand().querySelector('canvas'), 0, 0, "
         "0)")
          .get<int>();
  EXPECT_GT(dark, 2000);
  EXPECT_EQ(Js("return window.__office.offsite()"), json::array());
  EXPECT_EQ(Js("return window.__kivoConsole.count('渲染失败 pdf')"), 0);
}

// A file deleted after it was opened: coming back to its tab renders it anew
// and shows the renderer's empty failure state.
TEST_F(OfficeViews, DeletedFilesShowTheEmptyFailureStateWhenTheirTabReturns) {
  const std::string folder = OddFolder(dir_);
  const std::string pdf = folder + "/gone 1.pdf", xlsx = folder + "/gone 2.xlsx",
                    docx = folder + "/gone 3.docx", last = folder + "/last.docx";
  WriteFile(pdf, OfficeFixture("pages-20.pdf"));
  WriteFile(xlsx, OfficeFixture("workbook.xlsx"));
  WriteFile(docx, OfficeFixture("sample.docx"));
  WriteFile(last, OfficeFixture("sample.docx"));
  int rendered = 0;
  for (const std::string& path : {pdf, xlsx, docx, last}) {
    Open(path);
    ASSERT_TRUE(app_->WaitForConsole("渲染完成", ++rendered)) << path << app_->ConsoleLines();
  }
  std::filesystem::remove(pdf);
  std::filesystem::remove(xlsx);
  std::filesystem::remove(docx);

  Open(pdf);
  ASSERT_TRUE(app_->WaitForConsole("渲染失败 pdf")) << app_->ConsoleLines();
  EXPECT_TRUE(
      app_->WaitFor("const b = window.__office.pdfBand();"
                    "return b && b.getBoundingClientRect().height === 60 &&"
                    "  !b.querySelector('canvas')"))
      << Js("return window.__office.pdfBand().outerHTML.slice(0, 300)");

  Open(xlsx);
  ASSERT_TRUE(app_->WaitForConsole("渲染失败")) << app_->ConsoleLines();
  EXPECT_EQ(Js("return window.__office.sheetTabs().length"), 1);
  EXPECT_EQ(Js("return window.__office.pixels(window.__office.gridCanvas(), 220, 40, 40)"), 0);

  Open(docx);
  ASSERT_TRUE(app_->WaitForConsole("渲染失败 doc: " + endpoint_.Logged(docx))) << app_->ConsoleLines();
  EXPECT_TRUE(
      app_->WaitFor("return document.querySelector('.vue-office-docx-main')?.innerHTML === ''"));
  EXPECT_EQ(Js("return window.__kivoConsole.count('渲染完成')"), rendered);
}

// The PDF views share one pdf.js worker that stays for the page's life; a
// view discarded after drawing, and one discarded while its document still
// loads, leave no document loaded in it: every document that the worker was
// told to load ("Ready") is ended ("Terminate"). (A document whose view goes
// before the worker answered its request is never told to load.) No worker is
// ended and at most one is started (none when the shared one started before
// the recording).
TEST_F(OfficeViews, PdfViewsEndTheirDocumentsAndKeepTheSharedWorker) {
  Js(R"JS(
    window.__workers = { made: 0, ended: 0, ready: 0, terminate: 0 };
    const Base = window.Worker;
    const post = Base.prototype.postMessage;
    Base.prototype.postMessage = function (message, ...rest) {
      if (message?.action === 'Ready') window.__workers.ready++;
      if (message?.action === 'Terminate') window.__workers.terminate++;
      return post.call(this, message, ...rest);
    };
    const end = Base.prototype.terminate;
    Base.prototype.terminate = function () { window.__workers.ended++; return end.call(this); };
    window.Worker = class extends Base {
      constructor(...args) { super(...args); window.__workers.made++; }
    };)JS");
  const std::string folder = OddFolder(dir_);
  const std::string pdf = folder + "/p.pdf", other = folder + "/o.docx";
  WriteFile(pdf, OfficeFixture("pages-20.pdf"));
  WriteFile(other, OfficeFixture("sample.docx"));

  Open(pdf);
  ASSERT_TRUE(app_->WaitForConsole("渲染完成")) << app_->ConsoleLines() << app_->Diagnostics();
  ASSERT_EQ(Js("return window.__workers.ready"), 1) << Js("return window.__workers");
  Open(other);
  ASSERT_TRUE(app_->WaitForConsole("渲染完成", 2)) << app_->ConsoleLines();
  EXPECT_TRUE(app_->WaitFor("return window.__workers.terminate === 1", 10s))
      << Js("return window.__workers");

  // Back to the PDF, and away again before it can have drawn anything.
  Open(pdf);
  ASSERT_TRUE(app_->WaitFor("return !!window.__office.pdfBox()"));
  Open(other);
  ASSERT_TRUE(app_->WaitForConsole("渲染完成", 3)) << app_->ConsoleLines();
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(app_->WaitFor("return window.__workers.terminate === window.__workers.ready", 20s))
      << Js("return window.__workers");
  EXPECT_EQ(Js("return window.__workers.ended"), 0);
  EXPECT_LE(Js("return window.__workers.made").get<int>(), 1) << Js("return window.__workers");

  // The worker still serves the next document.
  Open(pdf);
  ASSERT_TRUE(app_->WaitForConsole("渲染完成", 4)) << app_->ConsoleLines();
  EXPECT_EQ(Js("return window.__workers.ended"), 0);
  EXPECT_LE(Js("return window.__workers.made").get<int>(), 1) << Js("return window.__workers");
}

}  // namespace
}  // namespace kivo::testing
