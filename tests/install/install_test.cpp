// The desktop install: scripts/install.sh (make install) into a throwaway
// prefix and home, what a desktop then finds, and scripts/uninstall.sh (make
// uninstall) removing exactly that again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Every file and folder under `dir`, relative to it, sorted.
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Install : public ::testing::Test {
 protected:
  ProcessResult Run(std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.env = {{"HOME", home_.string()},
             {"XDG_DATA_HOME", (prefix_ / "share").string()},
             {"XDG_CONFIG_HOME", (home_ / ".config").string()},
             // Only what the install wrote: the machine's own applications
             // must not decide the defaults asked about below.
             {"XDG_DATA_DIRS", (dir_.path() / "no-system-data").string()}};
    return RunProcess(o, std::chrono::seconds(120));
  }

  TempDir dir_;
  fs::path prefix_ = dir_.path() / "prefix";
  fs::path home_ = dir_.path() / "home";
  const std::string src_ = KIVO_SOURCE_DIR;
};

TEST_F(Install, InstallsForTheDesktopAndUninstallsWithoutTrace) {
  fs::create_directories(home_);
  ProcessResult in = Run({src_ + "/scripts/install.sh", prefix_.string(), KIVO_EXE,
                          std::string(KIVO_BINARY_DIR) + "/kivo.desktop"});
  ASSERT_EQ(in.exit_code, 0) << in.out << in.err;

  // The program in a folder of its own, a link on the search path.
  EXPECT_TRUE(fs::is_regular_file(prefix_ / "lib/kivo/Kivo"));
  // The program carries its web view extension: nothing is installed beside it.
  EXPECT_FALSE(fs::exists(prefix_ / "lib/kivo/kivo-web-extensions"));
  EXPECT_EQ(fs::read_symlink(prefix_ / "bin/Kivo"), "../lib/kivo/Kivo");
  EXPECT_TRUE(fs::exists(prefix_ / "bin/Kivo"));
  for (const char* size : {"16x16", "32x32", "48x48", "128x128", "256x256"}) {
    EXPECT_GT(fs::file_size(prefix_ / "share/icons/hicolor" / size / "apps/kivo.png"), 0u) << size;
  }
  EXPECT_TRUE(fs::exists(prefix_ / "share/icons/hicolor/scalable/apps/kivo.svg"));

  // A desktop file the validator accepts, starting the installed link with files.
  const fs::path desktop = prefix_ / "share/applications/kivo.desktop";
  ProcessResult valid = Run({"/usr/bin/desktop-file-validate", desktop.string()});
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
  EXPECT_EQ(valid.out.find("error"), std::string::npos) << valid.out;
  std::ifstream f(desktop);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_NE(text.str().find("\nExec=" + (prefix_ / "bin/Kivo").string() + " %F\n"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("application/pdf;"), std::string::npos) << text.str();

  // The desktop now opens Kivo's types with it.
  for (const char* type : {"application/pdf", "text/markdown", "application/json"}) {
    ProcessResult q = Run({"/usr/bin/xdg-mime", "query", "default", type});
    EXPECT_EQ(q.out, "kivo.desktop\n") << type << q.err;
  }

  ProcessResult out = Run({src_ + "/scripts/uninstall.sh", prefix_.string()});
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_EQ(Tree(prefix_), std::vector<std::string>{});
  EXPECT_EQ(Tree(home_), std::vector<std::string>{});
  ProcessResult q = Run({"/usr/bin/xdg-mime", "query", "default", "application/pdf"});
  EXPECT_EQ(q.out, "");
}

TEST_F(Install, UninstallKeepsTheUsersOwnDefaultsAndFiles) {
  // A default the user chose before stays, and data Kivo wrote stays too.
  fs::create_directories(home_ / ".config");
  fs::create_directories(dir_.path() / "no-system-data/applications");
  {
    std::ofstream d(dir_.path() / "no-system-data/applications/other-viewer.desktop");
    d << "[Desktop Entry]\nType=Application\nName=Other\nExec=sh %f\n"
         "MimeType=application/pdf;\n";
  }
  {
    std::ofstream m(home_ / ".config/mimeapps.list");
    m << "[Default Applications]\napplication/pdf=other-viewer.desktop\n";
  }
  ProcessResult in = Run({src_ + "/scripts/install.sh", prefix_.string(), KIVO_EXE,
                          std::string(KIVO_BINARY_DIR) + "/kivo.desktop"});
  ASSERT_EQ(in.exit_code, 0) << in.out << in.err;
  EXPECT_EQ(Run({"/usr/bin/xdg-mime", "query", "default", "text/markdown"}).out, "kivo.desktop\n");
  { std::ofstream(prefix_ / "lib/kivo/data.db") << "user data"; }

  ProcessResult out = Run({src_ + "/scripts/uninstall.sh", prefix_.string()});
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_EQ(Tree(prefix_), (std::vector<std::string>{"lib", "lib/kivo", "lib/kivo/data.db"}));
  std::ifstream m(home_ / ".config/mimeapps.list");
  std::stringstream text;
  text << m.rdbuf();
  EXPECT_NE(text.str().find("application/pdf=other-viewer.desktop"), std::string::npos);
  EXPECT_EQ(text.str().find("kivo.desktop"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace kivo::testing
