// Process-wide values of the host: AppDir, AppVersion and the paths inside
// AppDir. Set once by InitProcess at the top of main, read-only afterwards.
#pragma once

#include <string>
#include <string_view>

namespace kivo::core {

// The version text of this program, shown in the Help menu and compared with
// the update manifest.
inline constexpr const char* kAppVersion = KIVO_APP_VERSION;

// The single-instance lock's id.
inline constexpr const char* kUniqueId = "e3984e08-28dc-4e3d-b70a-45e961589cdc";

// The platform's path separator ('/' here, '\\' on Windows).
inline constexpr char kPathSeparator = '/';

// The directory part of a program path: everything before its last path
// separator, or "." when it holds none.
std::string AppDirFrom(std::string_view program_path);

// Sets AppDir from the program path (argv[0]) and points the storage
// library at AppDir/data.db with the "sqlite" driver. Call once, first thing
// in main, before any other thread starts.
void InitProcess(std::string_view program_path);

// The directory of the running executable (see AppDirFrom). "." before
// InitProcess.
const std::string& AppDir();

// AppDir, one path separator, then `name`.
std::string AppPath(std::string_view name);

}  // namespace kivo::core
