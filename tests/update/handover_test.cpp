// The hand-over (doArg) and the whole update cycle with real programs: the
// start sequence up to the update check, built with the program's version
// (update_app_old) and with a newer one (update_app_new), started in a
// temporary AppDir against an update server on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "core/app_env.h"
#include "core/update_lock.h"
#include "core/upgrade.h"
#include "main/do_arg.h"
#include "ostrel/base/signature.h"
#include "support/capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "update/update_util.h"

extern char** environ;

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kivo::core::kAppVersion;

// Runs a program together with the programs it starts: standard output and
// error of all of them go to one file; this process adopts the orphaned ones
// (as child subreaper) so it can take their exit status; whatever still runs
// at the end is killed.
class Family {
 public:
  explicit Family(std::string log_path) : log_path_(std::move(log_path)) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~Family() {
    if (pgid_ > 0) {
      kill(-pgid_, SIGKILL);
      auto deadline = Clock::now() + std::chrono::seconds(10);
      while (Clock::now() < deadline && waitpid(-pgid_, nullptr, WNOHANG) >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // Starts argv in a process group of its own, with `env` added.
  pid_t Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : all) env_text.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(rc, 0) << argv[0];
    if (pgid_ <= 0) pgid_ = pid;
    return pid;
  }

  // The exit status of `pid` (a child or an adopted orphan), or nullopt when
  // it did not end within `timeout` or was killed by a signal.
  std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    int status = 0;
    while (Clock::now() < deadline) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  std::string Output() const { return ReadFile(log_path_); }

  // Waits until the output matches `pattern`; returns the match (empty on
  // timeout).
  std::smatch WaitFor(const std::string& pattern, std::chrono::milliseconds timeout) {
    std::regex re(pattern);
    auto deadline = Clock::now() + timeout;
    for (;;) {
      out_ = Output();
      std::smatch m;
      if (std::regex_search(out_, m, re)) return m;
      if (Clock::now() >= deadline) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::string log_path_;
  std::string out_;  // the text the last match refers to
  pid_t pgid_ = -1;
};

std::string Escape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// The time stamp (ns) of the first log line whose message is `message`.
int64_t StampOf(const std::string& out, const std::string& message) {
  std::regex re("(\\d+) " + Escape(message) + "\n");
  std::smatch m;
  if (!std::regex_search(out, m, re)) return -1;
  return std::stoll(m[1]);
}

class HandOverTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env(const std::string& key) {
    return {{"KIVO_UPDATE_HOST", server_.host()}, {"KIVO_UPDATE_PUBLIC_KEY", key}};
  }

  TempDir app_;
  TempDir work_;
  UpdateServer server_;
};

TEST(DoArgTest, ArgumentsOtherThanUpgradeReturnAtOnce) {
  TempDir app;
  kivo::core::InitProcess(app.File("new-Kivo"));
  WriteFile(app.File("Kivo"), "installed");
  LogCapture log;
  for (const std::string arg :
       {"", "Upgrade", "upgrade ", " upgrade", "upgrade\n", "--upgrade", "/home/user/notes.md"}) {
    SCOPED_TRACE(arg);
    auto t0 = Clock::now();
    kivo::main::doArg(arg);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
  }
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(ListDir(app.path().string()), std::vector<std::string>{"Kivo"});
  EXPECT_EQ(ReadFile(app.File("Kivo")), "installed");
  kivo::core::InitProcess("");
}

// The hand-over copies the program it runs (/proc/self/exe), not the file
// it was started from: even with "new-Kivo" removed meanwhile, "Kivo"
// becomes a whole copy of the running program.
TEST_F(HandOverTest, TheCopyComesFromTheRunningProgramNotItsFile) {
  WriteFile(app_.File("Kivo"), "the installed program");
  CopyProgram(KIVO_UPDATE_APP_OLD, app_.File("new-Kivo"));
  server_.Set("/Kivo/Kivo.json", std::string(R"({"version":")") + kAppVersion + "\"}");
  Family family(work_.File("out.txt"));
  const pid_t pid = family.Start({app_.File("new-Kivo"), "upgrade"}, Env(""));
  ASSERT_FALSE(family.WaitFor("running ", std::chrono::seconds(20)).empty());
  fs::remove(app_.File("new-Kivo"));
  EXPECT_EQ(family.WaitExit(pid, std::chrono::seconds(30)), std::optional<int>(0))
      << family.Output();
  ASSERT_FALSE(family.WaitFor("不需要升级。", std::chrono::seconds(30)).empty()) << family.Output();
  EXPECT_TRUE(SameContent(app_.File("Kivo"), KIVO_UPDATE_APP_OLD));
  EXPECT_EQ(ListDir(app_.path().string()),
            (std::vector<std::string>{"Kivo", kivo::core::kUpdateLockName}));
}

TEST_F(HandOverTest, ATargetThatCannotBeReplacedOrStartedIsReportedAndStartUpGoesOn) {
  // "Kivo" is a folder with content: the checked copy cannot be renamed over
  // it and the start fails; the copy is removed again.
  fs::create_directories(app_.File("Kivo"));
  WriteFile(app_.File("Kivo") + "/keep.txt", "keep");
  CopyProgram(KIVO_UPDATE_APP_OLD, app_.File("new-Kivo"));
  server_.Set("/Kivo/Kivo.json", std::string(R"({"version":")") + kAppVersion + "\"}");
  Family family(work_.File("out.txt"));
  const pid_t pid = family.Start({app_.File("new-Kivo"), "upgrade"}, Env(""));
  ASSERT_FALSE(family.WaitFor("不需要升级。", std::chrono::seconds(30)).empty()) << family.Output();
  ProgramOutput out = ParseOutput(family.Output());
  ASSERT_EQ(out.log.size(), 7u) << family.Output();
  EXPECT_EQ(out.log[2], "[Info]  del:" + app_.File("Kivo"));
  EXPECT_TRUE(out.log[3].starts_with("[Error] 替换程序失败:rename " + app_.File("Kivo.next")))
      << out.log[3];
  EXPECT_EQ(out.log[4],
            "[Info] 启动新进程失败: fork/exec " + app_.File("Kivo") + ": Permission denied\n");
  // Going on as a normal start, its own check removes its own unpacked file.
  EXPECT_EQ(out.log[5], "[Info] 删除升级残留文件:" + app_.File("new-Kivo"));
  EXPECT_EQ(ListDir(app_.path().string()),
            (std::vector<std::string>{"Kivo", kivo::core::kUpdateLockName}));
  EXPECT_EQ(ReadFile(app_.File("Kivo") + "/keep.txt"), "keep");
  EXPECT_EQ(kill(pid, 0), 0);
}

// A release that arrives while the program runs is made ready and waits: the
// program goes on running (its window stays up) and nothing is started until
// it quits; then the ready program is started with "upgrade".
TEST_F(HandOverTest, AReleaseArrivingWhileRunningWaitsForTheQuit) {
  CopyProgram(KIVO_UPDATE_APP_OLD, app_.File("Kivo"));
  auto keys = ostrel::base::GenerateSigningKey().value;
  const std::string version = KIVO_TEST_NEW_VERSION;
  // The archive's program only records how it was started.
  MakeZip(work_.File("Kivo.zip"),
          {{"Kivo", "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + version +
                        "; exit 0; fi\necho \"$0 $*\" > \"$0.started\"\nexit 0\n"}});
  ProcessOptions sign;
  sign.argv = {KIVO_SIGN_TOOL, "manifest", "/dev/stdin", work_.File("Kivo.zip"), version};
  sign.stdin_data = keys.secret_key_hex + "\n";
  ProcessResult made = RunProcess(sign);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  server_.Set("/Kivo/Kivo.json", ReadFile(work_.File("Kivo.json")));
  server_.Set("/Kivo/Kivo.json.sig", ReadFile(work_.File("Kivo.json.sig")));
  server_.Set("/Kivo/Kivo.zip", ReadFile(work_.File("Kivo.zip")));

  Family family(work_.File("out.txt"));
  std::map<std::string, std::string> env = Env(keys.public_key_hex);
  env["KIVO_TEST_QUIT_FILE"] = work_.File("quit");
  const pid_t pid = family.Start({app_.File("Kivo")}, env);
  ASSERT_FALSE(family.WaitFor("新版本已就绪", std::chrono::seconds(30)).empty()) << family.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(kill(pid, 0), 0) << "the update ended the running program";
  EXPECT_FALSE(fs::exists(app_.File("new-Kivo.started"))) << "started before the quit";

  WriteFile(work_.File("quit"), "");
  EXPECT_EQ(family.WaitExit(pid, std::chrono::seconds(30)), std::optional<int>(0))
      << family.Output();
  for (int i = 0; i < 500 && !fs::exists(app_.File("new-Kivo.started")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ReadFile(app_.File("new-Kivo.started")), app_.File("new-Kivo") + " upgrade\n");
  ProgramOutput out = ParseOutput(family.Output());
  const std::vector<std::string> want = {
      "[Info] ---" + app_.File("Kivo") + ";1",
      "[Info] running " + app_.File("Kivo") + " version " + kAppVersion + " pid " +
          std::to_string(pid) + " args 0",
      "[Info] 有新版本：" + version + ";当前版本:" + kAppVersion,
      "[Info] 新版本已就绪：" + version + "，退出后安装。", "[Info] window closed",
      "[Info] 安装新版本：" + version};
  EXPECT_EQ(out.log, want) << family.Output();
  EXPECT_TRUE(SameContent(app_.File("Kivo"), KIVO_UPDATE_APP_OLD));
}

// The whole cycle with a release made by the release tool: the old program
// finds the new version, downloads, verifies, unpacks, starts "new-Kivo
// upgrade" and ends with status 0; that run waits 3 s, puts itself in place
// of "Kivo", starts it without arguments and ends with status 0; the new
// "Kivo" finds its own version on the server and does nothing.
TEST_F(HandOverTest, WholeCycleFromTheOldToTheNewVersion) {
  const std::string tool = KIVO_SIGN_TOOL;
  const std::string new_version = KIVO_TEST_NEW_VERSION;
  ProcessResult keygen = RunProcess({.argv = {tool, "keygen", work_.File("release.key")}});
  ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
  const std::string public_key = keygen.out.substr(0, 64);
  MakeZip(work_.File("Kivo.zip"), {{"Kivo", ReadFile(KIVO_UPDATE_APP_NEW)}}, /*store=*/true);
  ProcessResult sign = RunProcess({.argv = {tool, "manifest", work_.File("release.key"),
                                            work_.File("Kivo.zip"), new_version}});
  ASSERT_EQ(sign.exit_code, 0) << sign.err;
  ProcessResult verify = RunProcess(
      {.argv = {tool, "verify", public_key, work_.File("Kivo.json"), work_.File("Kivo.json.sig")}});
  ASSERT_EQ(verify.exit_code, 0) << verify.err;
  server_.Set("/Kivo/Kivo.json", ReadFile(work_.File("Kivo.json")));
  server_.Set("/Kivo/Kivo.json.sig", ReadFile(work_.File("Kivo.json.sig")));
  server_.Set("/Kivo/Kivo.zip", ReadFile(work_.File("Kivo.zip")));
  CopyProgram(KIVO_UPDATE_APP_OLD, app_.File("Kivo"));

  Family family(work_.File("out.txt"));
  std::map<std::string, std::string> env = Env(public_key);
  env["KIVO_TEST_QUIT_FILE"] = work_.File("quit");
  const pid_t old_pid = family.Start({app_.File("Kivo")}, env);
  ASSERT_FALSE(family.WaitFor("新版本已就绪", std::chrono::seconds(30)).empty()) << family.Output();
  WriteFile(work_.File("quit"), "");
  EXPECT_EQ(family.WaitExit(old_pid, std::chrono::seconds(60)), std::optional<int>(0))
      << family.Output();
  // Later programs of the cycle must not see the quit file at once.
  fs::remove(work_.File("quit"));

  // The hand-over run: new-Kivo with the one argument "upgrade".
  std::smatch m = family.WaitFor("running " + Escape(app_.File("new-Kivo")) + " version " +
                                     Escape(new_version) + " pid (\\d+) args 1 upgrade\n",
                                 std::chrono::seconds(20));
  ASSERT_FALSE(m.empty()) << family.Output();
  const pid_t handover_pid = std::stoi(m[1]);
  EXPECT_EQ(family.WaitExit(handover_pid, std::chrono::seconds(30)), std::optional<int>(0))
      << family.Output();

  // The new program under the usual name, without arguments.
  m = family.WaitFor("running " + Escape(app_.File("Kivo")) + " version " + Escape(new_version) +
                         " pid (\\d+) args 0\n",
                     std::chrono::seconds(20));
  ASSERT_FALSE(m.empty()) << family.Output();
  const pid_t final_pid = std::stoi(m[1]);
  ASSERT_FALSE(family.WaitFor("不需要升级。", std::chrono::seconds(30)).empty()) << family.Output();
  EXPECT_EQ(kill(final_pid, 0), 0) << "the new program should be running";
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(final_pid) + "/cmdline"),
            app_.File("Kivo") + std::string(1, '\0'));

  EXPECT_TRUE(SameContent(app_.File("Kivo"), KIVO_UPDATE_APP_NEW));
  // The new program's own check removed the unpacked file as a leftover.
  EXPECT_EQ(ListDir(app_.path().string()),
            (std::vector<std::string>{"Kivo", kivo::core::kUpdateLockName}));
  EXPECT_NE(fs::status(app_.File("Kivo")).permissions() & fs::perms::owner_exec, fs::perms::none);

  const std::string out = family.Output();
  ProgramOutput parsed = ParseOutput(out);
  const std::vector<std::string> want = {
      "[Info] ---" + app_.File("Kivo") + ";1",
      "[Info] running " + app_.File("Kivo") + " version " + kAppVersion + " pid " +
          std::to_string(old_pid) + " args 0",
      "[Info] 有新版本：" + new_version + ";当前版本:" + kAppVersion,
      "[Info] 新版本已就绪：" + new_version + "，退出后安装。",
      "[Info] window closed",
      "[Info] 安装新版本：" + new_version,
      "[Info] ---" + app_.File("new-Kivo") + ";2",
      "[Info] running " + app_.File("new-Kivo") + " version " + new_version + " pid " +
          std::to_string(handover_pid) + " args 1 upgrade",
      "[Info]  del:" + app_.File("Kivo"),
      "[Info] ---" + app_.File("Kivo") + ";1",
      "[Info] running " + app_.File("Kivo") + " version " + new_version + " pid " +
          std::to_string(final_pid) + " args 0",
      "[Info] 删除升级残留文件:" + app_.File("new-Kivo"),
      "[Info] 不需要升级。"};
  EXPECT_EQ(parsed.log, want) << out;
  EXPECT_EQ(parsed.extracting,
            std::vector<std::string>{"Extracting file: " + app_.File("new-Kivo")});
  // The hand-over waited its 3 seconds before touching "Kivo".
  const int64_t started = StampOf(out, "[Info] ---" + app_.File("new-Kivo") + ";2");
  const int64_t del = StampOf(out, "[Info]  del:" + app_.File("Kivo"));
  ASSERT_GT(started, 0);
  EXPECT_GE(del - started, 3'000'000'000LL);
  EXPECT_EQ(server_.Requests(),
            (std::vector<std::string>{"/Kivo/Kivo.json", "/Kivo/Kivo.json.sig", "/Kivo/Kivo.zip",
                                      "/Kivo/Kivo.json"}));
}

// A second start during the hand-over (while "new-Kivo upgrade" waits and
// copies) finds the update lock taken: it fetches nothing and touches no
// file, and the installed program ends up whole and runnable.
TEST_F(HandOverTest, ASecondStartDuringTheHandOverLeavesAWholeProgram) {
  auto keys = ostrel::base::GenerateSigningKey().value;
  const std::string new_version = KIVO_TEST_NEW_VERSION;
  MakeZip(work_.File("Kivo.zip"), {{"Kivo", ReadFile(KIVO_UPDATE_APP_NEW)}});
  ProcessOptions sign;
  sign.argv = {KIVO_SIGN_TOOL, "manifest", "/dev/stdin", work_.File("Kivo.zip"), new_version};
  sign.stdin_data = keys.secret_key_hex + "\n";
  ProcessResult made = RunProcess(sign);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  server_.Set("/Kivo/Kivo.json", ReadFile(work_.File("Kivo.json")));
  server_.Set("/Kivo/Kivo.json.sig", ReadFile(work_.File("Kivo.json.sig")));
  server_.Set("/Kivo/Kivo.zip", ReadFile(work_.File("Kivo.zip")));
  CopyProgram(KIVO_UPDATE_APP_OLD, app_.File("Kivo"));

  Family family(work_.File("out.txt"));
  std::map<std::string, std::string> env = Env(keys.public_key_hex);
  env["KIVO_TEST_QUIT_FILE"] = work_.File("quit");
  const pid_t old_pid = family.Start({app_.File("Kivo")}, env);
  ASSERT_FALSE(family.WaitFor("新版本已就绪", std::chrono::seconds(30)).empty()) << family.Output();
  WriteFile(work_.File("quit"), "");
  EXPECT_EQ(family.WaitExit(old_pid, std::chrono::seconds(30)), std::optional<int>(0));
  fs::remove(work_.File("quit"));
  // The hand-over run holds the update lock from its start: a second start
  // during its wait, copy and rename.
  ASSERT_FALSE(family.WaitFor("running " + Escape(app_.File("new-Kivo")) + " .*upgrade",
                              std::chrono::seconds(20))
                   .empty())
      << family.Output();
  const size_t requests_before = server_.Requests().size();
  ProcessOptions o;
  o.argv = {app_.File("Kivo")};
  o.env = env;
  o.env["KIVO_TEST_QUIT_FILE"] = work_.File("second-quit");
  Process second(o);
  ASSERT_TRUE(second.WaitForOutput("本次不检查", std::chrono::seconds(30))) << second.Out();
  ProgramOutput second_out = ParseOutput(second.Out());
  ASSERT_EQ(second_out.log.size(), 3u) << second.Out();
  EXPECT_EQ(second_out.log[2], "[Info] 另一个升级步骤正在进行，本次不检查。") << second.Out();
  EXPECT_EQ(server_.Requests().size(), requests_before);
  // Its quit installs nothing.
  WriteFile(work_.File("second-quit"), "");
  std::optional<ProcessResult> ended = second.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0);
  EXPECT_EQ(ParseOutput(ended->out).log.back(), "[Info] window closed");

  // The hand-over ends with the new program installed and running.
  std::smatch m = family.WaitFor("running " + Escape(app_.File("Kivo")) + " version " +
                                     Escape(new_version) + " pid (\\d+) args 0\n",
                                 std::chrono::seconds(30));
  ASSERT_FALSE(m.empty()) << family.Output();
  EXPECT_TRUE(SameContent(app_.File("Kivo"), KIVO_UPDATE_APP_NEW));
  kivo::Result<std::string> version =
      kivo::core::ProgramVersion(app_.File("Kivo"), std::chrono::seconds(20));
  EXPECT_FALSE(version.error) << version.error.message();
  EXPECT_EQ(version.value, new_version);
}

}  // namespace
}  // namespace kivo::testing
