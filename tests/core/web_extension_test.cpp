// The web view's extension written out of the executable at start
// (core::PlaceWebExtension) on real folders: where it goes, what is reused,
// what is replaced, and which folders are refused (the program then runs
// without it).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/web_extension.h"
#include "ostrel/base/signature.h"
#include "support/temp_dir.h"

namespace kivo::core {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

constexpr uid_t kOtherUid = 65534;  // "nobody": a user other than the test's
constexpr char kName[] = "libkivo_test_extension.so";

// Some module bytes: NUL bytes and all 256 values, longer than one page.
std::string ModuleBytes(char seed) {
  std::string bytes;
  // 7 and 256 share no factor, so each run of 256 bytes holds every value once; with seed 1 the
  // first NUL is at index 73 (73 * 7 + 1 = 512). Seeds 1, 2 and 3 differ at every position while
  // the length stays 9000.
  for (int i = 0; i < 9000; ++i) bytes += static_cast<char>((i * 7 + seed) & 0xFF);
  return bytes;
}

// The folder the module's bytes are placed in under `root`.
std::string DirFor(const std::string& root, const std::string& bytes) {
  // The name is computed here separately from the code under test, so the test pins the scheme:
  // the first 32 of the 64 hex digits of the content's SHA-256.
  return root + "/kivo/web-extension-" + ostrel::base::Sha256Hex(bytes).substr(0, 32);
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  // lstat reports on a link itself instead of its target. The failure value 0xFFFF lies above the
  // largest masked mode, 0xFFF, so it cannot pass for a real one.
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  // 0 stands for "no such file", which is what the test records when a case starts without one.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One starting state on disk and the outcome expected from it. `same_file` is looked at only when
// `placed` is true, and `refusal` only when it is false.
struct PlaceCase {
  const char* name;
  // Prepares the root (its module folder is `dir`, the file `file`) before
  // the placement; returns false when the case cannot be set up here.
  std::function<bool(const std::string& root, const std::string& dir, const std::string& file)> prepare;
  bool placed;           // the folder is handed out
  bool same_file;        // the file found there is used as it is (same inode)
  const char* refusal;   // a part of the reason when refused
};

std::vector<PlaceCase> PlaceCases(const std::string& bytes) {
  // Builds the state that is accepted: both levels at 0700, set explicitly because
  // create_directories leaves the modes to the umask. Cases that call this first and then change
  // one thing show that this one thing causes the outcome.
  auto private_dirs = [](const std::string& root, const std::string& dir) {
    fs::create_directories(dir);
    fs::permissions(root + "/kivo", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  };
  return {
      {"fresh root: folders and file are made",
       [](const std::string&, const std::string&, const std::string&) { return true; }, true, false,
       ""},
      {"root missing (its parent exists): made too",
       [](const std::string& root, const std::string&, const std::string&) {
         // fs::remove deletes only an empty folder, which the root still is at this point.
         fs::remove(root);
         return true;
       },
       true, false, ""},
      {"the right file already there: used as it is",
       [&](const std::string& root, const std::string& dir, const std::string& file) {
         private_dirs(root, dir);
         WriteFile(file, bytes);
         return true;
       },
       true, true, ""},
      {"other bytes there: replaced",
       [&](const std::string& root, const std::string& dir, const std::string& file) {
         private_dirs(root, dir);
         // The wrong content has the right length, so a comparison of sizes alone would accept it.
         WriteFile(file, ModuleBytes(3));
         return true;
       },
       true, false, ""},
      {"a file cut short there: replaced",
       [&](const std::string& root, const std::string& dir, const std::string& file) {
         private_dirs(root, dir);
         // The first 4500 bytes are all correct, so a check that compared only the bytes present
         // would accept this file.
         WriteFile(file, bytes.substr(0, bytes.size() / 2));
         return true;
       },
       true, false, ""},
      {"a read-only wrong file there: replaced",
       [&](const std::string& root, const std::string& dir, const std::string& file) {
         private_dirs(root, dir);
         WriteFile(file, "x");
         // Mode 0400 stops an ordinary user from opening the file for writing. Replacing it still
         // works, because removing or renaming an entry depends on the folder's permissions.
         fs::permissions(file, fs::perms::owner_read, fs::perm_options::replace);
         return true;
       },
       true, false, ""},
      {"a link to the right bytes elsewhere: replaced by a file",
       [&](const std::string& root, const std::string& dir, const std::string& file) {
         private_dirs(root, dir);
         WriteFile(root + "/elsewhere.so", bytes);
         // Reading through the link gives the right bytes, so content alone cannot tell this case
         // from the one that keeps its file; the link itself has to be noticed.
         fs::create_symlink(root + "/elsewhere.so", file);
         return true;
       },
       true, false, ""},
      {"module folder open to others: refused",
       [&](const std::string& root, const std::string& dir, const std::string&) {
         private_dirs(root, dir);
         fs::permissions(dir, fs::perms::all, fs::perm_options::replace);
         return true;
       },
       false, false, "other users may read"},
      {"module folder readable by its group: refused",
       [&](const std::string& root, const std::string& dir, const std::string&) {
         private_dirs(root, dir);
         // This is 0750: the group may read and enter but not write, and that is already enough
         // for a refusal.
         fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                         fs::perm_options::replace);
         return true;
       },
       false, false, "other users may read"},
      {"kivo folder writable by others: refused",
       [&](const std::string& root, const std::string& dir, const std::string&) {
         private_dirs(root, dir);
         // The module folder stays at 0700 here. Write permission on its parent is what counts,
         // since it lets other users rename the module folder away and put another in its place.
         fs::permissions(root + "/kivo", fs::perms::all, fs::perm_options::replace);
         return true;
       },
       false, false, "other users may write into it"},
      {"module folder owned by another user: refused",
       [&](const std::string& root, const std::string& dir, const std::string&) {
         private_dirs(root, dir);
         // For an ordinary user chown fails, the lambda returns false and the test skips the case
         // instead of failing.
         return ::chown(dir.c_str(), kOtherUid, kOtherUid) == 0;  // only root may
       },
       false, false, "owned by another user"},
      {"module folder is a link to a private folder: refused",
       [&](const std::string& root, const std::string& dir, const std::string&) {
         fs::create_directories(root + "/kivo");
         fs::permissions(root + "/kivo", fs::perms::owner_all, fs::perm_options::replace);
         fs::create_directories(root + "/real");
         fs::permissions(root + "/real", fs::perms::owner_all, fs::perm_options::replace);
         // The link's target has the right owner and mode, so a check that followed the link would
         // find nothing to refuse.
         fs::create_directory_symlink(root + "/real", dir);
         return true;
       },
       false, false, "a symbolic link"},
      {"module folder name taken by a file: refused",
       [&](const std::string& root, const std::string& dir, const std::string&) {
         fs::create_directories(root + "/kivo");
         // `dir` is the path of the module folder; writing to it as a file occupies that name with
         // a regular file.
         WriteFile(dir, "not a folder");
         return true;
       },
       false, false, "not a folder"},
  };
}

TEST(WebExtension, PlacesTheModuleInAPrivateFolderNamedByItsContent) {
  const std::string bytes = ModuleBytes(1);
  for (const PlaceCase& c : PlaceCases(bytes)) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const std::string root = temp.File("root");
    fs::create_directories(root);
    // Only the path is worked out here. Whether the folder exists, and in what state, is left to
    // the case's `prepare`.
    const std::string dir = DirFor(root, bytes);
    const std::string file = dir + "/" + kName;
    if (!c.prepare(root, dir, file)) {
      std::printf("[ SKIPPED  ] %s: cannot be set up as this user\n", c.name);
      continue;
    }
    // This must stand between `prepare` and the placement: it records the file the case put there,
    // or 0 if it put none.
    const ino_t before = InodeOf(file);
    Result<std::string> placed = PlaceWebExtension(bytes, kName, {root});
    if (!c.placed) {
      EXPECT_TRUE(placed.error) << placed.value;
      // All refusals share one code, so the text of the message is what tells the reasons apart.
      EXPECT_EQ(placed.error.code(), ErrorCode::kPermissionDenied);
      EXPECT_NE(placed.error.message().find(c.refusal), std::string::npos) << placed.error.message();
      // Nothing was written into a folder that was refused.
      if (fs::is_directory(dir) && !fs::is_symlink(dir)) EXPECT_FALSE(fs::exists(file));
      continue;
    }
    ASSERT_FALSE(placed.error) << placed.error.message();
    EXPECT_EQ(placed.value, dir);
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(ModeOf(root + "/kivo"), 0700u);
    // symlink_status does not follow links, so a link left in place fails here even if it leads to
    // the right bytes.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(ReadFile(file), bytes);
    if (c.same_file) {
      // Only an equal inode is checked. A replaced file is not required to have a different one,
      // because a file system may give a freed inode number to the next new file.
      EXPECT_EQ(InodeOf(file), before);
    } else {
      // Written here: for this user only.
      EXPECT_EQ(ModeOf(file) & 077, 0u) << std::oct << ModeOf(file);
    }
    // Only the module is in the folder (no temporary file left behind).
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
}

TEST(WebExtension, TakesTheNextRootWhenOneIsRefused) {
  const std::string bytes = ModuleBytes(1);
  TempDir temp;
  const std::string open_root = temp.File("open");
  const std::string good_root = temp.File("good");
  fs::create_directories(open_root + "/kivo");
  fs::permissions(open_root + "/kivo", fs::perms::all, fs::perm_options::replace);
  // Roots are tried in the order given. `good` does not exist yet, so the fallback also has to
  // create its root.
  Result<std::string> placed = PlaceWebExtension(bytes, kName, {open_root, good_root});
  ASSERT_FALSE(placed.error) << placed.error.message();
  EXPECT_EQ(placed.value, DirFor(good_root, bytes));
  EXPECT_EQ(ReadFile(placed.value + "/" + kName), bytes);

  // Refused everywhere: the reason names every root.
  Result<std::string> none = PlaceWebExtension(bytes, kName, {open_root, open_root + "/../open"});
  ASSERT_TRUE(none.error);
  // Both spellings lead to the same folder, and the message is searched for its canonical form,
  // without "..".
  EXPECT_NE(none.error.message().find(fs::canonical(open_root).string() + "/kivo"), std::string::npos)
      << none.error.message();
  // An empty list of roots is an error too, not a success with an empty path.
  EXPECT_TRUE(PlaceWebExtension(bytes, kName, {}).error);
}

TEST(WebExtension, VersionsNeverShareAFolder) {
  TempDir temp;
  const std::string root = temp.File("root");
  const std::string old_bytes = ModuleBytes(1);
  const std::string new_bytes = ModuleBytes(2);
  Result<std::string> old_dir = PlaceWebExtension(old_bytes, kName, {root});
  // Root and file name are the same as in the call before, so only the content's hash in the
  // folder name keeps the two modules apart.
  Result<std::string> new_dir = PlaceWebExtension(new_bytes, kName, {root});
  ASSERT_FALSE(old_dir.error) << old_dir.error.message();
  ASSERT_FALSE(new_dir.error) << new_dir.error.message();
  EXPECT_NE(old_dir.value, new_dir.value);
  // The older program's module is still there, untouched.
  EXPECT_EQ(ReadFile(old_dir.value + "/" + kName), old_bytes);
  // Together with the check above, this shows that a placement neither overwrites nor clears away
  // the folder of another version, which a program still running may be using.
  EXPECT_EQ(ReadFile(new_dir.value + "/" + kName), new_bytes);
}

}  // namespace
}  // namespace kivo::core
