// Paths of any bytes between host and page, and the single-instance lock's
// folder and its clients, as a local attacker would try them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/bound_object.h"
#include "shell/single_instance.h"
#include "support/temp_dir.h"

namespace kivo::shell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// U+10FF00 + byte, as UTF-8.
std::string Escape(unsigned char byte) {
  // The code point lies between U+10FF00 and U+10FFFF, so it always takes four UTF-8 bytes. For
  // 0xE9 it is U+10FFE9: 0xF0 | 4 gives F4, then come 8F, BF and A9, the four bytes that the
  // "literal escape character" case below spells out.
  const uint32_t cp = 0x10FF00 + byte;
  return {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
          static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
}

// Bytes outside valid UTF-8 are escaped one by one, so the two bytes left of a cut sequence become
// two characters. An escape character already in the name has to be escaped as well, or the way
// back would turn it into a single raw byte. Escapes start at U+10FF80, because bytes below 0x80
// are ASCII, which is why U+10FF7F stays as it is.
TEST(PagePaths, BytesThatAreNotUtf8TravelAsPrivateCharacters) {
  const struct {
    const char* what;
    std::string raw;
    std::string page;
  } cases[] = {
      {"ASCII", "/home/a/notes.md", "/home/a/notes.md"},
      {"valid UTF-8", "/home/a/文档 😀.md", "/home/a/文档 😀.md"},
      {"Latin-1 byte", "/tmp/caf\xE9.md", "/tmp/caf" + Escape(0xE9) + ".md"},
      {"GBK name", "/tmp/\xC4\xE3\xBA\xC3.md",
       "/tmp/" + Escape(0xC4) + Escape(0xE3) + Escape(0xBA) + Escape(0xC3) + ".md"},
      {"truncated sequence", "a\xE6\x96", "a" + Escape(0xE6) + Escape(0x96)},
      {"overlong slash", "a\xC0\xAF", "a" + Escape(0xC0) + Escape(0xAF)},
      {"UTF-16 surrogate", "\xED\xA0\x80", Escape(0xED) + Escape(0xA0) + Escape(0x80)},
      {"a literal escape character is itself escaped", Escape(0xE9),
       Escape(0xF4) + Escape(0x8F) + Escape(0xBF) + Escape(0xA9)},
      {"other private characters stay", "\xF4\x8F\xBD\xBF", "\xF4\x8F\xBD\xBF"},  // U+10FF7F
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PathToPage(c.raw), c.page);
    EXPECT_EQ(PathFromPage(PathToPage(c.raw)), c.raw);
    // The page form is valid UTF-8: JSON carries it without replacement.
    EXPECT_EQ(json(PathToPage(c.raw)).dump(), json::parse(json(PathToPage(c.raw)).dump()).dump());
  }
  // Every byte value round-trips, alone and after a lead byte.
  for (int b = 0; b < 256; ++b) {
    // The list constructor keeps a zero byte inside the string, where a C string would end at it.
    // The last two bytes try b right after 0xE6, a lead byte that wants two continuation bytes, so
    // the sequence is broken for every b.
    const std::string raw = {'x', static_cast<char>(b), static_cast<char>(0xE6),
                             static_cast<char>(b)};
    ASSERT_EQ(PathFromPage(PathToPage(raw)), raw) << b;
  }
}

// The FilePath type in a bound signature is what asks for the conversion: the handler sees raw
// bytes, while the arguments and the reply hold the page form.
TEST(PagePaths, BoundMethodsReceiveAndReturnRawBytes) {
  BoundObject b;
  std::string received;
  // Recording p.raw and returning p lets one call check both directions.
  b.Bind("Echo", std::function<FilePath(FilePath)>([&](FilePath p) {
           received = p.raw;
           return p;
         }));
  // The conversion has to reach through the optional and the vector to each FilePath inside.
  b.Bind("Many", std::function<std::optional<std::vector<FilePath>>()>([] {
           return std::vector<FilePath>{{"/a/caf\xE9"}, {"/b"}};
         }));
  const std::string page = "/tmp/caf" + Escape(0xE9) + ".md";
  auto out = b.Call("Echo", {page});
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(received, "/tmp/caf\xE9.md");
  EXPECT_EQ(out.value, page);
  // The reply text is what the page parses: no replacement character.
  EXPECT_EQ(out.value.dump().find("\xEF\xBF\xBD"), std::string::npos);
  out = b.Call("Many", json::array());
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.value, json::array({"/a/caf" + Escape(0xE9), "/b"}));
  // A number is not a path, so the call fails instead of being turned into text.
  EXPECT_FALSE(b.Call("Echo", {7}).ok);
}

// --- the lock's folder -------------------------------------------------------

class LockFolder : public ::testing::Test {
 protected:
  // The old values are saved before anything is changed. With XDG_RUNTIME_DIR unset, the search
  // for a lock folder moves on to TMPDIR and then to XDG_CACHE_HOME, and both are private to this
  // test.
  void SetUp() override {
    auto keep = [&](const char* name) {
      const char* v = std::getenv(name);
      // The value is copied because setenv may invalidate the pointer from getenv. An empty
      // optional marks a variable that was not set, which TearDown must unset rather than set to
      // "".
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    };
    for (const char* n : {"XDG_RUNTIME_DIR", "TMPDIR", "XDG_CACHE_HOME", "HOME"}) keep(n);
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
    chmod(tmp_.path().c_str(), 01777);  // like /tmp: every user may create names
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  // The first choice without a runtime folder, for example "kivo-1000" under TMPDIR for user 1000.
  // The tests compare it with the result of InstanceLockFolder, so both must build the same name.
  std::string Shared() const { return tmp_.File("kivo-" + std::to_string(geteuid())); }
  // The second choice, in the cache folder, taken when the shared name exists but cannot be used.
  std::string Fallback() const { return cache_.File("kivo-run-" + std::to_string(geteuid())); }

  testing::TempDir tmp_, cache_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LockFolder, FreshFolderIsCreatedPrivate) {
  auto folder = InstanceLockFolder();
  ASSERT_TRUE(folder.ok()) << folder.error.message();
  EXPECT_EQ(folder.value, Shared());
  struct stat st;
  // lstat does not follow links, so a link to a folder would not pass as a folder here.
  ASSERT_EQ(lstat(Shared().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(LockFolder, AFolderOthersPreparedIsNeverUsed) {
  testing::TempDir elsewhere;
  const struct {
    const char* what;
    // Puts something at the given path before the lock looks there. These functions return void
    // because ASSERT_EQ, used in the first one, returns from the function it stands in.
    std::function<void(const std::string&)> prepare;
    bool needs_root;
  } cases[] = {
      {"owned by another user",
       [](const std::string& d) {
         fs::create_directory(d);
         chmod(d.c_str(), 0700);
         ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
       },
       true},
      {"open to others",
       [](const std::string& d) {
         fs::create_directory(d);
         chmod(d.c_str(), 0777);
       },
       false},
      {"a link to another folder",
       [&](const std::string& d) {
         chmod(elsewhere.path().c_str(), 0700);
         fs::create_directory_symlink(elsewhere.path(), d);
       },
       false},
      {"a file", [](const std::string& d) { testing::WriteFile(d, ""); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) continue;  // only root can give a folder away
    // Each case starts with neither name present, since the previous round left both behind. For
    // the link case remove_all deletes the link and not the folder it points to.
    fs::remove_all(Shared());
    fs::remove_all(Fallback());
    c.prepare(Shared());
    struct stat before;
    ASSERT_EQ(lstat(Shared().c_str(), &before), 0);
    auto folder = InstanceLockFolder();
    ASSERT_TRUE(folder.ok()) << folder.error.message();
    EXPECT_EQ(folder.value, Fallback());
    struct stat after;
    ASSERT_EQ(lstat(Shared().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);  // left as it was
    EXPECT_EQ(after.st_uid, before.st_uid);
    // The lock works there, and nothing lands in the prepared folder.
    auto first = AcquireInstanceLock("lock-id", {}, "/");
    ASSERT_TRUE(first.lock) << first.error.message();
    EXPECT_TRUE(fs::exists(Fallback() + "/lock-id.sock"));
    // This matters for the link case: a lock that followed the link would put its socket in this
    // folder.
    EXPECT_FALSE(fs::exists(elsewhere.File("lock-id.sock")));
  }
}

// Both candidates are spoiled, one by its mode and one by being a file. The result then has
// neither a lock nor a forwarded launch, only an error, and the message names the shared path so
// that a user can find it.
TEST_F(LockFolder, RefusesWhenNoPrivateFolderCanBeHad) {
  fs::create_directory(Shared());
  chmod(Shared().c_str(), 0777);
  testing::WriteFile(Fallback(), "");  // not a folder
  auto folder = InstanceLockFolder();
  EXPECT_EQ(folder.error.code(), ErrorCode::kPermissionDenied);
  EXPECT_NE(folder.error.message().find(Shared()), std::string::npos) << folder.error.message();
  auto r = AcquireInstanceLock("lock-id", {}, "/");
  EXPECT_FALSE(r.lock);
  EXPECT_FALSE(r.forwarded);
  EXPECT_TRUE(r.error);
}

TEST_F(LockFolder, UnsafeRuntimeFolderIsPassedOver) {
  testing::TempDir runtime;
  chmod(runtime.path().c_str(), 0777);
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  EXPECT_EQ(InstanceLockFolder().value, Shared());
  chmod(runtime.path().c_str(), 0700);
  // The same folder is accepted once its mode is 0700, so the check is made anew on each call and
  // not remembered.
  EXPECT_EQ(InstanceLockFolder().value, runtime.path().string());
}

// --- clients of the first instance ---------------------------------------------

TEST(InstanceClients, DripFeedingClientsDoNotHoldUpLaterStarts) {
  testing::TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto first = AcquireInstanceLock("drip-id", {}, "/");
  ASSERT_TRUE(first.lock) << first.error.message();
  std::atomic<int> launches{0};
  first.lock->Listen([&](std::vector<std::string>, std::string) { ++launches; });

  // Clients that send one byte every 100 ms and never finish.
  std::atomic<bool> stop{false};
  std::vector<std::thread> drippers;
  for (int i = 0; i < 4; ++i) {
    drippers.emplace_back([&] {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string path = dir.File("drip-id.sock");
      // The extra byte copies the terminating zero. The path has to fit in sun_path, which holds
      // 108 bytes on Linux.
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // A lone "{" keeps the message unfinished. MSG_NOSIGNAL makes a send to a closed
        // connection return -1, which ends the loop, instead of raising SIGPIPE and killing the
        // test process.
        while (!stop && send(fd, "{", 1, MSG_NOSIGNAL) == 1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
      close(fd);
    });
  }
  // Gives the four clients time to connect, so that the second start has to queue behind them or
  // be served beside them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  auto second = AcquireInstanceLock("drip-id", {"/x.md"}, "/");
  const auto took = std::chrono::steady_clock::now() - t0;
  // The flag must be set before the joins, or a client whose connection is still open would send
  // forever.
  stop = true;
  for (auto& t : drippers) t.join();
  EXPECT_TRUE(second.forwarded) << second.error.message();
  EXPECT_LT(took, std::chrono::seconds(2));
  // The handler may run after the second start has returned, so wait up to 100 times 20 ms, two
  // seconds in all. The count must be exactly 1: the unfinished messages are no launches.
  for (int i = 0; i < 100 && launches == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(launches, 1);
}

TEST(InstanceClients, ArgumentsThatAreNotUtf8ArriveExactly) {
  testing::TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto first = AcquireInstanceLock("bytes-id", {}, "/");
  ASSERT_TRUE(first.lock) << first.error.message();
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<std::vector<std::string>, std::string>> got;
  first.lock->Listen([&](std::vector<std::string> args, std::string cwd) {
    std::lock_guard lock(mu);
    got.emplace(std::move(args), std::move(cwd));
    cv.notify_all();
  });
  // 0xFF and 0xFE never occur in UTF-8, and the last argument is valid UTF-8, so both kinds travel
  // in one message.
  const std::vector<std::string> args = {"/d/caf\xE9.md", "\xFF\xFE", "文档.md"};
  ASSERT_TRUE(AcquireInstanceLock("bytes-id", args, "/home/\xE9t\xE9").forwarded);
  std::unique_lock lock(mu);
  // The predicate is tested before waiting, so a launch that arrived earlier is not missed.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.has_value(); }));
  EXPECT_EQ(got->first, args);
  EXPECT_EQ(got->second, "/home/\xE9t\xE9");
}

}  // namespace
}  // namespace kivo::shell
