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

// The file the running program was started from, as a full path without
// symbolic links (platform::ProgramPath), whatever name it was started by:
// a bare name found on PATH, a relative path or a link. Falls back to
// `argv0` only when the system cannot tell.
std::string ProgramFile(std::string_view argv0);

// Sets AppDir from `program_path` (the result of ProgramFile) and points the
// storage library at AppDir/data.db with the "sqlite" driver. Call once,
// first thing in main, before any other thread starts.
void InitProcess(std::string_view program_path);

// The per-user folder for the program's own data ($XDG_DATA_HOME/kivo, or
// ~/.local/share/kivo): the web view's storage and the copies kept during
// in-place saves (its "recovery" folder).
std::string UserDataDir();

// The directory of the running executable (see AppDirFrom). "." before
// InitProcess.
const std::string& AppDir();

// AppDir, one path separator, then `name`.
std::string AppPath(std::string_view name);

}  // namespace kivo::core
