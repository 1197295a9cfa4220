// The bound services behind a document's life on real files: saves that
// report why they failed, file stamps, reads with their stamp, and the crash
// journal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/journal.h"
#include "core/kivo_app.h"
#include "shell/bound_object.h"
#include "support/temp_dir.h"

namespace kivo::core {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

TEST(SaveDocument, AnswersTheKindOfFailure) {
  TempDir dir;
  const std::string folder = dir.File("now a folder.md");
  fs::create_directory(folder);
  struct Case {
    std::string path;
    const char* code;
  } cases[] = {
      {folder, "is_directory"},
      {dir.File("no such dir/x.md"), "not_found"},
      {dir.File(std::string(300, 'n') + ".md"), "name_too_long"},
  };
  for (const Case& c : cases) {
    nlohmann::json r = App().SaveDocument(c.path, "text");
    EXPECT_EQ(r["ok"], false) << c.path;
    EXPECT_EQ(r["code"], c.code) << r;
    EXPECT_FALSE(r["message"].get<std::string>().empty()) << r;
  }
  // The old 1/0 answer stays for the same failures.
  EXPECT_EQ(App().SaveFile(folder, "text"), 0);
}

TEST(SaveDocument, SuccessAnswersTheNewStamp) {
  TempDir dir;
  const std::string path = dir.File("a.md");
  WriteFile(path, "old");
  const std::string old_stamp = App().FileStamp(path);
  nlohmann::json r = App().SaveDocument(path, "new text");
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(ReadFile(path), "new text");
  EXPECT_EQ(r["stamp"], App().FileStamp(path));
  EXPECT_NE(r["stamp"], old_stamp);
}

TEST(FileStamp, ChangesWithEveryWriteAndIsEmptyWithoutAFile) {
  TempDir dir;
  const std::string path = dir.File("s.txt");
  EXPECT_EQ(App().FileStamp(path), "");
  WriteFile(path, "one");
  const std::string first = App().FileStamp(path);
  EXPECT_NE(first, "");
  EXPECT_EQ(App().FileStamp(path), first);  // nothing changed
  WriteFile(path, "two");                    // same size, in place
  EXPECT_NE(App().FileStamp(path), first);
  const std::string second = App().FileStamp(path);
  WriteFile(path + ".tmp", "two");
  fs::rename(path + ".tmp", path);  // replaced by a rename: another inode
  EXPECT_NE(App().FileStamp(path), second);
  fs::remove(path);
  fs::create_directory(path);  // a folder is no file
  EXPECT_EQ(App().FileStamp(path), "");
}

TEST(ReadDocument, GivesTheBytesWithTheirStamp) {
  TempDir dir;
  const std::string path = dir.File("r.md");
  WriteFile(path, "a\r\nb");
  auto r = App().ReadDocument(path);
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value["text"], "a\r\nb");
  EXPECT_EQ(r.value["stamp"], App().FileStamp(path));
  EXPECT_TRUE(App().ReadDocument(dir.File("missing.md")).error);
}

TEST(Journal, WritesReplacesListsAndRemovesEntries) {
  TempDir dir;
  Journal journal(dir.File("data/kivo/journal"));
  EXPECT_EQ(journal.Entries(), nlohmann::json::array());  // no folder yet
  ASSERT_FALSE(journal.Write("/docs/a.md", "first"));
  ASSERT_FALSE(journal.Write("/docs/a.md", "second"));
  ASSERT_FALSE(journal.Write("/docs/文档 b.json", "[1,\n2]"));
  nlohmann::json entries = journal.Entries();
  ASSERT_EQ(entries.size(), 2u) << entries;
  std::map<std::string, std::string> by_path;
  for (const auto& e : entries) by_path[e["path"]] = e["text"];
  EXPECT_EQ(by_path["/docs/a.md"], "second");
  EXPECT_EQ(by_path["/docs/文档 b.json"], "[1,\n2]");

  // Private to the user: folder and entries.
  struct stat st;
  ASSERT_EQ(stat(journal.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(journal.EntryFile("/docs/a.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  EXPECT_FALSE(journal.Remove("/docs/a.md"));
  EXPECT_FALSE(journal.Remove("/docs/a.md"));  // already gone
  ASSERT_EQ(journal.Entries().size(), 1u);
  EXPECT_EQ(journal.Entries()[0]["path"], "/docs/文档 b.json");
}

TEST(Journal, SkipsBrokenEntriesAndTemporaryFiles) {
  TempDir dir;
  Journal journal(dir.File("j"));
  ASSERT_FALSE(journal.Write("/x.md", "kept"));
  WriteFile(dir.File("j/broken.journal"), "{\"path\": \"/y.md\", \"te");
  WriteFile(dir.File("j/wrong.journal"), "{\"path\": 1, \"text\": \"t\"}");
  WriteFile(dir.File("j/.x.journal.kivo-AbC123"), "{\"path\": \"/z.md\", \"text\": \"t\"}");
  nlohmann::json entries = journal.Entries();
  ASSERT_EQ(entries.size(), 1u) << entries;
  EXPECT_EQ(entries[0]["text"], "kept");
}

// A journal entry's text after its logged changes, read the way a new start
// reads it.
std::string RecoveredText(const Journal& journal, const std::string& path) {
  for (const auto& e : journal.Entries()) {
    if (e["path"] == path) return e["text"];
  }
  return "<no entry>";
}

TEST(Journal, AppliesLoggedChangesInUtf16UnitsInOrder) {
  TempDir dir;
  Journal journal(dir.File("j"));
  // "a文😀b": 'a' 1 unit, '文' 1 unit (3 bytes), '😀' 2 units (4 bytes), 'b'.
  ASSERT_FALSE(journal.Write("/d.md", "a文😀b", "g1"));
  ASSERT_FALSE(journal.Append("/d.md", "g1", 4, 4, "!", 6));      // after the emoji
  ASSERT_FALSE(journal.Append("/d.md", "g1", 1, 2, "字词", 7));   // '文' -> "字词"
  ASSERT_FALSE(journal.Append("/d.md", "g1", 0, 1, "", 6));       // drop 'a'
  EXPECT_EQ(RecoveredText(journal, "/d.md"), "字词😀!b");

  // A new whole text starts a new generation and drops the old changes.
  ASSERT_FALSE(journal.Write("/d.md", "fresh", "g2"));
  EXPECT_EQ(RecoveredText(journal, "/d.md"), "fresh");
  ASSERT_FALSE(journal.Append("/d.md", "g2", 5, 5, " text", 10));
  EXPECT_EQ(RecoveredText(journal, "/d.md"), "fresh text");

  // Removing the entry removes its log.
  ASSERT_FALSE(journal.Remove("/d.md"));
  EXPECT_TRUE(journal.Entries().empty());
  struct stat st;
  EXPECT_NE(stat(journal.LogFile("/d.md").c_str(), &st), 0);
}

TEST(Journal, StopsAtACutOffOrMisfittingChangeAndIgnoresOtherGenerations) {
  struct Case {
    const char* name;
    std::string log;       // lines after the entry "hello" of generation g
    std::string expected;  // the recovered text
  };
  const std::string ok1 = R"({"gen":"g","from":5,"to":5,"text":" world","length":11})";
  const std::string ok2 = R"({"gen":"g","from":0,"to":1,"text":"H","length":11})";
  const std::vector<Case> cases = {
      {"all applied", ok1 + "\n" + ok2 + "\n", "Hello world"},
      {"last line cut off by a crash", ok1 + "\n" + ok2.substr(0, 20), "hello world"},
      {"zero-filled tail", ok1 + "\n" + std::string(16, '\0') + "\n" + ok2 + "\n", "hello world"},
      {"earlier generation left by a crash",
       R"({"gen":"old","from":0,"to":5,"text":"x","length":1})" "\n" + ok1 + "\n",
       "hello world"},
      {"length does not fit", R"({"gen":"g","from":5,"to":5,"text":"!","length":9})" "\n" + ok1 + "\n",
       "hello"},
      {"range past the end", R"({"gen":"g","from":4,"to":9,"text":"","length":4})" "\n", "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Journal journal(dir.File("j"));
    ASSERT_FALSE(journal.Write("/x.md", "hello", "g"));
    WriteFile(journal.LogFile("/x.md"), c.log);
    EXPECT_EQ(RecoveredText(journal, "/x.md"), c.expected);
  }
}

TEST(Journal, FailsAsAValueWhenTheFolderCannotBeMade) {
  TempDir dir;
  WriteFile(dir.File("file"), "");
  Journal journal(dir.File("file/journal"));
  Error err = journal.Write("/a.md", "t");
  EXPECT_TRUE(err);
  EXPECT_TRUE(journal.Entries().empty());
}

// A large document's first journal write takes the text from its file: the
// bytes with CRLF as LF (a lone CR stays), valid for the stamp the page read;
// changes appended to it apply in UTF-16 units as usual.
TEST(Journal, WriteFromFileTakesTheFileTextAsTheEditorHoldsIt) {
  TempDir dir;
  const char* old = std::getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", dir.File("data").c_str(), 1);
  const std::string path = dir.File("big.json");
  WriteFile(path, "[\"数据\",\r\n \"a\rb\"]\r\n");
  Journal journal(DefaultJournalDir());

  auto r = App().JournalWriteFromFile(path, "g1", App().FileStamp(path));
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(RecoveredText(journal, path), "[\"数据\",\n \"a\rb\"]\n");
  ASSERT_FALSE(journal.Append(path, "g1", 4, 4, "的", 16));  // after "数据"
  EXPECT_EQ(RecoveredText(journal, path), "[\"数据的\",\n \"a\rb\"]\n");

  // A stamp the file no longer has, or none: refused, the entry as it was.
  const std::string stale = App().FileStamp(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  WriteFile(path, "[]");
  for (const std::string& stamp : {stale, std::string()}) {
    auto refused = App().JournalWriteFromFile(path, "g2", stamp);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error.code(), ErrorCode::kInvalidArgument);
  }
  EXPECT_EQ(RecoveredText(journal, path), "[\"数据的\",\n \"a\rb\"]\n");
  // A file that is gone: the read's error.
  const std::string gone = dir.File("gone.json");
  EXPECT_FALSE(App().JournalWriteFromFile(gone, "g3", App().FileStamp(gone)).ok());

  if (old) {
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

TEST(Journal, DefaultFolderFollowsXdgDataHome) {
  const char* old = std::getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(DefaultJournalDir(), "/data/home/kivo/journal");
  setenv("XDG_DATA_HOME", "", 1);
  setenv("HOME", getenv("HOME") ? getenv("HOME") : "/root", 1);
  EXPECT_EQ(DefaultJournalDir(), std::string(getenv("HOME")) + "/.local/share/kivo/journal");
  if (old) {
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

TEST(AnswerQuit, RefusesUnknownAnswers) {
  shell::BoundObject bound;
  App().BindTo(&bound);
  auto out = bound.Call("AnswerQuit", nlohmann::json::array({"maybe"}));
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.error.find("maybe"), std::string::npos) << out.error;
  // Without a window a valid answer is accepted and does nothing.
  EXPECT_TRUE(bound.Call("AnswerQuit", nlohmann::json::array({"cancel"})).ok);
}

}  // namespace
}  // namespace kivo::core
