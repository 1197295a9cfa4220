#include "core/journal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/file.h"

namespace kivo::core {
namespace {

constexpr const char* kSuffix = ".journal";

// FNV-1a, 64 bits: a stable name for a path across runs and builds.
std::string HashName(const std::string& path) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Creates `dir` and its missing parents, the last one private to the user.
Error MakeDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  return platform::CreatePrivateDir(dir);
}

}  // namespace

std::string DefaultJournalDir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (data && *data) {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.local/share";
  }
  return base + "/kivo/journal";
}

std::string Journal::EntryFile(const std::string& path) const {
  return dir_ + "/" + HashName(path) + kSuffix;
}

Error Journal::Write(const std::string& path, const std::string& text) const {
  if (Error err = MakeDir(dir_)) return err;
  nlohmann::json entry = {{"path", path}, {"text", text}};
  std::string bytes = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  platform::ReplaceOptions options;
  options.new_file_mode = 0600;
  return platform::ReplaceFile(EntryFile(path), bytes, options);
}

Error Journal::Remove(const std::string& path) const {
  const std::string file = EntryFile(path);
  Error err = platform::RemoveFile(file);
  if (err.code() == ErrorCode::kNotFound) return Error();  // nothing to remove
  return err;
}

nlohmann::json Journal::Entries() const {
  nlohmann::json out = nlohmann::json::array();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) return out;
  for (const auto& item : it) {
    const std::string name = item.path().filename().string();
    if (!name.ends_with(kSuffix)) continue;  // e.g. a temporary file of a write
    std::string bytes;
    if (platform::ReadFile(item.path().string(), &bytes)) continue;
    nlohmann::json entry = nlohmann::json::parse(bytes, nullptr, false);
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() ||
        !entry.contains("text") || !entry["text"].is_string()) {
      continue;
    }
    out.push_back({{"path", entry["path"]}, {"text", entry["text"]}});
  }
  return out;
}

}  // namespace kivo::core
