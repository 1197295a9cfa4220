// A fresh directory under the system's temporary folder, removed with all its
// contents when the object is destroyed.
#pragma once

#include <filesystem>
#include <string>

namespace kivo::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as text.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path` (creating or truncating it). Aborts the test on failure.
void WriteFile(const std::string& path, const std::string& bytes);
// The whole content of `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace kivo::testing
