// Start-up and file names as a user's desktop meets them: a start by bare
// name from PATH, a database that cannot be opened, a file whose name is not
// UTF-8.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "shell/bound_object.h"
#include "support/kivo_driver.h"
#include "support/temp_dir.h"

namespace kivo::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A private folder (mode 0700), as a runtime folder must be.
std::string PrivateDir(const TempDir& dir, const std::string& name) {
  fs::create_directories(dir.path() / name);
  fs::permissions(dir.path() / name, fs::perms::owner_all, fs::perm_options::replace);
  return dir.File(name);
}

TEST(StartupSafety, StartedByBareNameFromPathDataStaysBesideTheProgram) {
  TempDir dir;
  fs::create_directories(dir.path() / "bin");
  fs::create_directories(dir.path() / "work");
  PlaceProgram(dir.File("bin/Kivo"));
  // A launcher's "Exec=Kivo %f": the shell finds the program on PATH and
  // passes the bare name as argv[0].
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "exec Kivo"};
  o.cwd = dir.File("work");
  const char* path = std::getenv("PATH");
  o.env = {{"PATH", dir.File("bin") + ":" + (path ? path : "/usr/bin:/bin")},
           {"XDG_RUNTIME_DIR", PrivateDir(dir, "run")},
           {"XDG_DATA_HOME", dir.File("data")}};
  o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "WEBKIT_INSPECTOR_SERVER"};
  ProcessResult r = RunProcess(o, 60s);
  // Without a display the run ends after the database was set up.
  EXPECT_NE(r.err.find("cannot open the display"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(fs::exists(dir.File("bin/data.db"))) << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir.File("work/data.db")));
  EXPECT_TRUE(fs::is_empty(dir.File("work")));
}

TEST(StartupSafety, DatabaseThatCannotBeOpenedIsShownInAWindowAndKept) {
  TempDir dir;
  fs::create_directories(dir.path() / "app");
  PlaceProgram(dir.File("app/Kivo"));
  const std::string db = dir.File("app/data.db");
  const std::string damaged = "not a database, kept as the user left it\n" + std::string(5000, 'x');
  WriteFile(db, damaged);
  ProcessOptions o;
  o.argv = {dir.File("app/Kivo")};
  o.env = {{"XDG_RUNTIME_DIR", PrivateDir(dir, "run")}, {"XDG_DATA_HOME", dir.File("data")}};
  o.unset_env = {"WEBKIT_INSPECTOR_SERVER"};
  Process app(o);
  // The message box appears although no main window exists yet.
  const std::string id = Xdotool({"search", "--sync", "--name", "数据库错误"});
  ASSERT_FALSE(id.empty()) << app.Out() << app.Err();
  const std::string window = id.substr(0, id.find('\n'));
  EXPECT_FALSE(app.Wait(500ms).has_value()) << "ended before the message was closed";
  Xdotool({"windowfocus", "--sync", window});
  Xdotool({"key", "Return"});
  auto result = app.Wait(20s);
  ASSERT_TRUE(result.has_value()) << "still running after the message was closed";
  EXPECT_EQ(result->exit_code, 1);
  EXPECT_NE(result->err.find("数据库错误"), std::string::npos) << result->err;
  EXPECT_EQ(ReadFile(db), damaged);
  EXPECT_FALSE(fs::exists(db + "-journal"));
}

TEST(StartupSafety, FileNameThatIsNotUtf8OpensShowsAndSaves) {
  TempDir dir;
  const std::string raw = dir.File("caf\xE9.md");  // Latin-1 "café.md"
  WriteFile(raw, "# caf\xC3\xA9 body\n");
  KivoDriverOptions o;
  o.args = {"--automation", raw};
  KivoDriver app(o);
  ASSERT_TRUE(app.Start()) << app.Diagnostics();
  // The editor shows the file's text.
  ASSERT_TRUE(
      app.WaitFor("const c = document.querySelector('.cm-content');"
                  "return !!c && c.innerText.includes('café body')"))
      << app.Execute("return document.body.innerText");
  // The path the page holds names the file: it reads and saves it.
  const nlohmann::json page_path = app.Execute(
      "return document.querySelector('#app').__vue_app__.config.globalProperties.$router"
      ".currentRoute.value.params.name");
  ASSERT_TRUE(page_path.is_string());
  EXPECT_EQ(page_path.get<std::string>(), shell::PathToPage(raw));
  EXPECT_EQ(app.CallHost("ReadFileContent", nlohmann::json::array({page_path}))["value"],
            "# café body\n");
  EXPECT_EQ(app.CallHost("SaveFile", {page_path, "saved under its own name\n"})["value"], 1);
  EXPECT_EQ(ReadFile(raw), "saved under its own name\n");
  // The tab shows the name readably, with a replacement character for the byte.
  EXPECT_TRUE(app.WaitFor("return document.body.innerText.includes('caf\\uFFFD')"))
      << app.Execute("return document.body.innerText");
  // Nothing was written under another name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kivo::testing
