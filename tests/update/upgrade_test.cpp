// The update check against a real update server on loopback, for every way
// it can end without handing over to a new program. Each check runs in a
// program of its own (update_probe, installed as AppDir/Kivo), so a check
// that wrongly ends the process shows as a wrong exit status.
#include "core/upgrade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "core/app_env.h"
#include "ostrel/base/signature.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "update/update_util.h"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using kivo::core::kAppVersion;

// The probe's exit status when the check returned.
constexpr int kCheckReturned = 3;
// A program that would start fine if a check ever got that far wrongly.
constexpr const char* kHarmlessProgram = "#!/bin/sh\nexit 0\n";

std::string Manifest(const std::string& version) {
  return R"({"version":")" + version + R"(","notes":"ignored"})";
}

struct Release {
  std::string archive;
  std::string signature;
};

// A release archive holding `entries`, signed with `secret_key_hex`.
Release MakeRelease(const std::vector<ZipEntry>& entries, const std::string& secret_key_hex) {
  TempDir work;
  const std::string path = work.File("Kivo.zip");
  MakeZip(path, entries);
  auto sig = ostrel::base::SignFile(path, secret_key_hex);
  EXPECT_FALSE(sig.error) << sig.error.message();
  return {ReadFile(path), sig.value + "\n"};
}

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keys = ostrel::base::GenerateSigningKey();
    ASSERT_FALSE(keys.error);
    keys_ = keys.value;
  }

  void Publish(const std::string& version, const Release& r) {
    server_.Set("/Kivo/Kivo.json", Manifest(version), 200, "application/json");
    server_.Set("/Kivo/Kivo.zip", r.archive, 200, "application/zip");
    server_.Set("/Kivo/Kivo.zip.sig", r.signature, 200, "text/plain");
  }

  struct Run {
    ProcessResult result;
    ProgramOutput out;
    std::vector<std::string> requests;  // made by this run
  };
  // Installs the probe as `app`/Kivo and runs one check against `host` with
  // the public key `key`.
  Run RunCheck(const TempDir& app, const std::string& key, std::string host = "") {
    if (host.empty()) host = server_.host();
    if (!fs::exists(app.File("Kivo"))) CopyProgram(KIVO_UPDATE_PROBE, app.File("Kivo"));
    const size_t before = server_.Requests().size();
    ProcessOptions o;
    o.argv = {app.File("Kivo")};
    o.env = {{"KIVO_UPDATE_HOST", host}, {"KIVO_UPDATE_PUBLIC_KEY", key}};
    Run run;
    run.result = RunProcess(o);
    run.out = ParseOutput(run.result.out);
    std::vector<std::string> all = server_.Requests();
    run.requests.assign(all.begin() + static_cast<long>(before), all.end());
    return run;
  }

  // AppDir holds the installed program as it was, and nothing else.
  void ExpectInstalledProgramOnly(const TempDir& app) {
    EXPECT_EQ(ListDir(app.path().string()), std::vector<std::string>{"Kivo"});
    EXPECT_TRUE(SameContent(app.File("Kivo"), KIVO_UPDATE_PROBE))
        << "the installed program changed";
  }

  UpdateServer server_;
  ostrel::base::SigningKeyPair keys_;
};

TEST_F(UpgradeTest, UnreachableServer) {
  TempDir app;
  const std::string host = "127.0.0.1:" + std::to_string(FreePort());
  Run run = RunCheck(app, keys_.public_key_hex, host);
  EXPECT_EQ(run.result.exit_code, kCheckReturned);
  const std::string url = "http://" + host + "/Kivo/Kivo.json";
  ASSERT_EQ(run.out.log.size(), 1u) << run.result.out;
  const std::string prefix = "[Error] HttpGetJson err:";
  const std::string& msg = run.out.log[0];
  ASSERT_TRUE(msg.starts_with(prefix + "Get \"" + url + "\": ")) << msg;
  EXPECT_EQ(run.result.err, "htt get fail: " + url + " " + msg.substr(prefix.size()) + "\n");
  ExpectInstalledProgramOnly(app);
}

// Manifests that end the check before anything is downloaded.
TEST_F(UpgradeTest, ManifestsThatEndTheCheck) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string log;          // the one message, or its start when json_error
    bool json_error = false;  // a "json error: " line on stderr
  };
  const std::vector<Case> cases = {
      {"json null", 200, "null", "[Error] Kivo.json error,no version field"},
      {"no version", 200, R"({"name":"Kivo","ver":"9"})",
       "[Error] Kivo.json error,no version field"},
      {"number version", 200, R"({"version":4})",
       "[Error] Kivo.json error,version is not a text:4"},
      {"list version", 200, R"({"version":["1"]})",
       "[Error] Kivo.json error,version is not a text:[1]"},
      {"null version", 200, R"({"version":null})",
       "[Error] Kivo.json error,version is not a text:<nil>"},
      {"same version", 200, Manifest(kAppVersion), "[Info] 不需要升级。"},
      {"html error page", 404, "<html><head><title>404 Not Found</title></head></html>",
       "[Error] HttpGetJson err:", true},
      {"json array", 200, R"([{"version":"9"}])", "[Error] HttpGetJson err:", true},
  };
  // A signed release that would install if a check went on.
  Publish("9.0", MakeRelease({{"Kivo", kHarmlessProgram}}, keys_.secret_key_hex));
  const std::string url = server_.url("/Kivo/Kivo.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir app;
    server_.Set("/Kivo/Kivo.json", c.body, c.status, "application/json");
    Run run = RunCheck(app, keys_.public_key_hex);
    EXPECT_EQ(run.result.exit_code, kCheckReturned);
    ASSERT_EQ(run.out.log.size(), 1u) << run.result.out;
    const std::string& msg = run.out.log[0];
    if (c.json_error) {
      ASSERT_TRUE(msg.starts_with(c.log)) << msg;
      const std::string decode_error = msg.substr(c.log.size());
      EXPECT_FALSE(decode_error.empty());
      EXPECT_EQ(run.result.err, "json error: " + url + " " + decode_error + "\n");
    } else {
      EXPECT_EQ(msg, c.log);
      EXPECT_EQ(run.result.err, "");
    }
    EXPECT_EQ(run.requests, std::vector<std::string>{"/Kivo/Kivo.json"});
    ExpectInstalledProgramOnly(app);
  }
}

// Downloads that fail or do not pass the signature check: the archive is
// removed, one Error line says why, nothing is unpacked or started.
TEST_F(UpgradeTest, ArchivesThatAreRefused) {
  const Release good = MakeRelease({{"Kivo", kHarmlessProgram}}, keys_.secret_key_hex);
  const auto other = ostrel::base::GenerateSigningKey().value;
  const Release other_signed = MakeRelease({{"Kivo", kHarmlessProgram}}, other.secret_key_hex);
  std::string tampered = good.archive;
  tampered[tampered.size() / 2] ^= 0x01;
  const Release escaping =
      MakeRelease({{"x/../../escaped", "x"}, {"Kivo", kHarmlessProgram}}, keys_.secret_key_hex);

  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string key;
    std::string log;  // start of the Error line after the "有新版本" line
    std::vector<std::string> requests;
  };
  const std::vector<std::string> all = {"/Kivo/Kivo.json", "/Kivo/Kivo.zip", "/Kivo/Kivo.zip.sig"};
  const std::vector<std::string> manifest_only = {"/Kivo/Kivo.json"};
  const std::vector<std::string> no_sig = {"/Kivo/Kivo.json", "/Kivo/Kivo.zip"};
  const std::string pk = keys_.public_key_hex;
  const std::vector<Case> cases = {
      {"no public key", [&] { Publish("9.0", good); }, "",
       "[Error] 升级包无法校验:no public key is configured", manifest_only},
      {"malformed public key", [&] { Publish("9.0", good); }, "abc123",
       "[Error] 升级包无法校验:the public key must be 64 hex digits", manifest_only},
      {"wrong key", [&] { Publish("9.0", other_signed); }, pk,
       "[Error] 升级包签名校验失败:the signature does not match", all},
      {"tampered archive",
       [&] {
         Publish("9.0", {tampered, good.signature});
       },
       pk, "[Error] 升级包签名校验失败:the signature does not match", all},
      {"missing signature",
       [&] {
         Publish("9.0", good);
         server_.Set("/Kivo/Kivo.zip.sig", "<html>404</html>", 404, "text/html");
       },
       pk, "[Error] 下载升级包签名失败:", all},
      {"garbage signature",
       [&] {
         Publish("9.0", {good.archive, "not a signature"});
       },
       pk, "[Error] 升级包签名校验失败:the signature must be 128 hex digits", all},
      {"archive answered by an error page",
       [&] {
         Publish("9.0", good);
         server_.Set("/Kivo/Kivo.zip", "<html>404 page not found</html>", 404, "text/html");
       },
       pk, "[Error] 升级包签名校验失败:the signature does not match", all},
      {"truncated download",
       [&] {
         Publish("9.0", good);
         server_.SetTruncated("/Kivo/Kivo.zip", good.archive, good.archive.size() / 2);
       },
       pk, "[Error] 下载升级包失败:", no_sig},
      {"signed archive with an entry outside AppDir", [&] { Publish("9.0", escaping); }, pk,
       "[Error] 解压升级包失败:zip entry x/../../escaped", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir app;
    c.serve();
    Run run = RunCheck(app, c.key);
    EXPECT_EQ(run.result.exit_code, kCheckReturned);
    ASSERT_EQ(run.out.log.size(), 2u) << run.result.out;
    EXPECT_EQ(run.out.log[0], std::string("[Info] 有新版本：9.0;当前版本:") + kAppVersion);
    EXPECT_TRUE(run.out.log[1].starts_with(c.log)) << run.out.log[1];
    EXPECT_EQ(run.requests, c.requests);
    EXPECT_TRUE(run.out.extracting.empty());
    ExpectInstalledProgramOnly(app);
    EXPECT_FALSE(fs::exists(app.path().parent_path() / "escaped"));
  }
}

TEST_F(UpgradeTest, ALeftoverArchiveIsRemovedBeforeTheDownload) {
  TempDir app;
  WriteFile(app.File("Kivo.zip"), "left over from an interrupted attempt");
  const Release good = MakeRelease({{"Kivo", kHarmlessProgram}}, keys_.secret_key_hex);
  // Signed by another key, so the check ends after the download.
  Publish("9.0", {good.archive, std::string(128, '0')});
  std::atomic<int> leftover_seen{-1};
  const std::string leftover = app.File("Kivo.zip");
  server_.OnRequest([&](const std::string& path) {
    if (path == "/Kivo/Kivo.zip") leftover_seen = fs::exists(leftover) ? 1 : 0;
  });
  Run run = RunCheck(app, keys_.public_key_hex);
  server_.OnRequest(nullptr);
  EXPECT_EQ(run.result.exit_code, kCheckReturned);
  EXPECT_EQ(leftover_seen.load(), 0);
  ExpectInstalledProgramOnly(app);
}

TEST_F(UpgradeTest, ANewProgramThatCannotStartIsLoggedAndTheCheckEnds) {
  // A signed archive whose program is no executable: it unpacks, the archive
  // is removed, the start fails and the running program goes on.
  TempDir app;
  Publish("9.0", MakeRelease({{"Kivo", "just text, no program\n"}}, keys_.secret_key_hex));
  WriteFile(app.File("new-Kivo"), "a new-Kivo of an earlier update");
  Run run = RunCheck(app, keys_.public_key_hex);
  EXPECT_EQ(run.result.exit_code, kCheckReturned);
  ASSERT_EQ(run.out.log.size(), 2u) << run.result.out;
  EXPECT_EQ(run.out.log[1],
            "[Info] 启动新进程失败: fork/exec " + app.File("new-Kivo") + ": Exec format error\n");
  EXPECT_EQ(run.out.extracting,
            std::vector<std::string>{"Extracting file: " + app.File("new-Kivo")});
  EXPECT_EQ(ListDir(app.path().string()), (std::vector<std::string>{"Kivo", "new-Kivo"}));
  EXPECT_TRUE(SameContent(app.File("Kivo"), KIVO_UPDATE_PROBE));
  EXPECT_EQ(ReadFile(app.File("new-Kivo")), "just text, no program\n");
}

TEST_F(UpgradeTest, AnArchiveWithoutTheProgramNeverStartsAnEarlierNewKivo) {
  // The "new-Kivo" of an earlier update is removed before unpacking, so an
  // archive that lacks "Kivo" cannot make the check start that one.
  TempDir app;
  Publish("9.0", MakeRelease({{"README.txt", "no program here"}}, keys_.secret_key_hex));
  CopyProgram(KIVO_UPDATE_PROBE, app.File("new-Kivo"));
  Run run = RunCheck(app, keys_.public_key_hex);
  EXPECT_EQ(run.result.exit_code, kCheckReturned);
  ASSERT_EQ(run.out.log.size(), 2u) << run.result.out;
  EXPECT_EQ(run.out.log[1], "[Info] 启动新进程失败: fork/exec " + app.File("new-Kivo") +
                                ": No such file or directory\n");
  EXPECT_EQ(ListDir(app.path().string()), (std::vector<std::string>{"Kivo", "new-README.txt"}));
}

TEST(UpdateSettingsTest, EnvironmentOverridesTheCompiledInDefaults) {
  {
    ScopedEnv h("KIVO_UPDATE_HOST", "127.0.0.1:1");
    ScopedEnv k("KIVO_UPDATE_PUBLIC_KEY", "");
    EXPECT_EQ(kivo::core::UpdateHost(), "127.0.0.1:1");
    EXPECT_EQ(kivo::core::UpdatePublicKey(), "");
  }
  {
    ScopedEnv h("KIVO_UPDATE_HOST", "");
    ScopedEnv k("KIVO_UPDATE_PUBLIC_KEY", "");
    unsetenv("KIVO_UPDATE_HOST");
    unsetenv("KIVO_UPDATE_PUBLIC_KEY");
    EXPECT_EQ(kivo::core::UpdateHost(), KIVO_UPDATE_HOST);
    EXPECT_EQ(kivo::core::UpdatePublicKey(), KIVO_UPDATE_PUBLIC_KEY);
    // The default update server is on this machine: the tests and a normal
    // run of a test build never leave loopback.
    const std::string host = kivo::core::UpdateHost();
    EXPECT_TRUE(host.starts_with("127.0.0.1:") || host.starts_with("localhost:")) << host;
  }
}

}  // namespace
}  // namespace kivo::testing
