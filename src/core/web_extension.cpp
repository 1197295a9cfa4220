#include "core/web_extension.h"

#include <cstdlib>

#include "ostrel/base/signature.h"
#include "platform/file.h"

namespace kivo::core {
namespace {

// The module's content hash in the folder's name: 128 bits tell versions
// apart; the whole hash checks the file.
constexpr size_t kNameHashDigits = 32;

// Creates `dir` (mode 0700) unless it exists.
Error EnsureDir(const std::string& dir) {
  if (Result<platform::FileStatus> st = platform::StatFile(dir); !st.error) {
    return st.value.directory ? Error() : Error(ErrorCode::kIsDirectory, dir + ": not a folder");
  }
  return platform::CreatePrivateDir(dir);
}

// True when `path` is a file (not a link to one) holding bytes whose
// SHA-256 is `sha256_hex`.
bool Holds(const std::string& path, const std::string& sha256_hex) {
  Result<platform::FileStatus> entry = platform::StatEntry(path);
  if (entry.error || !entry.value.regular) return false;
  std::string data;
  return !platform::ReadFile(path, &data) && ostrel::base::Sha256Hex(data) == sha256_hex;
}

Result<std::string> PlaceIn(const std::string& root, std::string_view bytes,
                            const std::string& file_name, const std::string& sha256_hex) {
  const std::string base = root + "/kivo";
  const std::string dir = base + "/web-extension-" + sha256_hex.substr(0, kNameHashDigits);
  for (const std::string& d : {root, base, dir}) {
    if (Error e = EnsureDir(d)) return {std::string(), e};
  }
  if (Error e = platform::CheckPrivateDir(dir)) return {std::string(), e};
  const std::string file = dir + "/" + file_name;
  if (Holds(file, sha256_hex)) return {dir, Error()};
  // Other bytes (a write cut short, a damaged copy), a link or a read-only
  // file: removed first, since ReplaceFile writes through a link and keeps a
  // read-only file as it is.
  if (Error e = platform::RemoveFile(file); e && e.code() != ErrorCode::kNotFound) {
    return {std::string(), e};
  }
  platform::ReplaceOptions options;
  options.new_file_mode = 0600;
  if (Error e = platform::ReplaceFile(file, bytes, options)) return {std::string(), e};
  if (!Holds(file, sha256_hex)) {
    return {std::string(), Error(file + ": the written file does not hold the extension's bytes")};
  }
  return {dir, Error()};
}

}  // namespace

std::vector<std::string> WebExtensionRoots() {
  std::vector<std::string> roots;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    roots.emplace_back(runtime);
  }
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') {
    roots.emplace_back(cache);
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    roots.push_back(std::string(home) + "/.cache");
  }
  return roots;
}

Result<std::string> PlaceWebExtension(std::string_view bytes, const std::string& file_name,
                                      const std::vector<std::string>& roots) {
  const std::string sha256_hex = ostrel::base::Sha256Hex(bytes);
  std::string reasons;
  for (const std::string& root : roots) {
    Result<std::string> placed = PlaceIn(root, bytes, file_name, sha256_hex);
    if (!placed.error) return placed;
    reasons += (reasons.empty() ? "" : "; ") + placed.error.message();
  }
  if (roots.empty()) reasons = "no per-user runtime or cache folder is known";
  return {std::string(), Error(ErrorCode::kPermissionDenied,
                               "no private folder for the web view's extension: " + reasons)};
}

}  // namespace kivo::core
