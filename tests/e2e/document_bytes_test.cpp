// A large document's bytes handed to the page as one buffer by the host
// (ReadDocumentBytes: the host opens the file, the web view's process part
// reads it into an ArrayBuffer for window.__kivoBytes), in the real app: the
// bytes arrive exactly (also across WebKit's 8 KB pieces, across the pieces
// the web process part reads them in, and at 50 MB) in a buffer the page can
// detach, what
// ReadDocument refuses is refused alike, the executable alone carries the
// web process part, and without it the page falls back to the file endpoint.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/kivo_driver.h"
#include "support/temp_dir.h"

namespace kivo::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// In the page: asks the host to hand over the bytes of arguments[0], taking
// them at window.__kivoBytes for the test. Answers {ok, size, sha, sameText,
// code}: the bytes' length and SHA-256, and whether their text (decoded as
// the page decodes documents) equals ReadDocument's text of the same file
// (asked for when arguments[1]), and whether transfer(0) then detached the
// buffer; on failure {ok: false, code, called}.
constexpr char kHandOver[] = R"JS(
const [path, compare] = arguments;
const done = arguments[arguments.length - 1];
(async () => {
  const own = Object.getOwnPropertyDescriptor(window, '__kivoBytes');
  let arrived = null;
  Object.defineProperty(window, '__kivoBytes', { configurable: true, value: (id, buffer) => {
    arrived = { id, buffer };
  } });
  try {
    await window.__kivoHost.call('ReadDocumentBytes', [path, 77]);
  } catch (err) {
    return { ok: false, code: err.code, called: arrived !== null };
  } finally {
    if (own) Object.defineProperty(window, '__kivoBytes', own);
    else delete window.__kivoBytes;
  }
  if (!arrived) return { ok: false, code: 'no bytes' };
  const { id, buffer } = arrived;
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', buffer));
  const sha = [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');
  let sameText = null;
  if (compare) {
    const text = new TextDecoder('utf-8', { ignoreBOM: true }).decode(buffer);
    sameText = text === (await window.__kivoHost.call('ReadDocument', [path])).text;
  }
  // The page gives the buffer's memory back by detaching it: that must
  // detach this very buffer, not copy it.
  const size = buffer.byteLength;
  buffer.transfer(0);
  const detached = buffer.detached === true && buffer.byteLength === 0;
  return { ok: true, id, isBuffer: buffer instanceof ArrayBuffer, size, sha, sameText, detached };
})().then(done, (err) => done({ ok: false, code: String(err) }));
)JS";

struct ByteCase {
  const char* name;
  std::string bytes;
};

std::vector<ByteCase> ByteCases() {
  // Three-byte characters after one ASCII byte: every 8 KB boundary falls
  // inside a character; a four-byte one every so often.
  std::string cjk = "a";
  while (cjk.size() < 40000) cjk += (cjk.size() % 997 < 3) ? "\xF0\x9F\x98\x80" : "\xE6\x95\xB0";
  // 50 MB and more of records.
  std::string large = "[";
  for (int i = 0; large.size() < (50u << 20) + 12345; ++i) {
    large += "{\"id\":" + std::to_string(i) + ",\"name\":\"用户-" + std::to_string(i) + "\"},";
  }
  large += "0]";
  return {
      {"empty", ""},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\": 1}\r\n"},
      {"CJK split at 8 KB boundaries", cjk},
      {"invalid UTF-8", std::string("[\"a\xFF") + "b\", \"\xE6\x95\"]" + std::string(9000, 'x') + "\xC0"},
      {"4 MiB and one byte", std::string(4u << 20, 'y') + "z"},
      {"8 MiB exactly", [] {
         std::string s(8u << 20, 'x');
         for (size_t i = 0; i < s.size(); i += 4093) s[i] = static_cast<char>('a' + i % 26);
         return s;
       }()},
      {"50 MB", large},
  };
}

TEST(DocumentBytes, HandedOverExactly) {
  ASSERT_GE(sodium_init(), 0);
  TempDir dir;
  KivoDriver app;
  ASSERT_TRUE(app.Start()) << app.Diagnostics();
  int n = 0;
  for (const ByteCase& c : ByteCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("case-" + std::to_string(n++) + ".json");
    WriteFile(path, c.bytes);
    const bool compare = c.bytes.size() < (1u << 20);
    json got = app.ExecuteAsync(kHandOver, json::array({path, compare}));
    ASSERT_TRUE(got.value("ok", false)) << got.dump();
    EXPECT_EQ(got["id"], 77);
    EXPECT_EQ(got["isBuffer"], true);
    EXPECT_EQ(got["size"].get<uint64_t>(), c.bytes.size());
    EXPECT_EQ(got["sha"], Sha256Hex(c.bytes));
    EXPECT_EQ(got["detached"], true);
    // The text is ReadDocument's, malformed bytes as U+FFFD included.
    if (compare) {
      EXPECT_EQ(got["sameText"], true);
    }
  }
}

TEST(DocumentBytes, RefusesWhatReadDocumentRefuses) {
  TempDir dir;
  std::filesystem::create_directories(dir.File("folder"));
  ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
  WriteFile(dir.File("secret"), "not for the page");
  ASSERT_EQ(chmod(dir.File("secret").c_str(), 0), 0);
  KivoDriver app;
  ASSERT_TRUE(app.Start()) << app.Diagnostics();
  const bool root = geteuid() == 0;
  for (const std::string name : {"folder", "pipe", "missing", "secret"}) {
    if (name == "secret" && root) continue;  // root reads any file
    SCOPED_TRACE(name);
    const std::string path = dir.File(name);
    json read = app.CallHost("ReadDocument", json::array({path}));
    ASSERT_FALSE(read.value("ok", true)) << read.dump();
    json got = app.ExecuteAsync(kHandOver, json::array({path, false}));
    EXPECT_FALSE(got.value("ok", true)) << got.dump();
    EXPECT_EQ(got["code"], read["code"]);
    EXPECT_EQ(got["called"], false);
  }
}

// A JSON file from the size at which documents are read as bytes.
std::string LargeJson() {
  std::string text = "[\n";
  for (int i = 0; text.size() < (5u << 20); ++i) {
    text += "  {\"id\": " + std::to_string(i) + ", \"name\": \"user-" + std::to_string(i) +
            "\", \"city\": \"北京\"},\n";
  }
  return text + "  {\"id\": -1, \"name\": \"last\"}\n]\n";
}

// Opens `path` in the JSON view and waits for its tree; then says whether
// the page fetched it from the file endpoint.
::testing::AssertionResult OpensFetched(KivoDriver& app, const std::string& path, bool* fetched) {
  app.Execute("window.__kivoHost.dispatch('PluginOpenFile', ['json', arguments[0]])",
              json::array({path}));
  if (!app.WaitFor("return document.querySelector('.large-json-tree')?.textContent.includes('\"user-1\"')",
                   60s)) {
    return ::testing::AssertionFailure() << app.Diagnostics();
  }
  // The tree shows its first rows from the beginning of the text, before
  // the read has ended.
  if (!app.WaitFor("return performance.getEntriesByName('kivo-doc-fetched').some((m) => m.detail === " +
                       json(path).dump() + ")",
                   60s)) {
    return ::testing::AssertionFailure() << "the page did not read the file as a large document";
  }
  // The path is the URL's last segment, its slashes escaped.
  *fetched = app.Execute("return performance.getEntriesByType('resource').some((e) => "
                         "e.name.includes('/file/') && e.name.endsWith('%2Fbig.json'))")
                 .get<bool>();
  return ::testing::AssertionSuccess();
}

TEST(DocumentBytes, LargeDocumentIsHandedOverNotFetched) {
  TempDir dir;
  const std::string path = dir.File("big.json");
  WriteFile(path, LargeJson());
  KivoDriver app;
  ASSERT_TRUE(app.Start()) << app.Diagnostics();
  bool fetched = true;
  ASSERT_TRUE(OpensFetched(app, path, &fetched));
  EXPECT_FALSE(fetched);
}

// The program carries its web process part and writes it to a private
// folder at start: a copy of the executable alone in an empty folder hands a
// large document over as one buffer, from a module folder of this user's
// (mode 0700) holding exactly the module the build made.
TEST(DocumentBytes, ExecutableCopiedAloneHandsOverAsOneBuffer) {
  ASSERT_GE(sodium_init(), 0);
  TempDir dir;
  const std::string path = dir.File("big.json");
  const std::string text = LargeJson();
  WriteFile(path, text);
  KivoDriverOptions options;
  options.app_dir = dir.File("alone");
  std::filesystem::create_directories(options.app_dir);
  std::filesystem::copy_file(KIVO_EXE, options.app_dir + "/Kivo");
  KivoDriver app(options);
  ASSERT_TRUE(app.Start()) << app.Diagnostics();

  json got = app.ExecuteAsync(kHandOver, json::array({path, false}));
  ASSERT_TRUE(got.value("ok", false)) << got.dump() << app.Diagnostics();
  EXPECT_EQ(got["size"].get<uint64_t>(), text.size());
  EXPECT_EQ(got["sha"], Sha256Hex(text));
  bool fetched = true;
  ASSERT_TRUE(OpensFetched(app, path, &fetched));
  EXPECT_FALSE(fetched);

  // No module was put beside the program (only its data lives there).
  for (const auto& entry : std::filesystem::directory_iterator(options.app_dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(entry.is_directory() || name.ends_with(".so")) << name;
  }
  // The module went to one private folder under the runtime folder.
  const std::string module_name = std::filesystem::path(KIVO_WEB_EXTENSION_MODULE).filename().string();
  std::vector<std::filesystem::path> placed;
  for (const auto& entry : std::filesystem::directory_iterator(app.runtime_dir() + "/kivo")) {
    placed.push_back(entry.path());
  }
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].filename().string().rfind("web-extension-", 0), 0u) << placed[0];
  struct stat st {};
  ASSERT_EQ(::lstat(placed[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(ReadFile((placed[0] / module_name).string()), ReadFile(KIVO_WEB_EXTENSION_MODULE));
}

// Folders other users could change are never given to the web view: with
// the module's folders under the runtime and the cache folder open to
// everyone, the program runs without its web process part and the page
// reads large documents from the file endpoint.
TEST(DocumentBytes, WithoutAPrivateFolderTheEndpointServes) {
  TempDir dir;
  const std::string path = dir.File("big.json");
  WriteFile(path, LargeJson());
  KivoDriver app;
  for (const std::string& open : {app.runtime_dir() + "/kivo", app.data_dir() + "/cache/kivo"}) {
    std::filesystem::create_directories(open);
    std::filesystem::permissions(open, std::filesystem::perms::all,
                                 std::filesystem::perm_options::replace);
  }
  ASSERT_TRUE(app.Start()) << app.Diagnostics();
  // The host says it cannot hand the bytes over; nothing reaches the page.
  json got = app.ExecuteAsync(kHandOver, json::array({path, false}));
  EXPECT_FALSE(got.value("ok", true)) << got.dump();
  EXPECT_EQ(got["called"], false);
  bool fetched = false;
  ASSERT_TRUE(OpensFetched(app, path, &fetched));
  EXPECT_TRUE(fetched);
  EXPECT_TRUE(app.Execute("return document.querySelector('.large-json-tree').textContent.includes('\"user-2\"')"));
}

}  // namespace
}  // namespace kivo::testing
