#include "core/app_env.h"

#include "ostrel/settings.h"

namespace kivo::core {
namespace {
std::string& MutableAppDir() {
  static std::string dir = ".";
  return dir;
}
}  // namespace

std::string AppDirFrom(std::string_view program_path) {
  auto pos = program_path.rfind(kPathSeparator);
  if (pos == std::string_view::npos) return ".";
  return std::string(program_path.substr(0, pos));
}

void InitProcess(std::string_view program_path) {
  MutableAppDir() = AppDirFrom(program_path);
  ostrel::DbDriver = "sqlite";
  ostrel::DbDsn = AppPath("data.db");
}

const std::string& AppDir() { return MutableAppDir(); }

std::string AppPath(std::string_view name) {
  std::string p = AppDir();
  p.push_back(kPathSeparator);
  p.append(name);
  return p;
}

}  // namespace kivo::core
