// HttpGetJson / HttpGetFile / HttpGetBytes against a real server on loopback.
#include "ostrel/base/http.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "support/capture.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "update/update_util.h"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using ostrel::base::HttpGetBytes;
using ostrel::base::HttpGetFile;
using ostrel::base::HttpGetJson;

// Gives a loopback URL whose port comes from FreePort. The tests using it count on nothing
// listening there, so that the connection itself fails.
std::string ClosedPortUrl(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(FreePort()) + path;
}

TEST(HttpGetJsonTest, DecodesAnObjectWithNumbersAsReals) {
  UpdateServer server;
  server.Set("/Kivo/Kivo.json", R"({"version":"0.0.4","n":3,"list":[1,"a"],"x":null})", 200,
             "application/json");
  StderrCapture err;
  kivo::Result<Value> r = HttpGetJson(server.url("/Kivo/Kivo.json"));
  ASSERT_FALSE(r.error) << r.error.message();
  ValueMap* m = r.value.map();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->at("version"), Value("0.0.4"));
  // The body writes 3 without a fraction, yet it must arrive as a real. The pointer is asserted
  // before the next line dereferences it.
  ASSERT_NE(m->at("n").as_real(), nullptr);
  EXPECT_EQ(*m->at("n").as_real(), 3.0);
  EXPECT_EQ(ToText(m->at("list")), "[1 a]");
  EXPECT_EQ(err.Text(), "");
}

// JSON null still counts as a map value: as_map() is non-null while map() is null. A caller that
// tests only the error and then reads keys through map() would dereference null.
TEST(HttpGetJsonTest, JsonNullGivesNoMapAndNoError) {
  UpdateServer server;
  server.Set("/m", "null", 200, "application/json");
  StderrCapture err;
  kivo::Result<Value> r = HttpGetJson(server.url("/m"));
  EXPECT_FALSE(r.error) << r.error.message();
  ASSERT_NE(r.value.as_map(), nullptr);
  EXPECT_EQ(r.value.map(), nullptr);
  EXPECT_EQ(err.Text(), "");
}

// Two hops are taken, first to the bare path /new and then to the full URL of /broken. The final
// answer has status 500 and its body is decoded all the same, so a caller cannot learn of a server
// error from the result.
TEST(HttpGetJsonTest, StatusIsNotLookedAtAndRedirectsAreFollowed) {
  UpdateServer server;
  server.Set("/broken", R"({"version":"5"})", 500, "application/json");
  server.SetRedirect("/old", "/new");
  server.SetRedirect("/new", server.url("/broken"));
  kivo::Result<Value> r = HttpGetJson(server.url("/old"));
  ASSERT_FALSE(r.error) << r.error.message();
  ASSERT_NE(r.value.map(), nullptr);
  EXPECT_EQ(r.value.map()->at("version"), Value("5"));
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"/old", "/new", "/broken"}));
}

TEST(HttpGetJsonTest, BodiesThatAreNotAnObjectWriteTheJsonErrorLine) {
  // [1,2] and "0.0.4" are valid JSON and fail only because the top level is not an object. The
  // last body starts with a complete object, so decoding must also reject whatever follows it.
  const std::vector<std::pair<int, std::string>> bodies = {
      {404, "<html><body><h1>404 Not Found</h1></body></html>"},
      {200, "[1,2]"},
      {200, "\"0.0.4\""},
      {200, ""},
      {200, "{\"version\":\"1\"} trailing"},
  };
  UpdateServer server;
  for (const auto& [status, body] : bodies) {
    SCOPED_TRACE(body);
    server.Set("/m", body, status, "text/html");
    // Created anew for each body, so the comparison below sees just the one line written for this
    // case.
    StderrCapture err;
    kivo::Result<Value> r = HttpGetJson(server.url("/m"));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.value.map(), nullptr);
    EXPECT_EQ(err.Text(), "json error: " + server.url("/m") + " " + r.error.message() + "\n");
  }
}

// With no answer at all, the line has another prefix than for a body that fails to decode, which
// lets the log tell the two failures apart.
TEST(HttpGetJsonTest, UnreachableServerWritesTheGetFailLine) {
  const std::string url = ClosedPortUrl("/Kivo/Kivo.json");
  StderrCapture err;
  kivo::Result<Value> r = HttpGetJson(url);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.value.map(), nullptr);
  EXPECT_EQ(err.Text(), "htt get fail: " + url + " " + r.error.message() + "\n");
}

TEST(HttpGetJsonTest, ABodyCutShortIsDecodedAsFarAsItArrived) {
  // The whole object arrives, but the connection drops before the announced
  // length: the read error is ignored.
  const std::string json = R"({"version":"0.0.9"})";
  UpdateServer server;
  // The object is 19 bytes long and the full body 1019, so the connection ends after the closing
  // brace with 1000 spaces still owed.
  server.SetTruncated("/m", json + std::string(1000, ' '), json.size());
  StderrCapture err;
  kivo::Result<Value> r = HttpGetJson(server.url("/m"));
  ASSERT_FALSE(r.error) << r.error.message();
  ASSERT_NE(r.value.map(), nullptr);
  EXPECT_EQ(r.value.map()->at("version"), Value("0.0.9"));
  EXPECT_EQ(err.Text(), "");
}

class HttpGetFileTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process. Zero makes a new file's mode show exactly what
  // HttpGetFile asked for, and TearDown puts the old value back for the tests that follow.
  void SetUp() override { old_umask_ = ::umask(0); }
  void TearDown() override { ::umask(old_umask_); }
  TempDir tmp_;
  UpdateServer server_;
  mode_t old_umask_ = 0;
};

TEST_F(HttpGetFileTest, StoresTheWholeBodyReplacingALargerFile) {
  std::string body;
  // Since 7 is odd, i * 7 runs through all 256 byte values, zero and line ends included, so any
  // text handling or stop at a zero byte would change the stored file.
  for (int i = 0; i < 200000; ++i) body.push_back(static_cast<char>(i * 7));
  server_.Set("/Kivo/Kivo.zip", body);
  const std::string path = tmp_.File("Kivo.zip");
  // The old file is 300000 bytes longer than the new body; without truncation its tail would
  // remain and the comparison would fail.
  WriteFile(path, std::string(500000, 'x'));
  StderrCapture err;
  kivo::Error e = HttpGetFile(server_.url("/Kivo/Kivo.zip"), path);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(ReadFile(path), body);
  EXPECT_EQ(err.Text(), "");

  // The mode is checked on a new path because opening an existing file keeps the mode it already
  // has.
  const std::string fresh = tmp_.File("fresh.zip");
  ASSERT_FALSE(HttpGetFile(server_.url("/Kivo/Kivo.zip"), fresh));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// The status is ignored here too, so success means only that a body was stored, not that it is the
// wanted file. An empty body also succeeds and leaves a file of zero bytes.
TEST_F(HttpGetFileTest, AnErrorPageIsStoredLikeAnyBody) {
  server_.Set("/Kivo/Kivo.zip", "<html>404 page not found</html>", 404, "text/html");
  const std::string path = tmp_.File("Kivo.zip");
  kivo::Error e = HttpGetFile(server_.url("/Kivo/Kivo.zip"), path);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(ReadFile(path), "<html>404 page not found</html>");

  server_.Set("/empty", "");
  ASSERT_FALSE(HttpGetFile(server_.url("/empty"), tmp_.File("empty")));
  EXPECT_TRUE(fs::exists(tmp_.File("empty")));
  EXPECT_EQ(fs::file_size(tmp_.File("empty")), 0u);
}

// Tried once with no file and once with an existing one: the first must not create it, the second
// must not truncate it. The path may therefore be opened only after the request has got through.
TEST_F(HttpGetFileTest, AFailedRequestLeavesThePathUntouched) {
  const std::string path = tmp_.File("Kivo.zip");
  StderrCapture err;
  EXPECT_TRUE(HttpGetFile(ClosedPortUrl("/Kivo/Kivo.zip"), path));
  EXPECT_FALSE(fs::exists(path));
  WriteFile(path, "earlier");
  EXPECT_TRUE(HttpGetFile(ClosedPortUrl("/Kivo/Kivo.zip"), path));
  EXPECT_EQ(ReadFile(path), "earlier");
  EXPECT_EQ(err.Text(), "");  // nothing is logged
}

// HttpGetJson ignores the same kind of cut, but here it is an error. The first 30000 bytes stay on
// disk, so the returned error is what tells a caller that the file is incomplete.
TEST_F(HttpGetFileTest, ABodyCutShortIsAnErrorAndKeepsWhatArrived) {
  const std::string body(100000, 'z');
  server_.SetTruncated("/Kivo/Kivo.zip", body, 30000);
  const std::string path = tmp_.File("Kivo.zip");
  kivo::Error e = HttpGetFile(server_.url("/Kivo/Kivo.zip"), path);
  ASSERT_TRUE(e);
  EXPECT_EQ(ReadFile(path), body.substr(0, 30000));
}

// Missing parent directories are not created, and the message must name the path that failed.
TEST_F(HttpGetFileTest, AFileThatCannotBeCreatedIsAnError) {
  server_.Set("/Kivo/Kivo.zip", "bytes");
  kivo::Error e = HttpGetFile(server_.url("/Kivo/Kivo.zip"), tmp_.File("no/such/dir/Kivo.zip"));
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("no/such/dir/Kivo.zip"), std::string::npos) << e.message();
}

// Unlike the other two functions, this one treats status 404 as an error and returns none of the
// page. The 5000 byte body exceeds the bound of 4096 and is refused rather than shortened.
TEST(HttpGetBytesTest, ReturnsSmallBodiesAndRefusesOthers) {
  UpdateServer server;
  server.Set("/sig", "abcdef\n");
  server.Set("/big", std::string(5000, 'a'));
  server.Set("/gone", "not here", 404);
  kivo::Result<std::string> r = HttpGetBytes(server.url("/sig"), 4096);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.value, "abcdef\n");
  EXPECT_TRUE(HttpGetBytes(server.url("/big"), 4096).error);
  kivo::Result<std::string> gone = HttpGetBytes(server.url("/gone"), 4096);
  EXPECT_TRUE(gone.error);
  EXPECT_EQ(gone.value, "");
  EXPECT_TRUE(HttpGetBytes(ClosedPortUrl("/sig"), 4096).error);
}

// Every request is bounded: a body that never ends stops at the size bound
// (held in memory or written to disk no further), a server that accepts and
// never answers at the time bound, a body announced as too long is refused
// before a file is opened.
TEST(HttpLimitsTest, EndlessSilentAndOversizedAnswersAreCutOff) {
  using std::chrono::milliseconds;
  UpdateServer server;
  server.SetEndless("/endless");
  server.SetSilent("/silent");
  server.Set("/big", std::string(300000, 'b'));
  ostrel::base::HttpLimits limits;
  limits.max_body_bytes = 100000;
  limits.total_timeout = milliseconds(1500);
  TempDir tmp;
  StderrCapture err;

  // Wrapping each call in a function that returns just its error lets one loop check three
  // functions with different result types.
  struct Case {
    std::string name;
    std::function<kivo::Error()> get;
    kivo::ErrorCode code;
    std::string text;  // part of the error's message
  };
  std::string body;
  // The lambdas capture by reference, so server, limits, tmp and body must outlive this list. The
  // bytes case passes 1 << 30 as its own bound, far above limits.max_body_bytes, to show that the
  // smaller of the two applies.
  const std::vector<Case> cases = {
      {"json, endless", [&] { return HttpGetJson(server.url("/endless"), limits, &body).error; },
       kivo::ErrorCode::kTooLarge, "body longer than 100000 bytes"},
      {"file, endless",
       [&] { return HttpGetFile(server.url("/endless"), tmp.File("endless"), limits); },
       kivo::ErrorCode::kTooLarge, "body longer than 100000 bytes"},
      {"bytes, endless", [&] { return HttpGetBytes(server.url("/endless"), 1 << 30, limits).error; },
       kivo::ErrorCode::kTooLarge, "body longer than 100000 bytes"},
      {"file, announced too long",
       [&] { return HttpGetFile(server.url("/big"), tmp.File("big"), limits); },
       kivo::ErrorCode::kTooLarge, "body longer than 100000 bytes"},
      {"json, silent", [&] { return HttpGetJson(server.url("/silent"), limits).error; },
       kivo::ErrorCode::kIo, "timed out"},
      {"file, silent",
       [&] { return HttpGetFile(server.url("/silent"), tmp.File("silent"), limits); },
       kivo::ErrorCode::kIo, "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    kivo::Error e = c.get();
    // Far above the 1500 ms limit, so a slow machine does not fail the test while a request that
    // hangs still does.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.code(), c.code) << e.message();
    EXPECT_NE(e.message().find(c.text), std::string::npos) << e.message();
  }
  EXPECT_LE(body.size(), 100000u);
  // file_size throws when the file is missing, so this also requires that the cut-off download
  // left its file behind.
  EXPECT_LE(fs::file_size(tmp.File("endless")), 100000u);
  EXPECT_FALSE(fs::exists(tmp.File("big"))) << "opened although announced too long";
  EXPECT_FALSE(fs::exists(tmp.File("silent")));
}

// An https:// URL is spoken to over TLS only: a plain HTTP server there is
// never read from, while an http:// URL reaches it.
TEST(HttpLimitsTest, AnHttpsUrlIsSpokenToOverTlsOnly) {
  UpdateServer server;
  server.Set("/target", R"({"version":"9"})");
  server.SetRedirect("/from", server.url("/target"));
  StderrCapture err;
  // Plain to plain is followed.
  EXPECT_FALSE(HttpGetJson(server.url("/from")).error);
  // The https URL to this plain server fails at the TLS handshake: nothing is
  // read from it, and nothing is requested in plain text.
  const size_t before = server.Requests().size();
  // Same server and path as the plain request above, with only the scheme changed. A fallback to
  // plain HTTP would reach /from and raise the count.
  kivo::Result<Value> r = HttpGetJson("https://" + server.host() + "/from");
  EXPECT_TRUE(r.error);
  EXPECT_EQ(server.Requests().size(), before);
}

}  // namespace
}  // namespace kivo::testing
