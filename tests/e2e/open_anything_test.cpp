// Every way of handing Kivo a file opens every type the same way: later
// starts from other folders (relative paths, any case, several at once,
// refusals shown), and the recent-files list kept in data.db across a restart.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include "support/kivo_driver.h"
#include "support/temp_dir.h"

namespace kivo::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kOffice = fs::path(KIVO_SOURCE_DIR) / "tests/fixtures/office";

constexpr char kLabels[] =
    "return [...document.querySelectorAll('.tabs-view .ant-tabs-tab')]"
    ".map(t => t.textContent.trim()).filter(l => l !== '')";

bool WaitLabels(KivoDriver& app, const json& labels) {
  return app.WaitFor(std::string(kLabels).replace(0, 7, "return JSON.stringify(") + ") === " +
                     json(labels.dump()).dump());
}

// The texts of the messages the page shows now.
json Messages(KivoDriver& app) {
  return app.Execute(
      "return [...document.querySelectorAll('.ant-message-notice')].map(n => n.textContent.trim())");
}

bool WaitMessage(KivoDriver& app, const std::string& text) {
  return app.WaitFor(
      "return [...document.querySelectorAll('.ant-message-notice')].some(n => n.textContent.trim() "
      "=== " + json(text).dump() + ")");
}

// Rows of OpenHistory in `db`, newest first, as [file, has a time].
json History(const std::string& db) {
  json rows = json::array();
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, "select File, LastOpen from OpenHistory order by LastOpen desc",
                           -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        rows.push_back(json::array({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                    sqlite3_column_type(st, 1) == SQLITE_INTEGER}));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return rows;
}

TEST(OpenAnything, SecondStartsOpenEveryTypeFromAnyFolder) {
  TempDir dir;
  const fs::path other = dir.path() / "其他 folder";
  fs::create_directories(other);
  WriteFile((other / "data.json").string(), "{\"k\": [1, 2]}");
  WriteFile((other / "a.md").string(), "# a\n");
  WriteFile((other / "notes.txt").string(), "plain");
  fs::copy_file(kOffice / "pages-20.pdf", other / "REPORT.PDF");
  fs::copy_file(kOffice / "sample.docx", other / "b.docx");

  KivoDriver app;
  ASSERT_TRUE(app.Start()) << app.Diagnostics();
  ASSERT_TRUE(app.WaitFor("return !!document.querySelector('.tabs-view')"));
  auto second = [&](const std::vector<std::string>& args) {
    ProcessResult r =
        RunKivo(args, app.runtime_dir(), app.app_dir(), app.data_dir(), 30s, other.string());
    EXPECT_EQ(r.exit_code, 0) << r.err;
  };

  // A relative path is read against the later start's own folder.
  second({"data.json"});
  ASSERT_TRUE(WaitLabels(app, {"data"})) << app.Execute(kLabels);
  EXPECT_EQ(app.Execute("return decodeURIComponent(location.hash)"),
            "#/json/" + (other / "data.json").string() + "/data");

  // An upper-case extension is the same type.
  second({"./REPORT.PDF"});
  ASSERT_TRUE(WaitLabels(app, {"data", "REPORT"})) << app.Execute(kLabels);
  EXPECT_TRUE(app.WaitFor("return location.hash.startsWith('#/pdf/')"));

  // Several files at once each get a tab, in order.
  second({"a.md", (other / "b.docx").string()});
  ASSERT_TRUE(WaitLabels(app, {"data", "REPORT", "a", "b"})) << app.Execute(kLabels);
  EXPECT_TRUE(app.WaitFor("return location.hash.startsWith('#/docx/')"));

  // What Kivo does not open is said on screen, by name; no tab is added.
  second({"notes.txt"});
  EXPECT_TRUE(WaitMessage(app, "无法打开“notes.txt”：不支持这种文件")) << Messages(app);
  second({"gone.md"});
  EXPECT_TRUE(WaitMessage(app, "无法打开“" + (other / "gone.md").string() + "”：文件不存在"))
      << Messages(app);
  EXPECT_EQ(app.Execute(kLabels), json({"data", "REPORT", "a", "b"}));

  // The forwarded start brings the window forward with the focus.
  std::string focus = Xdotool({"getwindowfocus"});
  while (!focus.empty() && focus.back() == '\n') focus.pop_back();
  EXPECT_EQ(focus, app.WindowId());
}

TEST(OpenAnything, RecentFilesAreKeptAndOfferedInTheMenu) {
  TempDir dir;
  std::vector<std::string> files;
  for (const char* name : {"one.md", "two.json", "three.md"}) {
    files.push_back(dir.File(name));
    WriteFile(files.back(), std::string(name).ends_with(".json") ? "[1]" : "# x\n");
  }
  // Folders of our own: a driver removes the ones it made when it ends.
  const std::string app_dir = dir.File("app"), data_dir = dir.File("data");
  fs::create_directories(app_dir);
  fs::create_directories(data_dir);
  KivoDriverOptions o;
  o.app_dir = app_dir;
  o.data_dir = data_dir;
  {
    KivoDriver app(o);
    ASSERT_TRUE(app.Start()) << app.Diagnostics();
    for (const std::string& f : files) {
      app.Execute("window.__kivoHost.dispatch('PluginOpenFile', ['md', arguments[0]])",
                  json::array({f}));
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(WaitLabels(app, {"one", "two", "three"})) << app.Execute(kLabels);
    ASSERT_TRUE(app.WaitFor("return true"));
    // The records are written as the tabs open.
    for (int i = 0; i < 100 && History(app_dir + "/data.db").size() < 3; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    app.Detach();
    app.Key("ctrl+q");
    ASSERT_TRUE(app.WaitExit(20s).has_value()) << app.Diagnostics();
  }
  EXPECT_EQ(History(app_dir + "/data.db"),
            json::array({json::array({files[2], true}), json::array({files[1], true}),
                         json::array({files[0], true})}));

  // After a restart the submenu lists them newest first; choosing one opens it.
  KivoDriver app(o);
  ASSERT_TRUE(app.Start()) << app.Diagnostics();
  ASSERT_TRUE(app.WaitFor("return !!document.querySelector('.tabs-view')"));
  // Close every restored tab, so that the menu's choice is the only open.
  app.Execute(
      "const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s"
      ".get('tabs-view'); s.closeAllTabs ? s.closeAllTabs() : null");
  // 文件 › 最近打开 › first entry, by keyboard: F10 opens the menu bar.
  app.Key("F10");
  std::this_thread::sleep_for(500ms);
  for (const char* key : {"Down", "Down", "Right", "Return"}) {
    Xdotool({"key", key});
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(app.WaitFor(
      "return decodeURIComponent(location.hash) === " +
      json("#/md/" + files[2] + "/three").dump()))
      << app.Execute("return decodeURIComponent(location.hash)");
}

}  // namespace
}  // namespace kivo::testing
