// GET /file/:file against a real server on a loopback port, with real files
// and a real HTTP client.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "core/file_server.h"
#include "core/http_router.h"
#include "file_server/http_util.h"
#include "support/capture.h"
#include "support/temp_dir.h"

namespace kivo::core {
namespace {

using kivo::testing::EncodeUriComponent;
using kivo::testing::RawExchange;
using kivo::testing::StderrCapture;
using kivo::testing::TempDir;
using kivo::testing::WaitForStderr;

const std::vector<std::pair<std::string, std::string>> kAccessHeaders = {
    {"Access-Control-Allow-Origin", "kivo://app"},
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Allow-Methods", "*"},
    {"Access-Control-Allow-Headers", "Content-Type,Access-Token"},
    {"Access-Control-Expose-Headers", "*"},
    // Other sites' pages may neither sniff nor embed what the route answers.
    {"X-Content-Type-Options", "nosniff"},
    {"Cross-Origin-Resource-Policy", "same-site"},
};

// The access key of the routers under test.
const std::string kKey(64, 'a');

Router::Options KeyedOptions() {
  Router::Options options;
  options.access_key = kKey;
  return options;
}

class FileRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WebHandle(router_);
    Error err = router_.Start("127.0.0.1", 0);
    ASSERT_TRUE(err.ok()) << err.message();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", router_.port());
    client_->set_url_encode(false);  // URLs are built encoded, as the page does
  }

  // The URL the page builds for `path`.
  static std::string Url(const std::string& path) {
    return "/" + kKey + "/file/" + EncodeUriComponent(path);
  }

  // Stops the server so that every debug line has been written.
  std::string StderrAfterStop() {
    router_.Stop();
    return stderr_.Text();
  }

  static void ExpectAccessHeaders(const httplib::Response& res) {
    for (const auto& [name, value] : kAccessHeaders) {
      EXPECT_EQ(res.get_header_value_count(name), 1u) << name;
      EXPECT_EQ(res.get_header_value(name), value) << name;
    }
  }

  TempDir dir_;
  StderrCapture stderr_;  // outlives the router, which writes to it
  Router router_{KeyedOptions()};
  std::unique_ptr<httplib::Client> client_;
};

struct TypeCase {
  std::string name;                 // file name inside the temp dir
  std::optional<std::string> type;  // Content-Type the route sets
};

// Content types by extension, and the file's bytes, length, access-control
// headers and debug line for each.
TEST_F(FileRouteTest, ServesFilesWithContentTypeFromExtension) {
  const std::vector<TypeCase> cases = {
      {"report.pdf", "application/pdf"},
      {"letter.docx", "application/docx"},
      {"sheet.xlsx", "application/xlsx"},
      {"REPORT.PDF", "application/PDF"},
      {"archive.tar.gz", "application/gz"},
      {"ends-with-dot.", "application/"},
      {"C:\\docs\\report.pdf", "application/pdf"},  // backslashes are plain characters here
      {"C:\\old.files\\readme", std::nullopt},      // dot only in a folder name
      {"old.files/readme", std::nullopt},
      {"no-extension", std::nullopt},
      {"my docs: 报告 v1\\final (2).docx", "application/docx"},
      {"caf\xE9 \xC4\xE3.pdf", "application/pdf"},  // a name that is not UTF-8: its raw bytes
  };
  std::filesystem::create_directories(dir_.path() / "old.files");
  for (size_t i = 0; i < cases.size(); ++i) {
    const TypeCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(c.name);
    const std::string bytes =
        "content #" + std::to_string(i) + std::string(1000 + i, '\x01') + std::string("\0end", 4);
    kivo::testing::WriteFile(path, bytes);

    auto res = client_->Get(Url(path));
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, bytes);
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(bytes.size()));
    ExpectAccessHeaders(*res);
    EXPECT_EQ(res->get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type.value_or("application/octet-stream"));
    EXPECT_TRUE(WaitForStderr(
        stderr_, "!!!!------------" + path + "; " + std::to_string(bytes.size()) + "\n"));
  }
}

TEST(FileContentTypeTest, LastDotAfterLastSeparator) {
  EXPECT_EQ(FileContentType("/a/b.c/d.Tar.GZ"), "application/GZ");
  EXPECT_EQ(FileContentType("x."), "application/");
  EXPECT_EQ(FileContentType(".hidden"), "application/hidden");
  EXPECT_EQ(FileContentType("/a.b/c"), std::nullopt);
  EXPECT_EQ(FileContentType("a.b\\c"), std::nullopt);
  EXPECT_EQ(FileContentType(""), std::nullopt);
}

// Paths that name nothing readable: 200, the access-control headers, the
// Content-Type by extension, an empty body, and a debug line counting 0.
TEST_F(FileRouteTest, UnreadablePathsAnswerEmpty200) {
  const std::string fifo = dir_.File("pipe.pdf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opening it must not block
  std::filesystem::create_directories(dir_.path() / "folder.xlsx");
  kivo::testing::WriteFile(dir_.File("empty.docx"), "");
  kivo::testing::WriteFile(dir_.File("secret"), "not for you");

  struct Case {
    std::string path;
    std::optional<std::string> type;
  };
  const std::vector<Case> cases = {
      {dir_.File("missing.pdf"), "application/pdf"},
      {dir_.File("missing"), std::nullopt},
      {dir_.File("empty.docx"), "application/docx"},
      {dir_.File("folder.xlsx"), "application/xlsx"},
      {fifo, "application/pdf"},
      // A NUL byte must not cut the path short and open "secret".
      {dir_.File("secret") + std::string(1, '\0') + ".pdf", "application/pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client_->Get(Url(c.path));
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->get_header_value("Content-Length"), "0");
    ExpectAccessHeaders(*res);
    EXPECT_EQ(res->has_header("Content-Type"), c.type.has_value());
    if (c.type) {
      EXPECT_EQ(res->get_header_value("Content-Type"), *c.type);
    }
    EXPECT_TRUE(WaitForStderr(stderr_, "!!!!------------" + c.path + "; 0\n"));
  }
}

// The page encodes the "/" of absolute paths as %2F inside the one segment:
// that is served. A raw "/" in the parameter spans several segments: 404,
// and the handler never runs.
TEST_F(FileRouteTest, EncodedSlashIsServedRawSlashIsNotFound) {
  const std::string path = dir_.File("deep/er/doc.pdf");
  std::filesystem::create_directories(dir_.path() / "deep/er");
  kivo::testing::WriteFile(path, "%PDF-1.4 body");
  ASSERT_NE(Url(path).find("%2F"), std::string::npos);

  auto ok = client_->Get(Url(path));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "%PDF-1.4 body");

  const std::string tail = EncodeUriComponent(path.substr(1));  // without the leading "/"
  const std::string k = "/" + kKey;
  const std::vector<std::string> urls = {
      k + "/file/" + path.substr(1),  // all raw
      k + "/file//" + tail,           // raw "/" then encoded
      k + "/file/%2Ftmp/" + tail,
      k + "/file/" + tail + "/",
      k + "/file/",
      k + "/file",
      k + "/files/" + tail,
      k + "/" + tail,
      k,
      k + "/"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    auto res = client_->Get(url);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }
  const std::string err = StderrAfterStop();
  EXPECT_EQ(err.find("!!!!------------" + path + "; 13\n"), err.rfind("!!!!"))
      << "only the served request writes a debug line:\n"
      << err;
}

TEST_F(FileRouteTest, OtherMethodsAreNotFound) {
  const std::string path = dir_.File("report.pdf");
  kivo::testing::WriteFile(path, "bytes");
  const std::string url = Url(path);
  std::vector<std::pair<std::string, httplib::Result>> results;
  results.emplace_back("POST", client_->Post(url, "x", "text/plain"));
  results.emplace_back("PUT", client_->Put(url, "x", "text/plain"));
  results.emplace_back("PATCH", client_->Patch(url, "x", "text/plain"));
  results.emplace_back("DELETE", client_->Delete(url));
  results.emplace_back("OPTIONS", client_->Options(url));
  results.emplace_back("HEAD", client_->Head(url));
  for (auto& [method, res] : results) {
    SCOPED_TRACE(method);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 404);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    EXPECT_EQ(res->body.find("bytes"), std::string::npos);
  }
  EXPECT_EQ(StderrAfterStop().find("!!!!"), std::string::npos);
}

// A query string is not part of the path; a Range header is ignored (the
// whole file with 200); a malformed escape in the parameter is a bad request.
TEST_F(FileRouteTest, QueryRangeAndMalformedEscapes) {
  const std::string path = dir_.File("range.pdf");
  kivo::testing::WriteFile(path, "0123456789");

  auto with_query = client_->Get(Url(path) + "?download=1&x=%2F");
  ASSERT_TRUE(with_query);
  EXPECT_EQ(with_query->status, 200);
  EXPECT_EQ(with_query->body, "0123456789");

  for (const char* range : {"bytes=2-4", "bytes=0-1,5-6", "bytes=-3"}) {
    SCOPED_TRACE(range);
    auto res = client_->Get(Url(path), {{"Range", range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "0123456789");
    EXPECT_FALSE(res->has_header("Content-Range"));
  }

  for (const std::string& bad : {Url(path) + "%", Url(path) + "%4", Url(path) + "%zz"}) {
    SCOPED_TRACE(bad);
    auto res = client_->Get(bad);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
}

// A parameter whose extension holds CR LF must not add header lines.
TEST_F(FileRouteTest, NoHeaderInjectionThroughTheExtension) {
  auto res = client_->Get(Url(dir_.File("x.pdf\r\nX-Injected: 1")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("X-Injected"));
}

// 300 MB arrive byte for byte, streamed in pieces.
TEST_F(FileRouteTest, LargeFileArrivesIntact) {
  constexpr uint64_t kSize = 300ull << 20;
  const std::string path = dir_.File("big.pdf");
  kivo::testing::WritePatternFile(path, kSize);

  uint64_t received = 0;
  uint64_t first_mismatch = UINT64_MAX;
  std::vector<char> expected;
  auto res = client_->Get(Url(path), [&](const char* data, size_t size) {
    expected.resize(size);
    kivo::testing::FillPattern(received, expected.data(), size);
    if (first_mismatch == UINT64_MAX && std::memcmp(expected.data(), data, size) != 0) {
      for (size_t i = 0; i < size; ++i) {
        if (expected[i] != data[i]) {
          first_mismatch = received + i;
          break;
        }
      }
    }
    received += size;
    return true;
  });
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(kSize));
  EXPECT_EQ(received, kSize);
  EXPECT_EQ(first_mismatch, UINT64_MAX) << "first wrong byte at " << first_mismatch;
  EXPECT_TRUE(WaitForStderr(stderr_, "!!!!------------" + path + "; " + std::to_string(kSize)));
}

// A client that hangs up in the middle of a large file: the server goes on
// (no SIGPIPE), the debug line counts what went out, and the next request is
// served.
TEST_F(FileRouteTest, ClientHangingUpMidwayLeavesServerRunning) {
  constexpr uint64_t kSize = 64ull << 20;
  const std::string path = dir_.File("hangup.docx");
  kivo::testing::WritePatternFile(path, kSize);

  uint64_t received = 0;
  auto res = client_->Get(Url(path), [&](const char*, size_t size) {
    received += size;
    return received < (1u << 20);  // stop after about 1 MB
  });
  EXPECT_FALSE(res);
  EXPECT_LT(received, kSize);

  // The server sees the hang-up on a later write; the count stays short.
  ASSERT_TRUE(WaitForStderr(stderr_, "!!!!------------" + path + "; "));
  const std::string err = stderr_.Text();
  const size_t at = err.find("!!!!------------" + path + "; ");
  const uint64_t count = std::stoull(err.substr(at + path.size() + 18));
  EXPECT_LT(count, kSize);

  // Clients that close right after sending the request: the server writes to
  // a socket the peer has closed; every such request still ends with its
  // debug line and the server stays up.
  const std::string request = "GET " + Url(path) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(router_.port()) +
                              "\r\n\r\n";
  for (int i = 0; i < 5; ++i) kivo::testing::SendAndClose(router_.port(), request);
  const std::string line = "!!!!------------" + path + "; ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t lines = 0;
  while (lines < 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string text = stderr_.Text();
    lines = 0;
    for (size_t p = text.find(line); p != std::string::npos; p = text.find(line, p + 1)) ++lines;
  }
  EXPECT_EQ(lines, 6u);

  kivo::testing::WriteFile(dir_.File("after.pdf"), "still here");
  auto after = client_->Get(Url(dir_.File("after.pdf")));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "still here");
}

// Several clients at once each get their own file.
TEST_F(FileRouteTest, ConcurrentRequests) {
  constexpr int kClients = 16;
  constexpr int kRounds = 10;
  for (int i = 0; i < kClients; ++i) {
    kivo::testing::WriteFile(dir_.File("c" + std::to_string(i) + ".pdf"),
                             std::string(10000 + i * 997, static_cast<char>('a' + i)));
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", router_.port());
      client.set_url_encode(false);
      client.set_keep_alive(true);
      const std::string want(10000 + i * 997, static_cast<char>('a' + i));
      for (int r = 0; r < kRounds; ++r) {
        auto res = client.Get(Url(dir_.File("c" + std::to_string(i) + ".pdf")));
        if (res && res->status == 200 && res->body == want) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients * kRounds);
}

// The URL exactly as the page sends it, read with a plain socket: the status
// line and the headers on the wire.
TEST_F(FileRouteTest, WireFormatOfAnAnswer) {
  const std::string path = dir_.File("wire.xlsx");
  kivo::testing::WriteFile(path, "PK\x03\x04");
  const std::string host = "127.0.0.1:" + std::to_string(router_.port());
  auto res = RawExchange(router_.port(), "GET " + Url(path) + " HTTP/1.1\r\nHost: " + host +
                                             "\r\nOrigin: kivo://app\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "PK\x03\x04");
  EXPECT_EQ(res.Header("content-type"), "application/xlsx");
  EXPECT_EQ(res.Header("content-length"), "4");
  EXPECT_EQ(res.Header("access-control-allow-origin"), "kivo://app");
  EXPECT_EQ(res.headers.count("content-type"), 1u);
  EXPECT_EQ(res.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(res.Header("cross-origin-resource-policy"), "same-site");
  EXPECT_FALSE(res.Has("content-range"));
  EXPECT_FALSE(res.Has("transfer-encoding"));
}

}  // namespace
}  // namespace kivo::core
