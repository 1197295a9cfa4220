// The self-update: at every start the program asks the update server for its
// current version and, when that differs from kAppVersion, downloads the
// release archive, checks its Ed25519 signature, unpacks it into AppDir as
// "new-Kivo" and starts that with the argument "upgrade" (see main/do_arg.h),
// then ends itself.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace kivo::core {

// Names of the program's files in AppDir and on the update server.
#ifdef _WIN32
inline constexpr const char* kProgramName = "Kivo.exe";
inline constexpr const char* kNewProgramName = "new-Kivo.exe";
#else
inline constexpr const char* kProgramName = "Kivo";
inline constexpr const char* kNewProgramName = "new-Kivo";
#endif
inline constexpr const char* kUnpackPrefix = "new-";
inline constexpr const char* kArchiveName = "Kivo.zip";
inline constexpr const char* kManifestUrlPath = "/Kivo/Kivo.json";
inline constexpr const char* kArchiveUrlPath = "/Kivo/Kivo.zip";
inline constexpr const char* kSignatureUrlPath = "/Kivo/Kivo.zip.sig";

// UpdateHost: host[:port] of the update server. The environment variable
// KIVO_UPDATE_HOST when it is set, otherwise the compiled-in default (the
// CMake cache variable of the same name, a loopback address unless the build
// chose another).
std::string UpdateHost();

// The Ed25519 public key (64 hex digits) that release archives must be signed
// with. The environment variable KIVO_UPDATE_PUBLIC_KEY when it is set (an
// empty value then switches updates off), otherwise the compiled-in default
// (CMake cache variable KIVO_UPDATE_PUBLIC_KEY, empty by default). Without a
// valid key no update is ever installed.
std::string UpdatePublicKey();

// Starts the work of `upgrade` on a new background thread and returns at
// once; UpdateHost and the public key are read on the calling thread first.
// Call once from the start-up sequence, after InitProcess, before other
// threads may change the environment.
void CheckUpgrade();

// The update check, start to end. No result: every outcome is a log line,
// and nothing it meets stops the program, except its successful end: once
// "new-Kivo upgrade" has started, the whole process ends with status 0 from
// the calling thread (after the logger has been flushed). Reads AppDir,
// kAppVersion, UpdateHost and the public key; writes only "Kivo.zip" and the
// unpacked "new-*" files in AppDir. Returns normally in every other case,
// leaving the installed program untouched.
void upgrade();

// Starts the program at `path` with the arguments `args` (argv[0] is `path`),
// inheriting this process's environment and standard streams, with default
// signal handling. Does not wait for it. Returns the error when the program
// cannot be started (missing, not executable, not a program). Any thread.
kivo::Error StartProgram(const std::string& path, const std::vector<std::string>& args);

}  // namespace kivo::core
