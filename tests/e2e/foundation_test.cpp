// The real executable in a real window: start-up, page, bound calls, menu
// keys, the native open dialog, quitting, second starts and local storage.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "support/kivo_driver.h"
#include "support/temp_dir.h"

namespace kivo::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(Foundation, ShowsMaximisedWindowWithCompiledInPage) {
  KivoDriver app;
  ASSERT_TRUE(app.Start()) << app.Diagnostics();
  std::string wid = app.WindowId();
  ASSERT_FALSE(wid.empty());
  std::string geometry = Xdotool({"getwindowgeometry", wid});
  EXPECT_NE(geometry.find("1600x"), std::string::npos) << geometry;  // fills the 1600x900 screen
  EXPECT_EQ(app.Execute("return location.origin + location.pathname"), "kivo://app/index.html");
  EXPECT_EQ(app.Execute("return document.title"), "Kivo");
  // The entry script comes from the embedded assets.
  json src = app.Execute("return document.querySelector('script[type=module]').src");
  EXPECT_EQ(src.get<std::string>().rfind("kivo://app/assets/", 0), 0u) << src;
  // The start line names the program path and the argument count.
  EXPECT_TRUE(app.process()->WaitForOutput("---" + app.exe() + ";2", 5s)) << app.Diagnostics();
}

TEST(Foundation, BoundCallsResolveAndReject) {
  KivoDriver app;
  ASSERT_TRUE(app.Start()) << app.Diagnostics();
  EXPECT_EQ(app.CallHost("Ver"), (json{{"ok", true}, {"value", "0.0.3"}}));
  EXPECT_EQ(app.CallHost("Greet", {""}), (json{{"ok", true}, {"value", "Hello , It's show time!"}}));

  TempDir dir;
  const std::string path = dir.File("笔记 one.md");
  EXPECT_EQ(app.CallHost("SaveFile", {path, "# 标题\n"})["value"], 1);
  EXPECT_EQ(ReadFile(path), "# 标题\n");
  EXPECT_EQ(app.CallHost("ReadFileContent", {path})["value"], "# 标题\n");

  // A failing call rejects with the error's kind and text; Chinese survives the trip.
  json missing = app.CallHost("ReadFileContent", {dir.File("缺少.md")});
  EXPECT_FALSE(missing["ok"]);
  EXPECT_EQ(missing["code"], "not_found") << missing;
  EXPECT_NE(missing["error"].get<std::string>().find("缺少.md"), std::string::npos) << missing;
  EXPECT_EQ(app.CallHost("ReadFileAsString", {dir.File("缺少.md")}), (json{{"ok", true}, {"value", ""}}));

  // Bytes that are not UTF-8 arrive as U+FFFD.
  WriteFile(dir.File("legacy.txt"), std::string("a\xC4\xE3z", 4));
  EXPECT_EQ(app.CallHost("ReadFileContent", {dir.File("legacy.txt")})["value"], "a\uFFFD\uFFFDz");

  // Wrong argument count or type, unknown method.
  EXPECT_EQ(app.CallHost("SaveFile", {path})["code"], "bad_arguments");
  EXPECT_EQ(app.CallHost("SaveFile", {path, 5})["code"], "bad_arguments");
  EXPECT_EQ(app.CallHost("NoSuchMethod")["code"], "unknown_method");
}

TEST(Foundation, CtrlOReachesThePageAsOpenFileDialog) {
  KivoDriver app;
  ASSERT_TRUE(app.Start()) << app.Diagnostics();
  app.RecordEvents(/*intercept=*/true);
  app.Key("ctrl+o");
  ASSERT_TRUE(app.WaitFor("return window.__events.length > 0")) << app.Events();
  EXPECT_EQ(app.Events(), (json::array({json::array({"openFileDialog", json::array()})})));
}

// Starts SelectFile from the page; its answer lands in window.__picked.
void StartSelectFile(KivoDriver& app) {
  app.Execute(
      "window.__picked = undefined;"
      "window.__kivoHost.call('SelectFile', [])"
      ".then(r => window.__picked = r, e => window.__picked = 'ERR ' + e.message);");
}

TEST(Foundation, OpenDialogDrivenByKeyboardReturnsThePath) {
  KivoDriver app;
  ASSERT_TRUE(app.Start()) << app.Diagnostics();
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "我的 文档");
  const std::string path = (dir.path() / "我的 文档" / "计划 v2.md").string();
  WriteFile(path, "x");
  // Typing through the X server can lose a key on a busy machine; a garbled
  // path is cancelled and typed again.
  json picked;
  for (int attempt = 0; attempt < 3 && picked != path; ++attempt) {
    StartSelectFile(app);
    std::string dialog = app.WaitForWindow("选择文件");
    ASSERT_FALSE(dialog.empty());
    Xdotool({"windowfocus", "--sync", dialog});
    app.Type(path);
    std::this_thread::sleep_for(500ms);
    Xdotool({"key", "Return"});
    for (int i = 0; i < 4 && !app.WaitFor("return window.__picked !== undefined", 5s); ++i) {
      Xdotool({"key", "Escape"});  // an error note about the typed path, then the dialog
    }
    picked = app.Execute("return window.__picked");
  }
  EXPECT_EQ(picked, path);

  // Cancelling answers the empty text.
  StartSelectFile(app);
  std::string dialog = app.WaitForWindow("选择文件");
  ASSERT_FALSE(dialog.empty());
  Xdotool({"windowfocus", "--sync", dialog});
  Xdotool({"key", "Escape"});
  ASSERT_TRUE(app.WaitFor("return window.__picked !== undefined"));
  EXPECT_EQ(app.Execute("return window.__picked"), "");
}

TEST(Foundation, CtrlQEndsTheProcessWithStatusZero) {
  KivoDriver app;
  ASSERT_TRUE(app.Start()) << app.Diagnostics();
  app.Detach();
  app.Key("ctrl+q");
  auto result = app.WaitExit(15s);
  ASSERT_TRUE(result.has_value()) << app.Diagnostics();
  EXPECT_EQ(result->exit_code, 0) << app.Diagnostics();
}

TEST(Foundation, SecondStartHandsItsFilesToFirstInstance) {
  TempDir dir;
  WriteFile(dir.File("plan.md"), "# plan\n");
  WriteFile(dir.File("PLAN.PDF"), "%PDF-1.4\n");
  KivoDriver app;
  ASSERT_TRUE(app.Start()) << app.Diagnostics();
  app.RecordEvents(/*intercept=*/true);

  ProcessResult second =
      RunKivo({dir.File("plan.md")}, app.runtime_dir(), app.app_dir(), app.data_dir());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  // The second process logged its start line before forwarding.
  EXPECT_NE(second.out.find(";2"), std::string::npos) << second.out;
  ASSERT_TRUE(app.WaitFor("return window.__events.length > 0"));
  EXPECT_EQ(app.Events(),
            (json::array({json::array({"PluginOpenFile", json::array({"md", dir.File("plan.md")})})})));

  // Every file of one start, any case; a missing one is refused by name; no
  // arguments forward nothing.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {dir.File("PLAN.PDF"), dir.File("plan.md")}, {dir.File("gone.md")}, {}}) {
    ProcessResult r = RunKivo(args, app.runtime_dir(), app.app_dir(), app.data_dir());
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  ASSERT_TRUE(app.WaitFor("return window.__events.length >= 4")) << app.Events();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app.Events(),
            (json::array({json::array({"PluginOpenFile", json::array({"md", dir.File("plan.md")})}),
                          json::array({"PluginOpenFile", json::array({"md", dir.File("PLAN.PDF")})}),
                          json::array({"PluginOpenFile", json::array({"md", dir.File("plan.md")})}),
                          json::array({"openFileRefused", json::array({dir.File("gone.md"), "not_found"})})})));
  // Only one window exists.
  EXPECT_EQ(Xdotool({"search", "--name", "^Selvo编辑器$"}).find('\n'),
            Xdotool({"search", "--name", "^Selvo编辑器$"}).rfind('\n'));
}

TEST(Foundation, LocalStorageSurvivesARestart) {
  TempDir data;
  {
    KivoDriverOptions o;
    o.data_dir = data.path().string();
    KivoDriver app(o);
    ASSERT_TRUE(app.Start()) << app.Diagnostics();
    app.Execute("localStorage.setItem('kivo-test', '保存 ok')");
    app.Detach();
    app.Key("ctrl+q");
    ASSERT_TRUE(app.WaitExit(15s).has_value());
  }
  KivoDriverOptions o;
  o.data_dir = data.path().string();
  KivoDriver again(o);
  ASSERT_TRUE(again.Start()) << again.Diagnostics();
  EXPECT_EQ(again.Execute("return localStorage.getItem('kivo-test')"), "保存 ok");
}

TEST(Foundation, TakenFilePortLeavesTheRestWorking) {
  // Occupy the endpoint's port before the app starts.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(12345);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // When something else already holds the port, it is taken all the same.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ASSERT_EQ(listen(fd, 1), 0);
  } else {
    ASSERT_EQ(errno, EADDRINUSE);
  }

  KivoDriver app;
  ASSERT_TRUE(app.Start()) << app.Diagnostics();
  EXPECT_EQ(app.CallHost("Ver")["value"], "0.0.3");
  // The endpoint moved to another loopback port, said so in the log, and the
  // page learns where it is.
  const nlohmann::json info = app.CallHost("FileEndpoint");
  ASSERT_EQ(info["ok"], true) << info;
  const std::string origin = info["value"]["origin"];
  const std::string key = info["value"]["key"];
  ASSERT_EQ(origin.rfind("http://127.0.0.1:", 0), 0u) << origin;
  const int port = std::stoi(origin.substr(17));
  EXPECT_NE(port, 12345);
  EXPECT_TRUE(app.process()->WaitForOutput(
      "[Warn] file endpoint: cannot listen on 127.0.0.1:12345", 10s));
  EXPECT_TRUE(app.process()->WaitForOutput(
      "listening on 127.0.0.1:" + std::to_string(port) + " instead", 10s));
  TempDir files;
  WriteFile(files.File("moved.pdf"), "%PDF moved");
  std::string encoded;
  for (char c : files.File("moved.pdf")) {
    if (c == '/') {
      encoded += "%2F";
    } else {
      encoded += c;
    }
  }
  httplib::Client client("127.0.0.1", port);
  client.set_url_encode(false);
  auto res = client.Get("/" + key + "/file/" + encoded);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "%PDF moved");
  EXPECT_EQ(app.process()->Out().find(key), std::string::npos);
  app.Key("ctrl+q");
  auto result = app.WaitExit(15s);
  close(fd);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 0);
}

TEST(Foundation, RunWithoutDisplayReportsTheError) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "app");
  PlaceProgram((dir.path() / "app" / "Kivo").string());
  // A private folder, so the lock is taken there and not in a shared one.
  std::filesystem::permissions(dir.path() / "app", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  ProcessOptions o;
  o.argv = {(dir.path() / "app" / "Kivo").string()};
  o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "WEBKIT_INSPECTOR_SERVER"};
  o.env = {{"XDG_RUNTIME_DIR", dir.File("app")}};
  ProcessResult r = RunProcess(o, 30s);
  EXPECT_EQ(r.exit_code, 0);
  // The run's failure is one line of its own on the standard error stream.
  EXPECT_NE(("\n" + r.err).find("\nError: cannot open the display\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kivo::testing
