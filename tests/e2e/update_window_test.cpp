// The self-update with the real window up: hostile answers of the update
// server and a signed release arriving while a tab holds unsaved text leave
// the window, the page and the text alone; the offer to restart installs only
// when accepted, after the window has closed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/app_env.h"
#include "ostrel/base/signature.h"
#include "support/kivo_driver.h"
#include "support/temp_dir.h"

namespace kivo::testing {
namespace {

using namespace std::chrono_literals;

// An update server on loopback answering fixed bodies by path.
class Server {
 public:
  Server() {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      // The archive is held until the test opens the gate (or the server
      // stops), as a slow download would be.
      if (req.path == "/Kivo/Kivo.zip") opened_.wait_for(lock, 120s, [this] { return open_; });
      auto it = bodies_.find(req.path);
      if (it == bodies_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Server() {
    Open();
    server_.stop();
    thread_.join();
  }
  void Set(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[path] = std::move(body);
  }
  // The archive's request waits until this is called (unless `open` was
  // passed).
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    opened_.notify_all();
  }
  explicit Server(bool open) : Server() {
    if (open) Open();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;
  std::map<std::string, std::string> bodies_;
};

// A ZIP archive holding one file `name` with `data`.
std::string ZipOf(const std::string& name, const std::string& data) {
  TempDir tmp;
  const std::string path = tmp.File("a.zip");
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
  EXPECT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  EXPECT_EQ(zip_close(za), 0);
  return ReadFile(path);
}

bool Alive(KivoDriver& app) { return !app.WaitExit(0ms).has_value(); }

// 20,000 nested arrays once made the start-up crash before the window
// appeared; an endless manifest grew the process without bound. Now the
// check gives up on them in the background and the window works throughout.
TEST(UpdateWindow, HostileManifestsLeaveTheWindowWorking) {
  const std::string nested = std::string(20000, '[') + std::string(20000, ']');
  const std::string deep_but_small = std::string(4000, '[') + std::string(4000, ']');
  for (const std::string& body : {nested, deep_but_small}) {
    SCOPED_TRACE(body.size());
    Server server(/*open=*/true);
    server.Set("/Kivo/Kivo.json", body);
    auto keys = ostrel::base::GenerateSigningKey().value;
    KivoDriverOptions o;
    o.env = {{"KIVO_UPDATE_HOST", server.host()}, {"KIVO_UPDATE_PUBLIC_KEY", keys.public_key_hex}};
    KivoDriver app(o);
    ASSERT_TRUE(app.Start()) << app.Diagnostics();
    ASSERT_TRUE(app.process()->WaitForOutput("HttpGetJson err:", 30s)) << app.Diagnostics();
    EXPECT_TRUE(Alive(app)) << app.Diagnostics();
    EXPECT_EQ(app.CallHost("Ver")["value"], kivo::core::kAppVersion);
  }
}

// A signed, newer release arrives while a Markdown tab holds typed, unsaved
// text: it is made ready, but the window stays open with the text as typed.
TEST(UpdateWindow, ASignedReleaseLeavesTheWindowAndUnsavedTextAlone) {
  TempDir dir;
  const std::string path = dir.File("notes.md");
  WriteFile(path, "# notes\n");
  auto keys = ostrel::base::GenerateSigningKey().value;
  const std::string archive =
      ZipOf("Kivo", "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 9.0; fi\nexit 0\n");
  const std::string manifest = R"({"version":"9.0","size":)" + std::to_string(archive.size()) +
                               R"(,"sha256":")" + ostrel::base::Sha256Hex(archive) + R"("})";
  Server server;  // sends the archive only once the text is typed
  server.Set("/Kivo/Kivo.json", manifest);
  server.Set("/Kivo/Kivo.json.sig", ostrel::base::SignData(manifest, keys.secret_key_hex).value);
  server.Set("/Kivo/Kivo.zip", archive);
  KivoDriverOptions o;
  o.args = {"--automation", path};
  o.env = {{"KIVO_UPDATE_HOST", server.host()}, {"KIVO_UPDATE_PUBLIC_KEY", keys.public_key_hex}};
  KivoDriver app(o);
  ASSERT_TRUE(app.Start()) << app.Diagnostics();
  ASSERT_TRUE(app.WaitFor("return !!document.querySelector('.md-editor .cm-content')", 60s))
      << app.Diagnostics();
  app.Click(app.Find(".md-editor .cm-content"));
  app.Key("ctrl+End");
  app.Type("unsaved words");
  ASSERT_TRUE(app.WaitFor(
      "return document.querySelector('.md-editor .cm-content').innerText.includes('unsaved words')"))
      << app.Diagnostics();

  server.Open();
  ASSERT_TRUE(app.process()->WaitForOutput("新版本已就绪：9.0", 60s)) << app.Diagnostics();
  // The offer to restart waits for the user; "稍后" (the default) keeps
  // everything as it is.
  const std::string question = app.WaitForWindow("新版本已就绪");
  ASSERT_FALSE(question.empty()) << app.Diagnostics();
  Xdotool({"windowfocus", "--sync", question});
  Xdotool({"key", "--clearmodifiers", "Return"});
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) gone = app.WaitForWindow("新版本已就绪", 100ms).empty();
  EXPECT_TRUE(gone) << "the question stayed open";
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(Alive(app)) << app.Diagnostics();
  EXPECT_EQ(app.Execute("return document.querySelector('.md-editor .cm-content').innerText"
                        ".includes('unsaved words')"),
            true);
  EXPECT_EQ(ReadFile(path), "# notes\n") << "nothing saved the text behind the user's back";
}

// "现在重启" quits through the window's own close path; once the window has
// closed the ready program is started with "upgrade" and Kivo ends.
TEST(UpdateWindow, RestartNowQuitsAndHandsOver) {
  auto keys = ostrel::base::GenerateSigningKey().value;
  const std::string archive = ZipOf(
      "Kivo", "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 9.0; exit 0; fi\n"
              "echo \"$*\" > \"$0.started\"\nexit 0\n");
  const std::string manifest = R"({"version":"9.0","size":)" + std::to_string(archive.size()) +
                               R"(,"sha256":")" + ostrel::base::Sha256Hex(archive) + R"("})";
  Server server(/*open=*/true);
  server.Set("/Kivo/Kivo.json", manifest);
  server.Set("/Kivo/Kivo.json.sig", ostrel::base::SignData(manifest, keys.secret_key_hex).value);
  server.Set("/Kivo/Kivo.zip", archive);
  KivoDriverOptions o;
  o.env = {{"KIVO_UPDATE_HOST", server.host()}, {"KIVO_UPDATE_PUBLIC_KEY", keys.public_key_hex}};
  KivoDriver app(o);
  ASSERT_TRUE(app.Start()) << app.Diagnostics();
  const std::string question = app.WaitForWindow("新版本已就绪", 60s);
  ASSERT_FALSE(question.empty()) << app.Diagnostics();
  app.Detach();  // the window is about to close
  Xdotool({"windowfocus", "--sync", question});
  // Focus is on "稍后"; the button before it is "现在重启".
  Xdotool({"key", "--clearmodifiers", "shift+Tab"});
  Xdotool({"key", "--clearmodifiers", "space"});
  std::optional<ProcessResult> ended = app.WaitExit(30s);
  ASSERT_TRUE(ended.has_value()) << app.Diagnostics();
  EXPECT_EQ(ended->exit_code, 0);
  const std::string started = app.app_dir() + "/new-Kivo.started";
  for (int i = 0; i < 100 && !std::filesystem::exists(started); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ReadFile(started), "upgrade\n") << ended->out;
  EXPECT_NE(ended->out.find("安装新版本：9.0"), std::string::npos) << ended->out;
}

}  // namespace
}  // namespace kivo::testing
