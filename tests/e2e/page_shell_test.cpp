// The page shell in the real app: opening files (native dialog, second start,
// host-handed paths), the tab strip and its menus, what survives a restart,
// the locale record and the dark theme.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/kivo_driver.h"
#include "support/temp_dir.h"

namespace kivo::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Page-side helpers, installed after every (re)load of the page.
constexpr char kHelpers[] = R"JS(
window.__ps = {
  tabs: () => [...document.querySelectorAll('.tabs-view .ant-tabs-nav-list .ant-tabs-tab')],
  labels: () => __ps.tabs().map(t => t.textContent.trim()),
  active: () => document.querySelector('.tabs-view .ant-tabs-tab-active')?.textContent.trim() ?? null,
  hash: () => decodeURIComponent(location.hash),
  store: id => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get(id),
  open: path => window.__kivoHost.dispatch('PluginOpenFile', ['md', path]),
  view: () => document.querySelector('.tabs-view-content').firstElementChild,
  menu: () => [...document.querySelectorAll('.ant-dropdown')]
      .find(d => !d.classList.contains('ant-dropdown-hidden') && getComputedStyle(d).display !== 'none'),
  // The visible menu once its opening animation is over: an item clicked
  // while the menu still slides in may not be under the pointer any more.
  menuReady: () => {
    const m = __ps.menu();
    return !!m && !/-(enter|appear|leave)/.test(m.className) &&
        m.getAnimations({subtree: true}).length === 0;
  },
  menuTexts: () => [...__ps.menu().querySelectorAll('.ant-dropdown-menu-item')].map(i => i.textContent.trim()),
  // Marks the visible menu item whose text is `text` for a WebDriver click.
  pick: text => {
    document.querySelectorAll('[data-e2e]').forEach(e => e.removeAttribute('data-e2e'));
    const item = [...__ps.menu().querySelectorAll('.ant-dropdown-menu-item')].find(i => i.textContent.trim() === text);
    item.setAttribute('data-e2e', 'pick');
    return item.classList.contains('ant-dropdown-menu-item-disabled');
  },
  contextMenu: label => {
    const target = __ps.tabs().find(t => t.textContent.trim() === label).querySelector('.ant-tabs-tab-btn > div');
    const r = target.getBoundingClientRect();
    target.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2,
      clientX: r.x + 4, clientY: r.y + 4}));
  },
};
return true;
)JS";

class PageShell : public ::testing::Test {
 protected:
  // Starts an app (on `data_dir` when given) and waits for the tab strip.
  std::unique_ptr<KivoDriver> StartApp(const std::string& data_dir = "",
                                       std::vector<std::string> args = {"--automation"}) {
    KivoDriverOptions o;
    o.data_dir = data_dir;
    o.args = std::move(args);
    auto app = std::make_unique<KivoDriver>(o);
    EXPECT_TRUE(app->Start()) << app->Diagnostics();
    EXPECT_TRUE(app->WaitFor("return !!document.querySelector('.tabs-view')"))
        << app->Diagnostics();
    app->Execute(kHelpers);
    return app;
  }

  void Reload(KivoDriver& app) {
    app.Execute("window.__old = true; location.reload()");
    ASSERT_TRUE(app.WaitFor("return !window.__old && !!document.querySelector('.tabs-view')"));
    app.Execute(kHelpers);
  }

  std::string Doc(const std::string& name, const std::string& text = "# doc\n") {
    const std::string path = dir_.File(name);
    WriteFile(path, text);
    return path;
  }

  // Labels of the shown tabs, the start page's (empty) label left out.
  static json DocLabels(KivoDriver& app) {
    return app.Execute("return __ps.labels().filter(l => l !== '')");
  }
  static bool WaitDocLabels(KivoDriver& app, const json& labels) {
    return app.WaitFor("return JSON.stringify(__ps.labels().filter(l => l !== '')) === " +
                       json(labels.dump()).dump());
  }
  static bool WaitActive(KivoDriver& app, const std::string& label) {
    return app.WaitFor("return __ps.active() === " + json(label).dump());
  }
  static void OpenPath(KivoDriver& app, const std::string& path) {
    app.Execute("__ps.open(arguments[0])", json::array({path}));
  }
  // Opens the context menu of the tab `label` and clicks the item `text`.
  static void TabMenu(KivoDriver& app, const std::string& label, const std::string& text) {
    ASSERT_TRUE(app.WaitFor("return !__ps.menu()"));
    app.Execute("__ps.contextMenu(arguments[0])", json::array({label}));
    ClickMenuItem(app, text);
  }
  // Opens the drop-down at the right end of the strip and clicks `text`.
  static void ExtraMenu(KivoDriver& app, const std::string& text) {
    // A menu still fading out from the last pick would be taken for the new one.
    ASSERT_TRUE(app.WaitFor("return !__ps.menu()"));
    app.Click(app.Find(".tabs-view .ant-dropdown-link"));
    ClickMenuItem(app, text);
  }
  static void ClickMenuItem(KivoDriver& app, const std::string& text) {
    ASSERT_TRUE(app.WaitFor("return __ps.menuReady()"));
    app.Execute("__ps.pick(arguments[0])", json::array({text}));
    app.Click(app.Find("[data-e2e=pick]"));
    ASSERT_TRUE(app.WaitFor("return !__ps.menu()"));
  }
  // Quits with Ctrl+Q. The pause first lets the web view's storage process
  // write what the page stored last: the program's end can cut it short.
  static void Quit(KivoDriver& app) {
    std::this_thread::sleep_for(2s);
    app.Detach();
    app.Key("ctrl+q");
    auto result = app.WaitExit(20s);
    ASSERT_TRUE(result.has_value()) << app.Diagnostics();
    EXPECT_EQ(result->exit_code, 0) << app.Diagnostics();
  }
  // Types `text` into the focused GTK dialog. Characters outside ASCII go in
  // through GTK's own Unicode entry (Ctrl+Shift+U, the code point, space),
  // which needs no keymap change: xdotool's remapped keys can reach a busy
  // dialog after the mapping is gone, and then come out wrong or not at all.
  static void TypeInDialog(const std::string& text) {
    std::string rest = text;
    if (!rest.empty() && rest[0] == '/') {
      // A leading "/" opens the location entry, which swallows keys while it appears.
      Xdotool({"type", "/"});
      std::this_thread::sleep_for(700ms);
      rest = rest.substr(1);
    }
    size_t i = 0;
    while (i < rest.size()) {
      size_t j = i;
      const auto c = static_cast<unsigned char>(rest[i]);
      if (c < 0x80) {
        while (j < rest.size() && static_cast<unsigned char>(rest[j]) < 0x80) ++j;
        Xdotool({"type", "--delay", "40", rest.substr(i, j - i)});
      } else {
        const size_t n = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (j = i + 1; j < i + n && j < rest.size(); ++j) {
          cp = (cp << 6) | (static_cast<unsigned char>(rest[j]) & 0x3F);
        }
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(cp));
        Xdotool({"key", "ctrl+shift+u"});
        Xdotool({"type", "--delay", "40", hex});
        Xdotool({"key", "space"});
      }
      i = j;
    }
  }

  static void Shot(KivoDriver& app, const std::string& name) {
    if (const char* dir = std::getenv("KIVO_E2E_SHOTS"))
      app.Screenshot(std::string(dir) + "/" + name + ".png");
  }

  TempDir dir_;
};

TEST_F(PageShell, OpensFilesFromTheDialogAndFromASecondStart) {
  auto app = StartApp();
  std::filesystem::create_directories(dir_.path() / "我的 笔记");
  const std::string a = Doc("我的 笔记/计划 v2.md");
  const std::string b = Doc("b.md");

  // 文件 › 打开 (Ctrl+O), the native dialog, typed path.
  auto choose = [&](const std::string& path) {
    app->Key("ctrl+o");
    std::string dialog = app->WaitForWindow("选择文件");
    ASSERT_FALSE(dialog.empty());
    Xdotool({"windowfocus", "--sync", dialog});
    TypeInDialog(path);
    std::this_thread::sleep_for(300ms);
    Xdotool({"key", "Return"});
  };
  choose(a);
  ASSERT_TRUE(WaitDocLabels(*app, {"计划 v2"})) << DocLabels(*app);
  EXPECT_TRUE(WaitActive(*app, "计划 v2"));
  EXPECT_EQ(app->Execute("return __ps.hash()"), "#/md/" + a + "/计划 v2");

  // A second start with a Markdown path opens it in the first instance.
  ProcessResult second = RunKivo({b}, app->runtime_dir(), app->app_dir(), app->data_dir());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  ASSERT_TRUE(WaitDocLabels(*app, {"计划 v2", "b"})) << DocLabels(*app);
  EXPECT_TRUE(WaitActive(*app, "b"));
  // Two Markdown files: same route, two pages.
  json entries = app->Execute(
      "return __ps.store('tabs-view').getTabsList.filter(t => t.name === 'md').map(t => "
      "t.fullPath)");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0], entries[1]);

  // Opening an open file selects its tab; no second tab.
  choose(a);
  EXPECT_TRUE(WaitActive(*app, "计划 v2"));
  EXPECT_EQ(DocLabels(*app), json({"计划 v2", "b"}));

  // A file of a kind without a view is refused and logged; the page stays.
  choose(Doc("notes.txt", "x"));
  EXPECT_TRUE(app->process()->WaitForOutput("打开文件失败:", 10s, /*in_stderr=*/true))
      << app->Diagnostics();
  EXPECT_TRUE(WaitActive(*app, "计划 v2"));
  EXPECT_EQ(DocLabels(*app), json({"计划 v2", "b"}));
  Shot(*app, "page-shell-open");
}

TEST_F(PageShell, FirstStartWithAFileOpensItByItsExtension) {
  const std::string path = Doc("data 1.json", "[1, 2]");
  auto app = StartApp("", {"--automation", path});
  EXPECT_TRUE(WaitDocLabels(*app, {"data 1"})) << DocLabels(*app) << app->Diagnostics();
  EXPECT_TRUE(WaitActive(*app, "data 1"));
  EXPECT_EQ(app->Execute("return __ps.hash()"), "#/json/" + path + "/data 1");
}

TEST_F(PageShell, LeavingViewsThatAreStillLoadingShowsTheNextPage) {
  auto app = StartApp();
  const std::string d = Doc("d.json", "{\"k\": 1}");
  OpenPath(*app, d);
  ASSERT_TRUE(WaitActive(*app, "d"));
  ASSERT_TRUE(app->WaitFor("return !!document.querySelector('.tabs-view-content textarea')"));
  // The Markdown views are still setting up when the next page is shown.
  OpenPath(*app, Doc("a.md"));
  OpenPath(*app, Doc("c.md"));
  OpenPath(*app, d);
  EXPECT_TRUE(WaitDocLabels(*app, {"d", "a", "c"}));
  EXPECT_TRUE(WaitActive(*app, "d"));
  EXPECT_TRUE(app->WaitFor("return !!document.querySelector('.tabs-view-content textarea')"))
      << app->Execute("return document.querySelector('.tabs-view-content').innerHTML");
}

TEST_F(PageShell, TabMenusCloseReloadAndSwitch) {
  auto app = StartApp();
  for (const char* name : {"a.md", "b.md", "c.md"}) OpenPath(*app, Doc(name));
  OpenPath(*app, Doc("d.json", "{\"k\": 1}"));
  ASSERT_TRUE(WaitDocLabels(*app, {"a", "b", "c", "d"})) << DocLabels(*app);
  ASSERT_TRUE(WaitActive(*app, "d"));

  // Clicking a tab shows its page.
  app->Execute(
      "__ps.tabs().find(t => t.textContent.trim() === 'a').setAttribute('data-e2e', 'tab')");
  app->Click(app->Find("[data-e2e=tab]"));
  ASSERT_TRUE(WaitActive(*app, "a"));
  EXPECT_EQ(app->Execute("return __ps.hash()"), "#/md/" + dir_.File("a.md") + "/a");

  // Close left on c (a current): a, b and the start page go, c is shown.
  TabMenu(*app, "c", "关闭左侧标签页");
  EXPECT_TRUE(WaitDocLabels(*app, {"c", "d"})) << DocLabels(*app);
  EXPECT_TRUE(WaitActive(*app, "c"));

  // "Reload" is enabled only on the current tab's menu.
  app->Execute("__ps.contextMenu('d')");
  ASSERT_TRUE(app->WaitFor("return !!__ps.menu()"));
  EXPECT_EQ(app->Execute("return __ps.menuTexts()"),
            json({"重新加载", "关闭标签页", "关闭左侧标签页", "关闭右侧标签页", "关闭其它标签页",
                  "关闭全部标签页"}));
  EXPECT_EQ(app->Execute("return __ps.pick('重新加载')"), true);
  EXPECT_EQ(app->Execute("return __ps.pick('关闭右侧标签页')"), false);
  app->Click(app->Find("[data-e2e=pick]"));  // nothing to the right; d is brought forward
  ASSERT_TRUE(app->WaitFor("return !__ps.menu()"));
  EXPECT_TRUE(WaitActive(*app, "d"));
  EXPECT_EQ(DocLabels(*app), json({"c", "d"}));

  // The JSON view keeps its state while another tab is shown...
  ASSERT_TRUE(app->WaitFor("return !!__ps.view()"))
      << app->Execute(
             "return [location.hash, document.querySelector('.tabs-view-content').outerHTML]")
      << app->ExecuteAsync(
             "const done = arguments[0]; const t = setTimeout(() => done('no frame'), 3000);"
             "requestAnimationFrame(() => { clearTimeout(t); done('frame') })")
      << app->Execute("return [document.visibilityState, document.hasFocus()]")
      << app->Diagnostics();
  app->Execute("window.__dView = __ps.view()");
  app->Execute("__ps.tabs().find(t => t.textContent.trim() === 'c').click()");
  ASSERT_TRUE(WaitActive(*app, "c"));
  app->Execute("__ps.tabs().find(t => t.textContent.trim() === 'd').click()");
  ASSERT_TRUE(WaitActive(*app, "d"));
  ASSERT_TRUE(app->WaitFor("return __ps.view() === window.__dView"));
  // ...and the drop-down's reload builds it anew on the same page.
  ExtraMenu(*app, "重新加载");
  ASSERT_TRUE(app->WaitFor("return !!__ps.view() && __ps.view() !== window.__dView"));
  EXPECT_EQ(app->Execute("return __ps.hash()"), "#/json/" + dir_.File("d.json") + "/d");
  EXPECT_EQ(DocLabels(*app), json({"c", "d"}));

  // The close icon of the current tab shows the last entry of the list.
  app->Execute("__ps.tabs().find(t => t.textContent.trim() === 'c').click()");
  ASSERT_TRUE(WaitActive(*app, "c"));
  app->Click(app->Find(".tabs-view .ant-tabs-tab-active .ant-tabs-tab-remove"));
  EXPECT_TRUE(WaitDocLabels(*app, {"d"}));
  EXPECT_TRUE(WaitActive(*app, "d"));

  // The only tab left can't be closed: a warning toast, the tab stays.
  TabMenu(*app, "d", "关闭标签页");
  EXPECT_TRUE(
      app->WaitFor("return [...document.querySelectorAll('.ant-message-notice')]"
                   ".some(n => n.textContent.includes('这已经是最后一页，不能再关闭了！'))"));
  EXPECT_EQ(DocLabels(*app), json({"d"}));
  Shot(*app, "page-shell-last-tab");

  // Close others from a tab that is not current.
  OpenPath(*app, dir_.File("a.md"));
  OpenPath(*app, dir_.File("b.md"));
  ASSERT_TRUE(WaitDocLabels(*app, {"d", "a", "b"}));
  ASSERT_TRUE(WaitActive(*app, "b"));
  TabMenu(*app, "a", "关闭其它标签页");
  EXPECT_TRUE(WaitDocLabels(*app, {"a"}));
  EXPECT_TRUE(WaitActive(*app, "a"));

  // Close all while a file is shown: the start page becomes the only tab.
  OpenPath(*app, dir_.File("b.md"));
  ASSERT_TRUE(WaitActive(*app, "b"));
  ExtraMenu(*app, "关闭全部标签页");
  ASSERT_TRUE(
      app->WaitFor("return __ps.hash() === '#/' && JSON.stringify(__ps.labels()) === '[\"\"]'"))
      << app->Execute("return __ps.labels()");
  EXPECT_EQ(app->Execute("return __ps.store('tabs-view').tabsList.map(t => t.name)"),
            json({"index"}));
  // Done again on the start page, it leaves the strip empty.
  ExtraMenu(*app, "关闭全部标签页");
  EXPECT_TRUE(app->WaitFor("return __ps.labels().length === 0"));
  EXPECT_EQ(app->Execute("return __ps.hash()"), "#/");
}

TEST_F(PageShell, RestartKeepsTheTabsTheUnloadRuleLeaves) {
  TempDir data;
  {
    auto app = StartApp(data.path().string());
    for (const char* name : {"a.md", "b.md", "c.md"}) OpenPath(*app, Doc(name));
    ASSERT_TRUE(WaitDocLabels(*app, {"a", "b", "c"}));
    app->Execute("__ps.tabs().find(t => t.textContent.trim() === 'b').click()");
    ASSERT_TRUE(WaitActive(*app, "b"));
    Quit(*app);
  }
  {
    // cacheTabs off: only the tab that was shown comes back, not active.
    auto app = StartApp(data.path().string());
    EXPECT_TRUE(WaitDocLabels(*app, {"b"})) << DocLabels(*app);
    EXPECT_EQ(app->Execute("return __ps.hash()"), "#/");
    EXPECT_EQ(app->Execute("return __ps.active()"), nullptr);
    // With cacheTabs on, the whole list survives.
    app->Execute("__ps.store('layout-setting').updateLayoutSetting({cacheTabs: true})");
    OpenPath(*app, dir_.File("c.md"));
    OpenPath(*app, dir_.File("a.md"));
    ASSERT_TRUE(WaitDocLabels(*app, {"b", "c", "a"}));
    Quit(*app);
  }
  auto app = StartApp(data.path().string());
  EXPECT_TRUE(WaitDocLabels(*app, {"b", "c", "a"})) << DocLabels(*app);
}

TEST_F(PageShell, LocaleRecordPicksTheCatalogue) {
  auto app = StartApp();
  EXPECT_EQ(app->Execute("return document.documentElement.lang"), "zh_CN");
  app->Execute("localStorage.setItem('LOCALE__', JSON.stringify({value: 'en', expire: null}))");
  Reload(*app);
  EXPECT_EQ(app->Execute("return document.documentElement.lang"), "en");
  OpenPath(*app, Doc("a.md"));
  ASSERT_TRUE(WaitActive(*app, "a"));
  app->Execute("__ps.contextMenu('a')");
  ASSERT_TRUE(app->WaitFor("return !!__ps.menu()"));
  EXPECT_EQ(app->Execute("return __ps.menuTexts()"),
            json({"Refresh current", "Close current", "Close Left", "Close Right", "Close Other",
                  "Close All"}));
  Shot(*app, "page-shell-en-menu");

  // An expired record is removed and the Chinese catalogue is used.
  app->Execute(
      "localStorage.setItem('LOCALE__', JSON.stringify({value: 'en', expire: Date.now() - 1000}))");
  Reload(*app);
  EXPECT_EQ(app->Execute("return document.documentElement.lang"), "zh_CN");
  EXPECT_EQ(app->Execute("return localStorage.getItem('LOCALE__')"), nullptr);
}

TEST_F(PageShell, RealDarkThemeMarksTheRootElement) {
  auto app = StartApp();
  const char* kState =
      "return [document.documentElement.classList.contains('dark'),"
      " getComputedStyle(document.querySelector('.tabs-view')).borderTopColor]";
  ASSERT_TRUE(app->WaitFor("return __ps.store('layout-setting') !== undefined"));
  EXPECT_EQ(app->Execute(kState), json({false, "rgb(238, 238, 238)"}));
  app->Execute("__ps.store('layout-setting').updateLayoutSetting({navTheme: 'realDark'})");
  EXPECT_TRUE(app->WaitFor("return document.documentElement.classList.contains('dark')"));
  EXPECT_EQ(app->Execute(kState), json({true, "rgb(0, 0, 0)"}));
  // The setting is kept: a new start applies it at once.
  Reload(*app);
  EXPECT_TRUE(app->WaitFor("return document.documentElement.classList.contains('dark')"));
  EXPECT_EQ(app->Execute("return JSON.parse(localStorage.getItem('__persisted__layout-setting'))"
                         ".layoutSetting.navTheme"),
            "realDark");
}

}  // namespace
}  // namespace kivo::testing
