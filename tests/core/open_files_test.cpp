// The table of document types, the one rule for files handed over from
// outside the page, and the recent-files record in a real data.db.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/db_init.h"
#include "core/doc_types.h"
#include "core/kivo_app.h"
#include "core/open_files.h"
#include "core/recent_files.h"
#include "ostrel/settings.h"
#include "support/temp_dir.h"
#include "view/menu.h"

namespace kivo::core {
namespace {

using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

TEST(DocTypes, ExtensionsInAnyCasePickTheirView) {
  const struct {
    const char* path;
    const char* route;  // nullptr: not opened
  } cases[] = {
      {"/d/notes.md", "md"},         {"/d/NOTES.MD", "md"},
      {"/d/guide.markdown", "md"},   {"/d/data.json", "json"},
      {"/d/REPORT.PDF", "pdf"},      {"C:\\d\\q1.Xlsx", "xlsx"},
      {"/d/letter.docx", "docx"},    {"/d/x.md.bak", nullptr},
      {"/d/readme.txt", nullptr},    {"/d/readme", nullptr},
      {"/d.md/readme", nullptr},     {"/d/.md", "md"},
  };
  // Only the last extension of the last path component counts: "/d/x.md.bak" ends in an unknown
  // one and the dot in "/d.md/readme" belongs to a folder. A name that is nothing but the
  // extension, "/d/.md", still matches.
  for (const auto& c : cases) {
    const DocType* t = FindDocType(c.path);
    if (c.route) {
      ASSERT_NE(t, nullptr) << c.path;
      EXPECT_EQ(t->route, c.route) << c.path;
    } else {
      EXPECT_EQ(t, nullptr) << c.path;
    }
  }
}

TEST(DocTypes, DialogFiltersComeFromTheTable) {
  auto filters = OpenDialogFilters();
  ASSERT_EQ(filters.size(), 3u);
  EXPECT_EQ(filters[0].display_name, "文本文件 (*.md;*.markdown;*.json)");
  EXPECT_EQ(filters[0].patterns, "*.md;*.markdown;*.json");
  EXPECT_EQ(filters[1].display_name, "Office文件 (*.docx;*.pdf;*.xlsx)");
  EXPECT_EQ(filters[2].patterns, "*.*");
  // Every row is in exactly one of the first two filters.
  for (const DocType& t : DocTypes()) {
    const std::string pattern = "*." + std::string(t.extension);
    // The semicolons around both the list and the pattern make this a match of whole entries;
    // without them "*.doc" would be found inside "*.docx".
    const bool text = (";" + filters[0].patterns + ";").find(";" + pattern + ";") != std::string::npos;
    const bool office = (";" + filters[1].patterns + ";").find(";" + pattern + ";") != std::string::npos;
    EXPECT_NE(text, office) << pattern;
    // With the check above, this ties the grouping to the table: an editable type belongs to the
    // text filter, the others to the Office filter.
    EXPECT_EQ(text, t.editable) << pattern;
  }
}

TEST(OpenRule, DecidesEveryPathTheSameWay) {
  TempDir dir;
  // The folder carries a supported extension on purpose, so its refusal must come from the file
  // system and not from its name.
  fs::create_directories(dir.File("sub/folder.md"));
  WriteFile(dir.File("sub/a.json"), "{}");
  WriteFile(dir.File("sub/B.PDF"), "%PDF");
  WriteFile(dir.File("sub/c.txt"), "text");
  const std::string wd = dir.File("sub");
  const auto d = DecideOpens({"a.json", "./B.PDF", "../sub/c.txt", "gone.md", "folder.md", "",
                              dir.File("sub/a.json")},
                             wd);
  // Seven arguments give six decisions, so the indexes after the empty one shift: d[5] belongs to
  // the seventh. The assertion also guards the indexing below.
  ASSERT_EQ(d.size(), 6u);  // the empty argument is skipped
  EXPECT_EQ(d[0].path, dir.File("sub/a.json"));
  EXPECT_EQ(d[0].refusal, "");
  EXPECT_EQ(d[1].path, dir.File("sub/B.PDF"));
  EXPECT_EQ(d[1].refusal, "");
  EXPECT_EQ(d[2].path, dir.File("sub/c.txt"));
  // The file exists, so the refusal is due to its type alone. Refused entries still carry the
  // resolved path, here with "../sub" folded away.
  EXPECT_EQ(d[2].refusal, "unsupported");
  EXPECT_EQ(d[3].path, dir.File("sub/gone.md"));
  EXPECT_EQ(d[3].refusal, "not_found");
  EXPECT_EQ(d[4].refusal, "is_directory");
  EXPECT_EQ(d[5].path, dir.File("sub/a.json"));  // absolute paths stay
  EXPECT_EQ(d[5].refusal, "");
}

TEST(OpenRule, OptionsAreNotFiles) {
  // Options do not consume the argument after them: "a.md" stays a file although it follows
  // "--automation".
  EXPECT_EQ(FileArguments({"--automation", "a.md", "b.pdf", "--x"}),
            (std::vector<std::string>{"a.md", "b.pdf"}));
  EXPECT_TRUE(FileArguments({}).empty());
}

TEST(RecentFiles, NewestFirstUpToTheLimitAndCleared) {
  TempDir dir;
  // Driver and data source must be set before DbInit, which works on them.
  ostrel::DbDriver = "sqlite";
  ostrel::DbDsn = dir.File("data.db");
  DbInit();
  int changes = 0;
  // The callback holds a reference to the local `changes`, which is why it is unregistered at the
  // end of the test.
  OnRecentFilesChanged([&] { ++changes; });
  for (int i = 0; i < 12; ++i) {
    ASSERT_FALSE(RecordOpen("/f/" + std::to_string(i) + ".md"));
    // The pause keeps the opens apart in time, so the newest-first order does not depend on ties.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(RecordOpen("/f/3.md"));  // opened again: first again, once
  // Twelve first opens plus one repeat: opening a file that is already listed notifies too.
  EXPECT_EQ(changes, 13);
  auto recent = RecentFiles(10);
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent[0], "/f/3.md");
  EXPECT_EQ(recent[1], "/f/11.md");
  // The order is 3, 11, 10, 9, 8, 7, 6, 5, 4, 2: file 3 moved to the front and left no second
  // entry, so the tenth place falls to 2.
  EXPECT_EQ(recent[9], "/f/2.md");
  EXPECT_EQ(RecentFiles(100).size(), 12u);

  // The menu lists them as they are, greying out files that are gone.
  WriteFile(dir.File("here.md"), "x");
  ASSERT_FALSE(RecordOpen(dir.File("here.md")));
  auto items = view::RecentMenuItems();
  // Thirteen paths are recorded by now, so the menu also shows that it stops at ten.
  ASSERT_EQ(items.size(), 12u);  // 10 files, a separator, "清除最近打开"
  EXPECT_EQ(items[0].label, dir.File("here.md"));
  EXPECT_TRUE(items[0].literal);
  EXPECT_TRUE(items[0].enabled);
  EXPECT_EQ(items[1].label, "/f/3.md");
  EXPECT_FALSE(items[1].enabled);
  EXPECT_EQ(items[11].label, "清除最近打开");
  EXPECT_TRUE(items[11].enabled);

  ASSERT_FALSE(ClearRecentFiles());
  EXPECT_TRUE(RecentFiles().empty());
  items = view::RecentMenuItems();
  ASSERT_EQ(items.size(), 1u);
  // After clearing, one disabled entry remains, so the menu is not left empty.
  EXPECT_FALSE(items[0].enabled);
  OnRecentFilesChanged(nullptr);
}

}  // namespace
}  // namespace kivo::core
