// A first start with a file opens it in a tab, as a start from the file
// manager would.
#include <gtest/gtest.h>

#include <thread>

#include "support/kivo_driver.h"
#include "support/temp_dir.h"

namespace kivo::testing {
namespace {

TEST(StartFile, FirstStartWithAFileOpensItsTab) {
  TempDir dir;
  const std::string path = dir.File("启动 notes.md");
  WriteFile(path, "# hello\n");
  KivoDriverOptions o;
  o.args = {"--automation", path};
  KivoDriver app(o);
  ASSERT_TRUE(app.Start()) << app.Diagnostics();
  // The page routes the file by its extension, with the full path as parameter.
  ASSERT_TRUE(app.WaitFor("return decodeURIComponent(location.hash).startsWith('#/md/')"))
      << app.Execute("return location.hash");
  EXPECT_EQ(app.Execute("return decodeURIComponent(location.hash)"), "#/md/" + path + "/启动 notes");
}

TEST(StartFile, AMissingFileOpensNothing) {
  TempDir dir;
  KivoDriverOptions o;
  o.args = {"--automation", dir.File("missing.md")};
  KivoDriver app(o);
  ASSERT_TRUE(app.Start()) << app.Diagnostics();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(app.Execute("return decodeURIComponent(location.hash).startsWith('#/md/')"), false);
}

}  // namespace
}  // namespace kivo::testing
