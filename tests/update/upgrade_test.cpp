// The update check against a real update server on loopback, with releases
// signed by keys made here: every way it can end without installing, hostile
// manifests and archives included, and the release it makes ready. Each check
// runs in a program of its own (update_probe, installed as AppDir/Kivo), so
// a check that wrongly ends the process shows as a wrong exit status.
#include "core/upgrade.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "core/app_env.h"
#include "core/update_lock.h"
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

// A program that answers "--version" with `version` and otherwise ends at
// once: what a release archive holds in these tests.
std::string ProgramOf(const std::string& version) {
  return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + version + "; fi\nexit 0\n";
}

std::string Manifest(const std::string& version) {
  return R"({"version":")" + version + R"(","notes":"ignored"})";
}

// A signed release: the archive and the signed manifest that announces it.
struct Release {
  std::string archive;
  std::string manifest;
  std::string manifest_signature;
};

// The manifest text for an archive of `size` bytes with digest `sha256`.
std::string ReleaseManifest(const std::string& version, uint64_t size, const std::string& sha256) {
  return R"({"version":")" + version + R"(","size":)" + std::to_string(size) +
         R"(,"sha256":")" + sha256 + R"("})";
}

std::string Sign(const std::string& text, const std::string& secret_key_hex) {
  auto sig = ostrel::base::SignData(text, secret_key_hex);
  EXPECT_FALSE(sig.error) << sig.error.message();
  return sig.value + "\n";
}

// A release archive holding `entries`, announced as `version` by a manifest
// signed with `secret_key_hex`.
Release MakeRelease(const std::string& version, const std::vector<ZipEntry>& entries,
                    const std::string& secret_key_hex) {
  TempDir work;
  const std::string path = work.File("Kivo.zip");
  MakeZip(path, entries);
  Release r;
  r.archive = ReadFile(path);
  r.manifest =
      ReleaseManifest(version, r.archive.size(), ostrel::base::Sha256Hex(r.archive));
  r.manifest_signature = Sign(r.manifest, secret_key_hex);
  return r;
}

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keys = ostrel::base::GenerateSigningKey();
    ASSERT_FALSE(keys.error);
    keys_ = keys.value;
  }

  void Publish(const Release& r) {
    server_.Set("/Kivo/Kivo.json", r.manifest, 200, "application/json");
    server_.Set("/Kivo/Kivo.json.sig", r.manifest_signature, 200, "text/plain");
    server_.Set("/Kivo/Kivo.zip", r.archive, 200, "application/zip");
  }

  struct Run {
    ProcessResult result;
    ProgramOutput out;
    std::vector<std::string> requests;  // made by this run
  };
  // Installs the probe as `app`/Kivo and runs one check against `host` with
  // the public key `key`.
  Run RunCheck(const TempDir& app, const std::string& key, std::string host = "",
               std::map<std::string, std::string> env = {}) {
    if (host.empty()) host = server_.host();
    if (!fs::exists(app.File("Kivo"))) CopyProgram(KIVO_UPDATE_PROBE, app.File("Kivo"));
    const size_t before = server_.Requests().size();
    ProcessOptions o;
    o.argv = {app.File("Kivo")};
    o.env = {{"KIVO_UPDATE_HOST", host}, {"KIVO_UPDATE_PUBLIC_KEY", key}};
    o.env.insert(env.begin(), env.end());
    Run run;
    run.result = RunProcess(o);
    run.out = ParseOutput(run.result.out);
    std::vector<std::string> all = server_.Requests();
    run.requests.assign(all.begin() + static_cast<long>(before), all.end());
    return run;
  }

  // AppDir holds the installed program as it was and the update lock file,
  // and nothing else.
  void ExpectInstalledProgramOnly(const TempDir& app) {
    EXPECT_EQ(ListDir(app.path().string()),
              (std::vector<std::string>{"Kivo", kivo::core::kUpdateLockName}));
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

// Manifests that end the check before anything else is fetched, hostile ones
// included: nesting deep enough to overflow a recursive decoder, and bodies
// longer than a manifest can be.
TEST_F(UpgradeTest, ManifestsThatEndTheCheck) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string log;          // the one message, or its start when on_stderr is set
    std::string on_stderr;    // the start of the standard error line, if any
  };
  const std::string deep = std::string(4000, '[') + std::string(4000, ']');          // 8 KB
  const std::string deeper = std::string(20000, '[') + std::string(20000, ']');      // 40 KB
  const std::vector<Case> cases = {
      {"json null", 200, "null", "[Error] Kivo.json error,no version field", ""},
      {"no version", 200, R"({"name":"Kivo","ver":"9"})",
       "[Error] Kivo.json error,no version field", ""},
      {"number version", 200, R"({"version":4})",
       "[Error] Kivo.json error,version is not a text:4", ""},
      {"list version", 200, R"({"version":["1"]})",
       "[Error] Kivo.json error,version is not a text:[1]", ""},
      {"null version", 200, R"({"version":null})",
       "[Error] Kivo.json error,version is not a text:<nil>", ""},
      {"same version", 200, Manifest(kAppVersion), "[Info] 不需要升级。", ""},
      {"html error page", 404, "<html><head><title>404 Not Found</title></head></html>",
       "[Error] HttpGetJson err:", "json error: "},
      {"json array", 200, R"([{"version":"9"}])", "[Error] HttpGetJson err:", "json error: "},
      {"4000 nested arrays", 200, deep,
       "[Error] HttpGetJson err:json: nesting deeper than 8 levels", "json error: "},
      {"nesting inside the version", 200, R"({"version":"9.0","x":)" + deep + "}",
       "[Error] HttpGetJson err:json: nesting deeper than 8 levels", "json error: "},
      {"20000 nested arrays, 40 KB", 200, deeper,
       "[Error] HttpGetJson err:body longer than 16384 bytes", "htt get fail: "},
  };
  // A signed release that would install if a check went on.
  Publish(MakeRelease("9.0", {{"Kivo", ProgramOf("9.0")}}, keys_.secret_key_hex));
  const std::string url = server_.url("/Kivo/Kivo.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir app;
    server_.Set("/Kivo/Kivo.json", c.body, c.status, "application/json");
    Run run = RunCheck(app, keys_.public_key_hex);
    EXPECT_EQ(run.result.exit_code, kCheckReturned) << run.result.err.substr(0, 2000);
    ASSERT_EQ(run.out.log.size(), 1u) << run.result.out;
    const std::string& msg = run.out.log[0];
    if (!c.on_stderr.empty()) {
      ASSERT_TRUE(msg.starts_with(c.log)) << msg;
      const std::string prefix = "[Error] HttpGetJson err:";
      EXPECT_EQ(run.result.err, c.on_stderr + url + " " + msg.substr(prefix.size()) + "\n");
    } else {
      EXPECT_EQ(msg, c.log);
      EXPECT_EQ(run.result.err, "");
    }
    EXPECT_EQ(run.requests, std::vector<std::string>{"/Kivo/Kivo.json"});
    ExpectInstalledProgramOnly(app);
  }
}

// Servers that never end a manifest or never answer at all: the check ends
// within its bounds (here shortened to 1.5 s) having held at most the
// manifest's size.
TEST_F(UpgradeTest, EndlessOrSilentManifestsAreBounded) {
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"endless body", [&] { server_.SetEndless("/Kivo/Kivo.json"); },
       "[Error] HttpGetJson err:body longer than 16384 bytes"},
      {"never answers", [&] { server_.SetSilent("/Kivo/Kivo.json"); },
       "[Error] HttpGetJson err:Get \"" + server_.url("/Kivo/Kivo.json") + "\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir app;
    c.serve();
    const auto t0 = std::chrono::steady_clock::now();
    Run run = RunCheck(app, keys_.public_key_hex, "", {{"KIVO_PROBE_TIMEOUT_MS", "1500"}});
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(run.result.exit_code, kCheckReturned);
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_LT(took, std::chrono::seconds(30)) << "the 1.5 s bound was not kept";
    ASSERT_EQ(run.out.log.size(), 1u) << run.result.out;
    EXPECT_TRUE(run.out.log[0].starts_with(c.log)) << run.out.log[0];
    ExpectInstalledProgramOnly(app);
  }
}

// Everything that stops a check once the manifest names another version: no
// key, an unsigned or wrongly signed manifest, a downgrade, a manifest
// without the archive's size and digest, an archive that is too large,
// endless, truncated or not the one signed for, an archive whose entries
// leave their place or unpack to too much, and a program that is not the
// version announced. One Error (or Info) line says why; the archive is
// removed; nothing is unpacked, kept or started.
TEST_F(UpgradeTest, ReleasesThatAreRefused) {
  const std::string sk = keys_.secret_key_hex;
  const std::string pk = keys_.public_key_hex;
  const Release good = MakeRelease("9.0", {{"Kivo", ProgramOf("9.0")}}, sk);
  const auto other = ostrel::base::GenerateSigningKey().value;
  auto resigned = [&](const std::string& manifest) {
    return Release{good.archive, manifest, Sign(manifest, sk)};
  };
  std::string tampered = good.archive;
  tampered[tampered.size() / 2] ^= 0x01;
  // An archive that declares 4 GB of content in a few bytes.
  TempDir work;
  MakeZip(work.File("bomb.zip"), {{"Kivo", ProgramOf("9.0")}});
  SetFirstDeclaredSize(work.File("bomb.zip"), 4000000000u);
  const std::string bomb = ReadFile(work.File("bomb.zip"));

  struct Case {
    std::string name;
    Release release;
    std::string key;
    std::vector<std::string> log;  // the messages; the last one may be a prefix
    std::vector<std::string> requests;
    std::function<void()> tweak = nullptr;
  };
  const std::string json = "/Kivo/Kivo.json", sig = "/Kivo/Kivo.json.sig", zip = "/Kivo/Kivo.zip";
  const std::string news = std::string("[Info] 有新版本：9.0;当前版本:") + kAppVersion;
  const std::vector<Case> cases = {
      {"no public key", good, "", {"[Error] 升级包无法校验:no public key is configured"}, {json}},
      {"malformed public key", good, "abc123",
       {"[Error] 升级包无法校验:the public key must be 64 hex digits"}, {json}},
      {"manifest signed by another key", {good.archive, good.manifest,
                                          Sign(good.manifest, other.secret_key_hex)},
       pk, {"[Error] 升级清单签名校验失败:the signature does not match"}, {json, sig}},
      {"manifest changed after signing",
       {good.archive, ReleaseManifest("9.1", good.archive.size(), ostrel::base::Sha256Hex(good.archive)),
        good.manifest_signature},
       pk, {"[Error] 升级清单签名校验失败:the signature does not match"}, {json, sig}},
      {"unsigned manifest", {good.archive, good.manifest, ""}, pk,
       {"[Error] 下载升级清单签名失败:"}, {json, sig},
       [&] { server_.Set(sig, "<html>404</html>", 404, "text/html"); }},
      {"downgrade", resigned(ReleaseManifest("0.0.1", good.archive.size(),
                                             ostrel::base::Sha256Hex(good.archive))),
       pk, {std::string("[Info] 服务器版本较旧，不降级：0.0.1;当前版本:") + kAppVersion},
       {json, sig}},
      {"same version written longer", resigned(ReleaseManifest(std::string(kAppVersion) + ".0", 1,
                                                               std::string(64, 'a'))),
       pk, {"[Info] 不需要升级。"}, {json, sig}},
      {"version that is not dotted numbers",
       resigned(ReleaseManifest("9.0-beta", 1, std::string(64, 'a'))), pk,
       {"[Error] Kivo.json error,version is not a dotted number:9.0-beta"}, {json, sig}},
      {"no digest", resigned(R"({"version":"9.0","size":100})"), pk,
       {"[Error] Kivo.json error,no valid size or sha256 field"}, {json, sig}},
      {"archive larger than any release",
       resigned(ReleaseManifest("9.0", 300ull << 20, std::string(64, 'a'))), pk,
       {news, "[Error] 升级包过大:314572800 bytes, more than 268435456"}, {json, sig}},
      {"archive that never ends", good, pk,
       {news, "[Error] 下载升级包失败:body longer than " + std::to_string(good.archive.size()) +
                  " bytes"},
       {json, sig, zip}, [&] { server_.SetEndless(zip); }},
      {"truncated archive", good, pk, {news, "[Error] 下载升级包失败:"}, {json, sig, zip},
       [&] { server_.SetTruncated(zip, good.archive, good.archive.size() / 2); }},
      {"archive answered by an error page", good, pk,
       {news, "[Error] 升级包校验失败:size "}, {json, sig, zip},
       [&] { server_.Set(zip, "<html>404 page not found</html>", 404, "text/html"); }},
      {"tampered archive", {tampered, good.manifest, good.manifest_signature}, pk,
       {news, "[Error] 升级包校验失败:size "}, {json, sig, zip}},
      {"entry a/../data.db",
       MakeRelease("9.0", {{"Kivo", ProgramOf("9.0")}, {"a/../data.db", "evil"}}, sk), pk,
       {news, "[Error] 解压升级包失败:zip entry a/../data.db"}, {json, sig, zip}},
      {"zip bomb", {bomb, ReleaseManifest("9.0", bomb.size(), ostrel::base::Sha256Hex(bomb)),
                    Sign(ReleaseManifest("9.0", bomb.size(), ostrel::base::Sha256Hex(bomb)), sk)},
       pk, {news, "[Error] 解压升级包失败:unpack "}, {json, sig, zip}},
      {"program of another version", MakeRelease("9.0", {{"Kivo", ProgramOf("8.0")}}, sk), pk,
       {news, "[Error] 新程序版本不符:it reports \"8.0\", the manifest \"9.0\""},
       {json, sig, zip}},
      {"archive without the program", MakeRelease("9.0", {{"README.txt", "no program"}}, sk), pk,
       {news, "[Error] 新程序版本不符:fork/exec "}, {json, sig, zip}},
      {"program that cannot run", MakeRelease("9.0", {{"Kivo", "just text, no program\n"}}, sk),
       pk, {news, "[Error] 新程序版本不符:fork/exec "}, {json, sig, zip}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir app;
    WriteFile(app.File("data.db"), "the user's data");
    Publish(c.release);
    if (c.tweak) c.tweak();
    Run run = RunCheck(app, c.key);
    EXPECT_EQ(run.result.exit_code, kCheckReturned);
    ASSERT_EQ(run.out.log.size(), c.log.size()) << run.result.out;
    for (size_t i = 0; i < c.log.size(); ++i) {
      EXPECT_TRUE(run.out.log[i].starts_with(c.log[i])) << run.out.log[i];
    }
    EXPECT_EQ(run.requests, c.requests);
    EXPECT_EQ(ReadFile(app.File("data.db")), "the user's data");
    std::vector<std::string> left = ListDir(app.path().string());
    std::erase(left, "data.db");
    std::erase_if(left, [](const std::string& n) { return n == "new-README.txt"; });
    EXPECT_EQ(left, (std::vector<std::string>{"Kivo", kivo::core::kUpdateLockName}));
    EXPECT_TRUE(SameContent(app.File("Kivo"), KIVO_UPDATE_PROBE));
  }
}

// The leftovers of interrupted updates are removed at the next check, while
// it holds the update lock.
TEST_F(UpgradeTest, LeftoversOfInterruptedUpdatesAreRemoved) {
  TempDir app;
  const std::vector<std::string> leftovers = {
      "Kivo.zip", "new-Kivo", "Kivo.next", "Kivo.part-4242", ".Kivo.kivo-Ab12Cd",
      ".Kivo.next.kivo-Zz99Yy"};
  for (const std::string& name : leftovers) WriteFile(app.File(name), std::string(4096, 'x'));
  WriteFile(app.File("data.db"), "kept");
  WriteFile(app.File("Kivo.partial-notes.md"), "kept: not ours");
  server_.Set("/Kivo/Kivo.json", Manifest(kAppVersion), 200, "application/json");
  Run run = RunCheck(app, keys_.public_key_hex);
  EXPECT_EQ(run.result.exit_code, kCheckReturned);
  std::vector<std::string> removed;
  for (const std::string& line : run.out.log) {
    const std::string prefix = "[Info] 删除升级残留文件:" + app.path().string() + "/";
    if (line.starts_with(prefix)) removed.push_back(line.substr(prefix.size()));
  }
  std::vector<std::string> want = leftovers;
  std::sort(want.begin(), want.end());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, want) << run.result.out;
  EXPECT_EQ(run.out.log.back(), "[Info] 不需要升级。");
  EXPECT_EQ(ListDir(app.path().string()),
            (std::vector<std::string>{"Kivo", "Kivo.partial-notes.md", kivo::core::kUpdateLockName,
                                      "data.db"}));
}

// While another process holds the update lock (a release waiting to be
// installed, a hand-over at work) a check touches nothing and fetches nothing.
TEST_F(UpgradeTest, ACheckWhileAnotherHoldsTheLockDoesNothing) {
  TempDir app;
  Publish(MakeRelease("9.0", {{"Kivo", ProgramOf("9.0")}}, keys_.secret_key_hex));
  WriteFile(app.File("new-Kivo"), "another process's unpacked program");
  int fd = ::open(app.File(kivo::core::kUpdateLockName).c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  Run run = RunCheck(app, keys_.public_key_hex);
  ::close(fd);
  EXPECT_EQ(run.result.exit_code, kCheckReturned);
  EXPECT_EQ(run.out.log, std::vector<std::string>{"[Info] 另一个升级步骤正在进行，本次不检查。"});
  EXPECT_TRUE(run.requests.empty());
  EXPECT_EQ(ReadFile(app.File("new-Kivo")), "another process's unpacked program");
}

// A newer signed release is made ready and, when the program quits, handed
// over: "new-Kivo upgrade" is started with the update lock.
TEST_F(UpgradeTest, ANewerReleaseIsMadeReadyAndStartedAtQuit) {
  TempDir app;
  // The archive's program records how it was started and whether it got the
  // update lock.
  const std::string program =
      "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 9.0; exit 0; fi\n"
      "echo \"$0 $* lock=$KIVO_UPDATE_LOCK_FD\" > \"$0.started\"\nexit 0\n";
  Publish(MakeRelease("9.0", {{"Kivo", program}}, keys_.secret_key_hex));
  Run run = RunCheck(app, keys_.public_key_hex);
  EXPECT_EQ(run.result.exit_code, 0) << run.result.out;
  for (int i = 0; i < 500 && !fs::exists(app.File("new-Kivo.started")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ReadFile(app.File("new-Kivo.started")), app.File("new-Kivo") + " upgrade lock=200\n");
  const std::vector<std::string> want = {
      std::string("[Info] 有新版本：9.0;当前版本:") + kAppVersion,
      "[Info] 新版本已就绪：9.0，退出后安装。", "[Info] 安装新版本：9.0"};
  EXPECT_EQ(run.out.log, want) << run.result.out;
  EXPECT_EQ(run.out.extracting,
            std::vector<std::string>{"Extracting file: " + app.File("new-Kivo")});
  EXPECT_EQ(run.requests,
            (std::vector<std::string>{"/Kivo/Kivo.json", "/Kivo/Kivo.json.sig", "/Kivo/Kivo.zip"}));
  EXPECT_EQ(ReadFile(app.File("new-Kivo")), program);
}

TEST(UpdateVersionTest, DottedVersionsCompareAsNumbers) {
  struct Case {
    std::string a, b;
    int order;
  };
  const std::vector<Case> cases = {
      {"0.0.3", "0.0.3", 0},  {"0.0.10", "0.0.9", 1}, {"0.0.3.1", "0.0.3", 1},
      {"1.2", "1.2.0", 0},    {"0.1", "0.0.99", 1},   {"2", "10", -1},
      {"0.0.03", "0.0.3", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    auto a = kivo::core::ParseVersion(c.a);
    auto b = kivo::core::ParseVersion(c.b);
    ASSERT_FALSE(a.error || b.error);
    EXPECT_EQ(kivo::core::CompareVersions(a.value, b.value), c.order);
    EXPECT_EQ(kivo::core::CompareVersions(b.value, a.value), -c.order);
  }
  for (const std::string bad : {"", ".", "1.", ".1", "1..2", "v1.2", "1.2-beta", "1.2 ", "+1",
                                "1.9999999999", "1.2.3.4.5.6.7.8.9"}) {
    EXPECT_TRUE(kivo::core::ParseVersion(bad).error) << bad;
  }
}

TEST(UpdateVersionTest, UpdateHostFormsTheBaseUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:12346", "http://127.0.0.1:12346"},
      {"updates.example.org", "http://updates.example.org"},
      {"https://updates.example.org", "https://updates.example.org"},
      {"HTTPS://updates.example.org:8443/", "HTTPS://updates.example.org:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
  };
  for (const auto& [host, url] : cases) EXPECT_EQ(kivo::core::UpdateBaseUrl(host), url) << host;
}

// An https:// update host is spoken to over TLS: a plain HTTP server there
// fails the handshake instead of being read.
TEST_F(UpgradeTest, AnHttpsHostIsSpokenToOverTls) {
  TempDir app;
  server_.Set("/Kivo/Kivo.json", Manifest(kAppVersion), 200, "application/json");
  Run run = RunCheck(app, keys_.public_key_hex, "https://" + server_.host());
  EXPECT_EQ(run.result.exit_code, kCheckReturned);
  ASSERT_EQ(run.out.log.size(), 1u) << run.result.out;
  EXPECT_TRUE(run.out.log[0].starts_with("[Error] HttpGetJson err:Get \"https://" +
                                         server_.host() + "/Kivo/Kivo.json\": "))
      << run.out.log[0];
  EXPECT_NE(run.out.log[0].find("SSL"), std::string::npos) << run.out.log[0];
  EXPECT_TRUE(run.requests.empty()) << "no plain HTTP request is made";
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
