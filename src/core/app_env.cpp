/*
 * Keeps the program's directory in one function-local string that InitProcess fills and AppDir and
 * AppPath read; the database location is derived from it too.
 */
#include "core/app_env.h"

#include <cstdlib>

#include "ostrel/settings.h"
#include "platform/file.h"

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
  // A program directly under the root, "/kivo", gives an empty string, which AppPath still turns
  // into "/data.db".
  return std::string(program_path.substr(0, pos));
}

std::string ProgramFile(std::string_view argv0) {
  Result<std::string> real = platform::ProgramPath();
  return real.ok() ? real.value : std::string(argv0);
}

std::string UserDataDir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data) return std::string(data) + "/kivo";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share/kivo";
}

void InitProcess(std::string_view program_path) {
  MutableAppDir() = AppDirFrom(program_path);
  ostrel::DbDriver = "sqlite";
  // AppPath reads the directory assigned above; in the other order this would yield "./data.db".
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
