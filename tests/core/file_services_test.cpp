// AppDir, the bound file services on real files, FileInfo and the host event
// rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/app_env.h"
#include "core/host_events.h"
#include "core/kivo_app.h"
#include "platform/file.h"
#include "shell/bound_object.h"
#include "support/capture.h"
#include "support/temp_dir.h"

namespace kivo::core {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// The mask 07777 drops the file-type bits and keeps the permission, setuid, setgid and sticky
// bits, so the result compares directly with an octal literal such as 0644u. stat follows symbolic
// links, so for a link this is the mode of its target.
mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AppDir, IsThePathBeforeTheLastSeparator) {
  struct Case {
    const char* program;
    const char* dir;
  } cases[] = {
      {"/opt/kivo/Kivo", "/opt/kivo"},
      {"./Kivo", "."},
      {"Kivo", "."},                        // started by bare name from its folder
      {"C:\\Apps\\Kivo.exe", "."},          // only this platform's separator counts
      {"/Kivo", ""},                        // the root folder
      {"/a b/文档/Kivo", "/a b/文档"},
      {"", "."},
  };
  // An empty result and "." mean different things: "/Kivo" has its only separator at index 0, so
  // nothing stands before it, while "Kivo" and "" hold no separator at all and give ".".
  for (const auto& c : cases) EXPECT_EQ(AppDirFrom(c.program), c.dir) << c.program;
}

TEST(AppDir, DataFileLiesBesideTheExecutable) {
  InitProcess("/srv/app/Kivo");
  EXPECT_EQ(AppDir(), "/srv/app");
  EXPECT_EQ(AppPath("data.db"), "/srv/app/data.db");
  // A second call replaces the folder set by the first. A bare name gives ".", and joining that
  // with the file name gives "./data.db".
  InitProcess("Kivo");
  EXPECT_EQ(AppPath("data.db"), "./data.db");
}

TEST(FileServices, ReadBytesUnchanged) {
  TempDir dir;
  const std::string bom = dir.File("bom.md");
  // The CR LF matters as much as the mark: a read that translated line ends would fail the
  // comparison below.
  WriteFile(bom, "\xEF\xBB\xBF# t\r\n");
  auto r = App().ReadFileContent(bom);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, "\xEF\xBB\xBF# t\r\n");  // the byte-order mark stays

  const std::string gbk = dir.File("gbk.txt");
  // These bytes are not valid UTF-8 (0xC4 needs a continuation byte, which 0xE3 is not), so they
  // come back equal only if the read neither checks nor converts the encoding.
  WriteFile(gbk, std::string("\xC4\xE3\xBA\xC3", 4));
  EXPECT_EQ(App().ReadFileContent(gbk).value, std::string("\xC4\xE3\xBA\xC3", 4));

  auto missing = App().ReadFileContent(dir.File("missing.md"));
  EXPECT_TRUE(missing.error);
  EXPECT_NE(missing.error.message().find("missing.md"), std::string::npos);
  // This reader has no error to return: a missing file gives the same empty string as an empty
  // one. Callers that must tell them apart need ReadFileContent.
  EXPECT_EQ(App().ReadFileAsString(dir.File("missing.md")), "");
  EXPECT_TRUE(App().ReadFileContent(dir.path().string()).error);  // a folder
}

TEST(FileServices, InvalidUtf8ReachesThePageAsReplacementCharacters) {
  TempDir dir;
  // The literal is split because a hex escape takes in every hex digit that follows, so "\xFFb"
  // would be read as one escape.
  WriteFile(dir.File("x.txt"), std::string("a\xFF" "b", 3));
  shell::BoundObject bound;
  App().BindTo(&bound);
  auto out = bound.Call("ReadFileContent", {dir.File("x.txt")});
  ASSERT_TRUE(out.ok);
  // The call itself succeeds with the raw byte inside; the replacement happens at serialization.
  // The library's default handler throws on invalid UTF-8, while `replace` turns the lone 0xFF
  // into U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(out.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
            "\"a\xEF\xBF\xBD" "b\"");
}

TEST(SaveFile, WritesReplacesAndEmpties) {
  TempDir dir;
  const std::string path = dir.File("note.md");
  EXPECT_EQ(App().SaveFile(path, "first version, long text"), 1);
  EXPECT_EQ(ReadFile(path), "first version, long text");
  // The second text is shorter than the first, so a save that overwrote without cutting the file
  // would leave a tail of the old text. SaveFile returns 1 for success and 0 for failure.
  EXPECT_EQ(App().SaveFile(path, "short"), 1);
  EXPECT_EQ(ReadFile(path), "short");
  // Empty content is a valid save: the file must stay, with length 0.
  EXPECT_EQ(App().SaveFile(path, ""), 1);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(SaveFile, FailsWithoutCreatingAnything) {
  TempDir dir;
  // Missing parent folders make the save fail; they are not created on the way.
  EXPECT_EQ(App().SaveFile(dir.File("no/such/folder/a.md"), "x"), 0);
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
  EXPECT_EQ(App().SaveFile(dir.path().string(), "x"), 0);  // a folder
  EXPECT_EQ(App().SaveFile("", "x"), 0);
}

TEST(SaveFile, KeepsPermissionsAndGivesNewFiles0644) {
  TempDir dir;
  // The umask belongs to the whole process and decides the mode of new files, so it is pinned here
  // for the 0644 expected below and put back afterwards for the tests that follow.
  const mode_t old_mask = umask(022);
  const std::string fresh = dir.File("new.md");
  EXPECT_EQ(App().SaveFile(fresh, "x"), 1);
  EXPECT_EQ(Mode(fresh), 0644u);
  umask(old_mask);

  const std::string priv = dir.File("private.md");
  WriteFile(priv, "old");
  // 0600 is narrower than what a new file gets, so a save that swapped in a new file without
  // copying the mode would open private text to other users.
  chmod(priv.c_str(), 0600);
  EXPECT_EQ(App().SaveFile(priv, "new"), 1);
  EXPECT_EQ(Mode(priv), 0600u);
  EXPECT_EQ(ReadFile(priv), "new");
}

TEST(SaveFile, WritesThroughASymbolicLink) {
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  const std::string target = dir.File("real/doc.md");
  WriteFile(target, "old");
  const std::string link = dir.File("link.md");
  fs::create_symlink(target, link);
  // Renaming a new file over the link's own name would turn the link into a regular file and leave
  // the target old; the two checks below catch each half of that.
  EXPECT_EQ(App().SaveFile(link, "new"), 1);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(target), "new");
}

TEST(SaveFile, WritableFileInReadOnlyFolderIsStillSaved) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders anyway";
  TempDir dir;
  TempDir recovery;  // where the in-place write keeps the old content meanwhile
  platform::SetRecoveryDir(recovery.File("copies"));
  const std::string path = dir.File("a.md");
  WriteFile(path, "old");
  // Without write permission on the folder no temporary file can be created beside a.md or renamed
  // over it, yet a.md itself still accepts writes.
  chmod(dir.path().c_str(), 0555);
  EXPECT_EQ(App().SaveFile(path, "new"), 1);
  // Permission returns before `dir` is destroyed, since entries of a folder without write
  // permission cannot be unlinked. The recovery folder is global state, so it is cleared as well.
  chmod(dir.path().c_str(), 0755);
  platform::SetRecoveryDir("");
  EXPECT_EQ(ReadFile(path), "new");
}

TEST(SaveFile, WriterKilledMidSaveLeavesTheOldContent) {
  TempDir dir;
  const std::string path = dir.File("big.md");
  WriteFile(path, "the old content");
  pid_t child = fork();
  if (child == 0) {
    std::string huge(768u << 20, 'x');  // long enough to be caught mid-write
    App().SaveFile(path, huge);
    _exit(0);
  }
  // Wait until the new content is being written, then kill the writer.
  bool caught = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!caught && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : fs::directory_iterator(dir.path())) {
      // A non-empty file with this marker in its name shows that bytes have been written but the
      // save has not finished.
      if (e.path().filename().string().find(".kivo-") != std::string::npos &&
          fs::file_size(e.path()) > 0) {
        caught = true;
      }
    }
    if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The kill and the wait run even when the deadline passed, and the assertions come after them,
  // so no child outlives a failed test.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(caught) << "the writer finished before it could be interrupted";
  // Had the child reached _exit(0) before the signal, it would count as exited and the content
  // check would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(ReadFile(path), "the old content");
}

TEST(FileInfo, FieldsAndKeyOrder) {
  TempDir dir;
  const std::string path = dir.File("数据 1.json");
  WriteFile(path, "12345");
  struct tm when = {};
  when.tm_year = 2024 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 5;
  when.tm_hour = 7;
  when.tm_min = 8;
  when.tm_sec = 9;
  // -1 lets mktime work out daylight saving itself. The time is built as local time, so the
  // expected text holds in whatever time zone the test runs.
  when.tm_isdst = -1;
  struct timespec times[2] = {{mktime(&when), 0}, {mktime(&when), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto info = getFileInfo(path);
  ASSERT_TRUE(info.ok());
  nlohmann::ordered_json j = info.value;
  // Comparing the dumped text of ordered objects checks the key order too; a plain nlohmann::json
  // would sort the keys and hide a change of order.
  EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"name", "数据 1.json"},
                                              {"path", path},
                                              {"size", 5},
                                              {"modified", "2024-01-05 07:08:09"},
                                              {"isDir", false}})
                          .dump());
  EXPECT_TRUE(getFileInfo(dir.path().string()).value.isDir);
  EXPECT_TRUE(getFileInfo(dir.File("gone")).error);
}

TEST(BoundMethods, GreetVerAndTheirMarshalling) {
  shell::BoundObject bound;
  App().BindTo(&bound);
  EXPECT_EQ(bound.Call("Greet", {""}).value, "Hello , It's show time!");
  EXPECT_EQ(bound.Call("Greet", {"李"}).value, "Hello 李, It's show time!");
  EXPECT_EQ(bound.Call("Ver", nlohmann::json::array()).value, "0.0.3");
  // Every method the page may call, and nothing else (Names() is sorted).
  EXPECT_EQ(bound.Names(),
            (std::vector<std::string>{
                "AnswerQuit", "FileEndpoint", "FileStamp", "Greet", "JournalAppend",
                "JournalEntries", "JournalRemove", "JournalWrite", "JournalWriteFromFile", "NoteOpened",
                "ReadDocument", "ReadDocumentBytes", "ReadFileAsString",
                "ReadFileContent", "SaveDocument", "SaveFile", "SaveFileDialog", "SelectDirectory",
                "SelectFile", "SelectMultipleFiles", "UnwatchFile", "Ver", "WatchFile"}));
}

TEST(HostEvents, DropWritesOneDebugLineNamingTheFirstFile) {
  testing::StderrCapture err;
  OnFileDrop(3, 4, {"/d/a.md", "/d/b.pdf", "/d/c.json"});
  OnFileDrop(0, 0, {});
  // The whole captured text is compared, so the second and third file must not appear and the
  // empty drop must write nothing.
  EXPECT_EQ(err.Text(), "file-drop-- 3 :: /d/a.md\n");
}

}  // namespace
}  // namespace kivo::core
