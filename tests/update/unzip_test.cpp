// Unzip against real archives written with libzip.
#include "ostrel/base/unzip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "support/temp_dir.h"
#include "update/update_util.h"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using ostrel::base::Unzip;

// A fixed seed gives the same bytes on every run, so a failure can be repeated. Such bytes hardly
// compress, which makes the archive carry about as much data as the entry.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Keeps the permission, set-id and sticky bits and drops the file type. When stat fails the test
// is marked as failed but goes on, and the zeroed struct makes the result 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// tmp_ has to stay the first member, since the initializers of archive_ and dest_ call it and
// members are built in declaration order. dest_ is only a path: no directory exists there until a
// test or Unzip creates it.
class UnzipTest : public ::testing::Test {
 protected:
  // Modes are checked exactly, so nothing is masked while a test runs.
  void SetUp() override { old_umask_ = ::umask(0); }
  // The umask belongs to the whole process, so leaving it at 0 would change the modes of files
  // made by later tests.
  void TearDown() override { ::umask(old_umask_); }

  TempDir tmp_;
  std::string archive_ = tmp_.File("a.zip");
  std::string dest_ = tmp_.File("out");
  mode_t old_umask_ = 0;
};

TEST_F(UnzipTest, ProgramEntryLandsWithPrefixAndItsExactBytes) {
  // The explicit length 5 keeps the leading NUL, which would otherwise end the literal at once.
  // Data after a NUL shows that content is handled by length and not as a C string.
  const std::string program = RandomBytes(300 * 1024, 1) + std::string("\0tail", 5);
  MakeZip(archive_, {{"Kivo", program}});
  StdoutCapture out;
  kivo::Error err = Unzip(archive_, "new-", dest_);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ListDir(dest_), std::vector<std::string>{"new-Kivo"});
  EXPECT_EQ(ReadFile(dest_ + "/new-Kivo"), program);
  // With nothing masked, 0666 means Unzip gives files no execute bit, even for a program.
  EXPECT_EQ(ModeOf(dest_ + "/new-Kivo"), 0666u);
  EXPECT_EQ(out.Text(), "Extracting file: " + dest_ + "/new-Kivo\n");
}

TEST_F(UnzipTest, EntriesAreTakenInArchiveOrder) {
  // The names are deliberately not in alphabetical order, so sorting them before extraction would
  // fail the test.
  MakeZip(archive_, {{"zeta.txt", "z"}, {"alpha.txt", "a"}, {"mid.txt", "m"}});
  StdoutCapture out;
  ASSERT_FALSE(Unzip(archive_, "new-", dest_));
  EXPECT_EQ(out.Text(), "Extracting file: " + dest_ + "/new-zeta.txt\n" +
                            "Extracting file: " + dest_ + "/new-alpha.txt\n" +
                            "Extracting file: " + dest_ + "/new-mid.txt\n");
}

TEST_F(UnzipTest, ReplacesALargerExistingFile) {
  fs::create_directories(dest_);
  // The old file is longer than the new one, so without truncation a tail of 'O' bytes would
  // remain. It is also made read-only, and the mode afterwards must be that of a fresh file.
  WriteFile(dest_ + "/new-Kivo", std::string(100000, 'O'));
  ::chmod((dest_ + "/new-Kivo").c_str(), 0555);
  MakeZip(archive_, {{"Kivo", "new program"}});
  StdoutCapture out;
  kivo::Error err = Unzip(archive_, "new-", dest_);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadFile(dest_ + "/new-Kivo"), "new program");
  EXPECT_EQ(ModeOf(dest_ + "/new-Kivo"), 0666u);
}

TEST_F(UnzipTest, DirectoryEntriesCreateFoldersAndPrefixGoesOnFirstElementOnly) {
  // Each folder comes before the files inside it, because Unzip does not create a missing parent
  // for a file. For "sub/deeper/b.txt" the result is "new-sub/deeper/b.txt": the prefix goes on
  // once, at the top.
  MakeZip(archive_, {{"sub/", "", true},
                     {"sub/a.txt", "A"},
                     {"sub/deeper/", "", true},
                     {"sub/deeper/b.txt", "B"}});
  StdoutCapture out;
  kivo::Error err = Unzip(archive_, "new-", dest_);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ListDir(dest_), std::vector<std::string>{"new-sub"});
  EXPECT_TRUE(fs::is_directory(dest_ + "/new-sub"));
  EXPECT_EQ(ModeOf(dest_ + "/new-sub"), 0777u);
  EXPECT_EQ(ReadFile(dest_ + "/new-sub/a.txt"), "A");
  EXPECT_EQ(ListDir(dest_ + "/new-sub"), (std::vector<std::string>{"a.txt", "deeper"}));
  EXPECT_EQ(ReadFile(dest_ + "/new-sub/deeper/b.txt"), "B");
  // Directory entries print nothing; file entries one line each.
  EXPECT_EQ(out.Text(), "Extracting file: " + dest_ + "/new-sub/a.txt\n" +
                            "Extracting file: " + dest_ + "/new-sub/deeper/b.txt\n");
}

TEST_F(UnzipTest, FileWhoseFolderHasNoEntryFailsAndEarlierEntriesStay) {
  // "sub/a.txt" has no "sub/" entry before it. The middle position shows both halves of the rule:
  // "first.txt" is kept, and "last.txt" is never reached.
  MakeZip(archive_, {{"first.txt", "1"}, {"sub/a.txt", "A"}, {"last.txt", "L"}});
  StdoutCapture out;
  kivo::Error err = Unzip(archive_, "new-", dest_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(dest_ + "/new-sub/a.txt"), std::string::npos) << err.message();
  EXPECT_EQ(ListDir(dest_), std::vector<std::string>{"new-first.txt"});
  EXPECT_EQ(ReadFile(dest_ + "/new-first.txt"), "1");
}

TEST_F(UnzipTest, EntriesLeavingTheDestinationAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string prefix;
    std::string name;
  };
  // Each name climbs one level too far. In "x/../../y" the first ".." cancels "x" and the second
  // leaves the destination, so the file would land beside it as "y".
  const std::vector<Case> cases = {
      {"new-", "x/../../y"}, {"new-", "a/b/../../../y"}, {"new-", "x/../.."},
      {"", "../y"},          {"", "x/../../y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + c.name);
    TempDir tmp;
    const std::string archive = tmp.File("a.zip");
    const std::string dest = tmp.File("out");
    // The bad entry sits between two good ones, to show that extraction stops there and does not
    // skip ahead to "after.txt".
    MakeZip(archive, {{"ok.txt", "fine"}, {c.name, "evil"}, {"after.txt", "never"}});
    StdoutCapture out;
    kivo::Error err = Unzip(archive, c.prefix, dest);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.name), std::string::npos) << err.message();
    EXPECT_EQ(ListDir(dest), std::vector<std::string>{c.prefix + "ok.txt"});
    // The parent directory is listed too, since that is where an escaped file would appear.
    EXPECT_EQ(ListDir(tmp.path().string()), (std::vector<std::string>{"a.zip", "out"}));
    EXPECT_EQ(out.Text(), "Extracting file: " + dest + "/" + c.prefix + "ok.txt\n");
  }
}

// Names are cleaned before the prefix goes in front: "." and empty elements
// vanish, and a ".." anywhere is refused, so "a/../data.db" can never land on
// dest/data.db (with the prefix applied first it used to clean to exactly
// that and overwrite the database beside the program).
TEST_F(UnzipTest, NamesAreCleanedBeforeThePrefixAndDotDotIsRefused) {
  struct Case {
    std::string name;
    std::string lands;  // path under dest; empty when refused
  };
  const std::vector<Case> cases = {
      {"a/../data.db", ""},     {"sub/../z.txt", ""}, {"../../y", ""},
      {"/etc/passwd", ""},      {"./", ""},           {"./Kivo", "new-Kivo"},
      {".//notes.txt", "new-notes.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string archive = tmp.File("a.zip");
    const std::string dest = tmp.File("out");
    fs::create_directories(dest);
    // This file stands for user data beside the program; it must survive whether the entry is
    // refused or extracted.
    WriteFile(dest + "/data.db", "the user's database");
    MakeZip(archive, {{c.name, "from the archive"}});
    StdoutCapture out;
    kivo::Error err = Unzip(archive, "new-", dest);
    if (c.lands.empty()) {
      ASSERT_TRUE(err);
      // The error quotes the name as the archive spells it, not its cleaned form.
      EXPECT_NE(err.message().find(c.name), std::string::npos) << err.message();
      EXPECT_EQ(ListDir(dest), std::vector<std::string>{"data.db"});
      EXPECT_EQ(out.Text(), "");
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(ReadFile(dest + "/" + c.lands), "from the archive");
      // The expected list is in sorted order, as ListDir returns it: "data.db" comes before the
      // names starting with "new-".
      EXPECT_EQ(ListDir(dest), (std::vector<std::string>{"data.db", c.lands}));
    }
    EXPECT_EQ(ReadFile(dest + "/data.db"), "the user's database");
    EXPECT_EQ(ListDir(tmp.path().string()), (std::vector<std::string>{"a.zip", "out"}));
  }
}

// A zip bomb: what the entries declare is bounded and checked against the
// free space before anything is written; an entry whose content runs past
// what it declares stops at that size.
TEST_F(UnzipTest, UnpackedSizeIsBoundedBeforeAndWhileWriting) {
  const std::string zeros(8 << 20, '\0');  // 8 MiB, compresses to a few KiB
  MakeZip(archive_, {{"small.txt", "s"}, {"Kivo", zeros}});
  // The archive itself is far below the 1 MiB bound used next, so only the unpacked size can
  // trigger the refusal.
  ASSERT_LT(fs::file_size(archive_), 64u * 1024);
  {
    StdoutCapture out;
    // The entries declare 8 MiB and one byte in total against a bound of 1 MiB. Even "small.txt",
    // which would fit and comes first, must not be written.
    kivo::Error err = Unzip(archive_, "new-", dest_, {.max_total_bytes = 1 << 20});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.code(), kivo::ErrorCode::kTooLarge) << err.message();
    EXPECT_FALSE(fs::exists(dest_)) << "nothing is written when the archive is too large";
  }
  {
    // Within the bound it unpacks whole.
    StdoutCapture out;
    kivo::Error err = Unzip(archive_, "new-", dest_, {.max_total_bytes = 9 << 20});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(fs::file_size(dest_ + "/new-Kivo"), zeros.size());
  }
  {
    // An entry declaring 1000 bytes that inflates to 8 MiB.
    TempDir tmp;
    const std::string lying = tmp.File("lying.zip");
    MakeZip(lying, {{"Kivo", zeros}});
    // 1000 bytes passes the check of declared sizes, so only a limit applied while writing can
    // stop this entry.
    SetFirstDeclaredSize(lying, 1000);
    StdoutCapture out;
    kivo::Error err = Unzip(lying, "new-", tmp.File("out"), {.max_total_bytes = 1 << 20});
    ASSERT_TRUE(err);
    const std::string written = tmp.File("out") + "/new-Kivo";
    // Either outcome is accepted: no file at all, or a partial one of at most 64 KiB, which leaves
    // room for buffering. Testing for existence first matters because file_size throws on a
    // missing file.
    EXPECT_LE(fs::exists(written) ? fs::file_size(written) : 0, 64u * 1024) << err.message();
  }
}

TEST_F(UnzipTest, CrcMismatchFailsTheEntry) {
  // A stored entry has no compressed stream that could fail by itself, so the altered checksum is
  // the only thing wrong.
  MakeZip(archive_, {{"Kivo", RandomBytes(4096, 2)}}, /*store=*/true);
  CorruptFirstCrc(archive_);
  StdoutCapture out;
  kivo::Error err = Unzip(archive_, "new-", dest_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("CRC"), std::string::npos) << err.message();
}

TEST_F(UnzipTest, EmptyArchiveOnlyCreatesTheDestination) {
  MakeZip(archive_, {});
  // Several levels are missing here, so the destination must be created with its parents.
  const std::string dest = dest_ + "/deep/er";
  StdoutCapture out;
  kivo::Error err = Unzip(archive_, "new-", dest);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(fs::is_directory(dest));
  EXPECT_TRUE(ListDir(dest).empty());
  EXPECT_EQ(out.Text(), "");
}

TEST_F(UnzipTest, MissingOrBrokenArchiveWritesNothing) {
  kivo::Error err = Unzip(tmp_.File("missing.zip"), "new-", dest_);
  EXPECT_TRUE(err);
  EXPECT_FALSE(fs::exists(dest_));

  // An error page saved under the archive's name is a file that exists but is no ZIP, and it must
  // fail before the destination is created.
  WriteFile(archive_, "<html>404 Not Found</html>");
  err = Unzip(archive_, "new-", dest_);
  EXPECT_TRUE(err);
  EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(UnzipTest, DestinationThatIsAFileFails) {
  MakeZip(archive_, {{"Kivo", "x"}});
  WriteFile(dest_, "a file");
  EXPECT_TRUE(Unzip(archive_, "new-", dest_));
  // The file in the way is neither removed nor replaced by a directory.
  EXPECT_EQ(ReadFile(dest_), "a file");
}

TEST_F(UnzipTest, RelativeDestinationDot) {
  // A program started as ./Kivo has the AppDir ".".
  MakeZip(archive_, {{"Kivo", "P"}});
  const fs::path old_cwd = fs::current_path();
  fs::current_path(tmp_.path());
  StdoutCapture out;
  kivo::Error err = Unzip("a.zip", "new-", ".");
  // The working directory is shared by the whole process. It is restored before the assertion,
  // because a failing ASSERT returns at once and would leave later tests in a directory that is
  // about to be deleted.
  fs::current_path(old_cwd);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadFile(tmp_.File("new-Kivo")), "P");
  // The path is printed in cleaned form, without a leading "./".
  EXPECT_EQ(out.Text(), "Extracting file: new-Kivo\n");
}

TEST(CleanPathTest, Cases) {
  // A ".." cancels the element before it; with none left, it is kept in a relative path and
  // dropped at the root. So "a/../.." becomes "..", while "/../a" becomes "/a".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},       {".", "."},       {"a//b/./c/", "a/b/c"},
      {"a/../b", "b"}, {"../a", "../a"}, {"a/../..", ".."},
      {"/../a", "/a"}, {"/", "/"},       {"/a/b/../../..", "/"},
      {"./a/./", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ostrel::base::CleanPath(in), want) << in;
}

}  // namespace
}  // namespace kivo::testing
