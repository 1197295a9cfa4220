// The page compiled in as array initialisers (the form for compilers without
// the assembler's .incbin), built here from a small fixture folder: every
// file comes back byte for byte under its path, and nothing else does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "main/web_assets.h"

namespace kivo::webassets {
namespace {

std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(EmbedArrayTest, EveryFileComesBackWhole) {
  const std::filesystem::path dist = KIVO_EMBED_FIXTURE_DIR;
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + entry.path().lexically_relative(dist).generic_string();
    SCOPED_TRACE(key);
    const std::optional<std::string_view> found = Find(key);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(std::string(*found), FileBytes(entry.path()));
    // The byte after the content is the 0 each embedded file ends with.
    EXPECT_EQ(found->data()[found->size()], '\0');
  }
  // all-bytes.bin, empty.txt, the file with a space and Chinese in its name,
  // index.html.
  EXPECT_EQ(files, 4u);
  EXPECT_EQ(Count(), files);
}

TEST(EmbedArrayTest, LookupsOfOtherPathsFindNothing) {
  const char* const kMissing[] = {
      "",                 // empty
      "index.html",       // without the leading slash
      "/INDEX.HTML",      // another case
      "/assets",          // a folder
      "/assets/",         // a folder with its slash
      "/index.html/",     // a file with a slash after it
      "/zzz",             // after the last entry
      "/",                // before the first entry
  };
  for (const char* path : kMissing) {
    EXPECT_FALSE(Find(path).has_value()) << path;
  }
}

TEST(EmbedArrayTest, BinaryBytesKeepTheirValues) {
  const std::optional<std::string_view> bin = Find("/assets/all-bytes.bin");
  ASSERT_TRUE(bin.has_value());
  ASSERT_EQ(bin->size(), 256u * 3 + 2);
  for (size_t i = 0; i < 256 * 3; ++i) {
    ASSERT_EQ(static_cast<unsigned char>((*bin)[i]), i % 256) << "byte " << i;
  }
  EXPECT_EQ(static_cast<unsigned char>((*bin)[768]), 0x00);
  EXPECT_EQ(static_cast<unsigned char>((*bin)[769]), 0xff);
  const std::optional<std::string_view> empty = Find("/assets/empty.txt");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kivo::webassets
