// Whole-file reads and saves (platform/file.h) on real files: what is read,
// which saves are refused and why, what a save keeps of the file, temporary
// files, and in-place writes that survive a full disk and kill -9.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/kivo_app.h"
#include "platform/file.h"
#include "support/temp_dir.h"

namespace kivo::platform {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

constexpr uid_t kOtherUid = 65534;  // "nobody": a user other than the test's

struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

size_t Entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Runs `body` in a child process and returns its exit status (-signal when it
// was killed). The child ends with `body`'s return value; a child still
// running after `seconds` is killed.
int InChild(const std::function<int()>& body, unsigned seconds = 30) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(seconds);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Points ReplaceFile's recovery folder at `dir` for the scope.
class RecoveryDirScope {
 public:
  explicit RecoveryDirScope(const std::string& dir) { SetRecoveryDir(dir); }
  ~RecoveryDirScope() { SetRecoveryDir(""); }
};

// --- reads ------------------------------------------------------------------

TEST(ReadFile, OnlyRegularFilesAreRead) {
  TempDir dir;
  const std::string zero_link = dir.File("zero.md");
  fs::create_symlink("/dev/zero", zero_link);
  const std::string fifo = dir.File("pipe.md");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {{"a link to /dev/zero (endless)", zero_link},
               {"a pipe without a writer (blocks)", fifo},
               {"a folder", dir.path().string()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // In a child, so that an endless or blocking read fails the test instead
    // of stopping it.
    int status = InChild(
        [&] {
          std::string data;
          Error err = platform::ReadFile(c.path, &data);
          return err.code() == ErrorCode::kIsDirectory && data.empty() ? 0 : 1;
        },
        5);
    EXPECT_EQ(status, 0);
  }
}

TEST(ReadFile, SizeLimitIsCheckedBeforeReading) {
  TempDir dir;
  const std::string path = dir.File("ten.txt");
  WriteFile(path, "0123456789");
  std::string data;
  EXPECT_FALSE(platform::ReadFile(path, &data, 10));
  EXPECT_EQ(data, "0123456789");
  Error err = platform::ReadFile(path, &data, 9);
  EXPECT_EQ(err.code(), ErrorCode::kTooLarge);
  EXPECT_TRUE(data.empty());

  // The text views' cap, on a sparse file just over it.
  const std::string big = dir.File("big.md");
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(core::kTextViewMaxBytes) + 1), 0);
    ::close(fd);
  }
  auto r = core::App().ReadFileContent(big);
  EXPECT_EQ(r.error.code(), ErrorCode::kTooLarge);
  EXPECT_NE(r.error.message().find("64 MB"), std::string::npos) << r.error.message();
  EXPECT_EQ(core::App().ReadFileAsString(big), "");
}

// --- saves that are refused or must work ------------------------------------

TEST(ReplaceFile, LongNamesUpToTheSystemLimitSave) {
  TempDir dir;
  std::string chinese;
  for (int i = 0; i < 81; ++i) chinese += "文";
  const std::string names[] = {std::string(243, 'a'), std::string(250, 'b'), std::string(255, 'c'),
                               chinese + ".md",
                               std::string(200, 'd') + "文文文文文文文文文文文文文.md"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    ASSERT_LE(name.size(), 255u);
    const std::string path = dir.File(name);
    EXPECT_FALSE(ReplaceFile(path, "new"));
    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_FALSE(ReplaceFile(path, "newer"));  // and again over the existing file
    EXPECT_EQ(ReadFile(path), "newer");
  }
  EXPECT_EQ(Entries(dir.path()), std::size(names));
  EXPECT_EQ(ReplaceFile(dir.File(std::string(256, 'e')), "x").code(), ErrorCode::kNameTooLong);
}

TEST(ReplaceFile, RefusalsCarryTheirKindAndReason) {
  TempDir dir;
  const std::string read_only = dir.File("read-only.md");
  WriteFile(read_only, "keep");
  chmod(read_only.c_str(), 0444);
  const std::string dangling = dir.File("dangling.md");
  fs::create_symlink(dir.File("gone/target.md"), dangling);
  fs::create_directory(dir.File("folder.md"));

  struct Case {
    const char* what;
    std::string path;
    ErrorCode code;
    std::string in_message;
  } cases[] = {
      {"a 0444 file", read_only, ErrorCode::kPermissionDenied, "read-only"},
      {"a dangling symbolic link", dangling, ErrorCode::kNotFound, "gone/target.md"},
      {"a folder", dir.File("folder.md"), ErrorCode::kIsDirectory, "folder.md"},
      {"a missing folder", dir.File("none/a.md"), ErrorCode::kNotFound, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = ReplaceFile(c.path, "new");
    EXPECT_TRUE(err);
    EXPECT_EQ(err.code(), c.code) << err.message();
    EXPECT_NE(err.message().find(c.in_message), std::string::npos) << err.message();
  }
  EXPECT_EQ(ReadFile(read_only), "keep");
  EXPECT_EQ(Stat(read_only).st_mode & 07777, 0444u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.File("gone"))));
  EXPECT_EQ(core::App().SaveFile(read_only, "new"), 0);
  EXPECT_EQ(Entries(dir.path()), 3u);  // nothing left behind
}

// --- what a save keeps ------------------------------------------------------

TEST(ReplaceFile, HardLinksStayOneFile) {
  TempDir dir;
  RecoveryDirScope recovery(dir.File("recovery"));
  const std::string a = dir.File("a.md");
  const std::string b = dir.File("b.md");
  WriteFile(a, "old content, longer than the new");
  fs::create_hard_link(a, b);
  const ino_t inode = Stat(a).st_ino;
  EXPECT_FALSE(ReplaceFile(a, "new"));
  EXPECT_EQ(ReadFile(b), "new");
  EXPECT_EQ(Stat(a).st_ino, inode);
  EXPECT_EQ(Stat(a).st_nlink, 2u);
  EXPECT_FALSE(ReplaceFile(b, std::string(3 << 20, 'x')));  // larger, in several pieces
  EXPECT_EQ(ReadFile(a), std::string(3 << 20, 'x'));
  EXPECT_EQ(Entries(dir.File("recovery")), 0u);  // the copy is gone once written
}

TEST(ReplaceFile, ExtendedAttributesAreKept) {
  TempDir dir;
  const std::string path = dir.File("tagged.md");
  WriteFile(path, "old");
  if (::setxattr(path.c_str(), "user.kivo.tag", "blue", 4, 0) != 0) {
    GTEST_SKIP() << "the temporary folder's file system has no user attributes";
  }
  EXPECT_FALSE(ReplaceFile(path, "new"));
  EXPECT_EQ(ReadFile(path), "new");
  char value[16] = {};
  EXPECT_EQ(::getxattr(path.c_str(), "user.kivo.tag", value, sizeof value), 4);
  EXPECT_STREQ(value, "blue");
}

TEST(ReplaceFile, StaleTemporariesOfOursAreRemovedWhenTheFolderIsSaved) {
  TempDir dir;
  auto make = [&](const std::string& name, bool old) {
    WriteFile(dir.File(name), std::string(1000, 't'));
    if (old) {
      struct timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
      utimensat(AT_FDCWD, dir.File(name).c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  };
  make(".note.md.kivo-Ab12Cd", true);   // left by a killed save: removed
  make(".other.md.kivo-Zz99yY", true);  // another file's, same folder: removed
  make(".note.md.kivo-Fresh1", false);  // may be a save in progress: kept
  make(".note.md.kivo-Locked", true);   // a writer holds it: kept
  make("note.md.kivo-Ab12Cd", true);    // not our pattern (no leading dot): kept
  make(".note.md.kivo-short", true);    // not our pattern (five characters): kept
  int locked = ::open(dir.File(".note.md.kivo-Locked").c_str(), O_RDONLY);
  ASSERT_GE(locked, 0);
  ASSERT_EQ(::flock(locked, LOCK_EX), 0);
  EXPECT_FALSE(ReplaceFile(dir.File("note.md"), "text"));
  ::close(locked);
  EXPECT_FALSE(fs::exists(dir.File(".note.md.kivo-Ab12Cd")));
  EXPECT_FALSE(fs::exists(dir.File(".other.md.kivo-Zz99yY")));
  for (const char* kept : {".note.md.kivo-Fresh1", ".note.md.kivo-Locked", "note.md.kivo-Ab12Cd",
                           ".note.md.kivo-short", "note.md"}) {
    EXPECT_TRUE(fs::exists(dir.File(kept))) << kept;
  }
}

TEST(ReplaceFile, TemporaryOfAKilledSaveIsRemovedByTheNextSave) {
  TempDir dir;
  const std::string path = dir.File("big.md");
  WriteFile(path, "the old content");
  pid_t child = fork();
  if (child == 0) {
    std::string huge(512u << 20, 'x');
    ReplaceFile(path, huge);
    _exit(0);
  }
  fs::path temp;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (temp.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : fs::directory_iterator(dir.path())) {
      std::error_code ec;
      if (e.path().filename().string().starts_with(".big.md.kivo-") &&
          fs::file_size(e.path(), ec) > 0) {
        temp = e.path();
      }
    }
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_FALSE(temp.empty()) << "the save finished before it could be killed";
  ASSERT_TRUE(fs::exists(temp));
  EXPECT_EQ(ReadFile(path), "the old content");
  struct timespec times[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  utimensat(AT_FDCWD, temp.c_str(), times, 0);  // as if the next save came two minutes later
  EXPECT_FALSE(ReplaceFile(path, "new"));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(Entries(dir.path()), 1u);
}

// --- in-place writes ---------------------------------------------------------

void KillAtPoint(const char* point) {
  const char* wanted = std::getenv("KIVO_TEST_KILL_AT");
  if (wanted && std::strcmp(wanted, point) == 0) raise(SIGKILL);
}

TEST(InPlaceWrite, KilledAtEachPointTheNextStartLeavesOldOrNewWhole) {
  const std::string old_content(100000, 'o');
  const std::string new_content(3u << 20, 'n');  // three pieces
  const struct {
    const char* point;
    bool old_back;  // true: the old content is restored; false: the new one stays
  } cases[] = {{"in-place-copied", true}, {"in-place-partial", true}, {"in-place-written", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    TempDir dir;
    const std::string recovery = dir.File("recovery");
    const std::string path = dir.File("linked.md");
    WriteFile(path, old_content);
    fs::create_hard_link(path, dir.File("other-name.md"));  // so the write is in place
    int status = InChild([&] {
      setenv("KIVO_TEST_KILL_AT", c.point, 1);
      SetWritePointHookForTesting(&KillAtPoint);
      SetRecoveryDir(recovery);
      ReplaceFile(path, new_content);
      return 0;
    });
    ASSERT_EQ(status, -SIGKILL) << "the write was not killed at its point";
    if (std::string_view(c.point) == "in-place-partial") {
      // Killed mid-write: the file is neither old nor new.
      const std::string torn = ReadFile(path);
      EXPECT_NE(torn, old_content);
      EXPECT_NE(torn, new_content);
    }
    RecoveryDirScope scope(recovery);
    std::vector<RecoveredWrite> found = RecoverInterruptedWrites();
    if (c.old_back) {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].path, path);
      EXPECT_TRUE(found[0].restored) << found[0].error.message();
      EXPECT_EQ(ReadFile(path), old_content);
    } else {
      EXPECT_TRUE(found.empty());
      EXPECT_EQ(ReadFile(path), new_content);
    }
    EXPECT_EQ(Entries(recovery), 0u);
    EXPECT_TRUE(RecoverInterruptedWrites().empty());  // nothing left to do
  }
}

// The folder of `file` may not be written by kOtherUid, the file may: the
// save is in place. Runs `body` as kOtherUid in a child.
int AsOtherUser(const std::function<int()>& body) {
  return InChild([&] {
    if (setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
        setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
      return 90;
    }
    return body();
  });
}

TEST(InPlaceWrite, FolderThatTakesNoNewFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string docs = dir.File("docs");
  fs::create_directory(docs);  // root's, 0755: the other user cannot add files
  const std::string path = docs + "/a.md";
  WriteFile(path, "old text");
  ASSERT_EQ(chown(path.c_str(), kOtherUid, kOtherUid), 0);
  const std::string recovery = dir.File("recovery");
  fs::create_directory(recovery);
  ASSERT_EQ(chown(recovery.c_str(), kOtherUid, kOtherUid), 0);
  chmod(recovery.c_str(), 0700);

  // Without a recovery folder the save is refused with the reason.
  EXPECT_EQ(AsOtherUser([&] {
              Error err = ReplaceFile(path, "new text");
              return err.code() == ErrorCode::kPermissionDenied &&
                             err.message().find("folder") != std::string::npos
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_EQ(ReadFile(path), "old text");

  // With one, it is written in place and the copy removed.
  EXPECT_EQ(AsOtherUser([&] {
              SetRecoveryDir(recovery);
              return ReplaceFile(path, "new text, longer than before") ? 1 : 0;
            }),
            0);
  EXPECT_EQ(ReadFile(path), "new text, longer than before");
  EXPECT_EQ(Stat(path).st_uid, kOtherUid);
  EXPECT_EQ(Entries(docs), 1u);
  EXPECT_EQ(Entries(recovery), 0u);
}

TEST(InPlaceWrite, FullDiskRefusesAndKeepsTheOldFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and another user";
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string mount_point = dir.File("small");
  fs::create_directory(mount_point);
  const std::string recovery = dir.File("recovery");
  fs::create_directory(recovery);
  ASSERT_EQ(chown(recovery.c_str(), kOtherUid, kOtherUid), 0);
  chmod(recovery.c_str(), 0700);
  std::string old_content;
  for (int i = 0; old_content.size() < 100000; ++i)
    old_content += "line " + std::to_string(i) + "\n";
  old_content.resize(100000);
  const std::string new_content(200000, 'N');

  // Child: its own mount namespace with a 1 MiB tmpfs, filled up; then the
  // other user saves into a folder it cannot add files to. Exit codes:
  // 0 refused with kNoSpace and the file intact, 1 saved, 2 refused otherwise
  // or the file damaged, 3+ set-up failures.
  int status = InChild([&] {
    if (unshare(CLONE_NEWNS) != 0) return 3;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 4;
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) return 5;
    const std::string path = mount_point + "/a.md";
    {
      int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd < 0 || ::write(fd, old_content.data(), old_content.size()) != 100000) return 6;
      ::close(fd);
      if (chown(path.c_str(), kOtherUid, kOtherUid) != 0) return 7;
    }
    int filler = ::open((mount_point + "/filler").c_str(), O_CREAT | O_WRONLY, 0600);
    std::string block(4096, 'f');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);
    if (setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
        setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
      return 8;
    }
    SetRecoveryDir(recovery);
    Error err = ReplaceFile(path, new_content);
    int fd = ::open(path.c_str(), O_RDONLY);
    std::string now(300000, '\0');
    ssize_t n = ::read(fd, now.data(), now.size());
    now.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (!err) return 1;
    return err.code() == ErrorCode::kNoSpace && now == old_content ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Entries(recovery), 0u);
}

}  // namespace
}  // namespace kivo::platform
