// The self-update. At every start a background check asks the update server
// for its manifest; when that is signed with the release key and names a
// version newer than kAppVersion, the check downloads the release archive
// (bounded by the size the manifest gives), checks its SHA-256 against the
// manifest, unpacks it into AppDir as "new-Kivo", checks that this program
// answers "--version" with the announced version, and keeps it ready. The
// window is never closed for it: the ready program is installed when this
// process quits (after the window has closed), by starting "new-Kivo
// upgrade" (see main/do_arg.h), which puts itself in place of "Kivo".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "ostrel/base/http.h"
#include "platform/process.h"

namespace kivo::core {

// Names of the program's files in AppDir and on the update server.
inline constexpr const char* kProgramName = "Kivo" KIVO_PLATFORM_PROGRAM_SUFFIX;
inline constexpr const char* kNewProgramName = "new-Kivo" KIVO_PLATFORM_PROGRAM_SUFFIX;
inline constexpr const char* kUnpackPrefix = "new-";
inline constexpr const char* kArchiveName = "Kivo.zip";
inline constexpr const char* kManifestUrlPath = "/Kivo/Kivo.json";
inline constexpr const char* kArchiveUrlPath = "/Kivo/Kivo.zip";
inline constexpr const char* kManifestSignatureUrlPath = "/Kivo/Kivo.json.sig";
// Where the hand-over writes and checks its copy before renaming it to
// kProgramName.
inline constexpr const char* kProgramCopyName = "Kivo.next";

// UpdateHost: the update server, "https://host[:port]" (recommended) or
// "http://host[:port]", or a bare "host[:port]", which means plain HTTP (for
// local servers). The environment variable KIVO_UPDATE_HOST when it is set,
// otherwise the compiled-in default (the CMake cache variable of the same
// name, a loopback address unless the build chose another).
std::string UpdateHost();

// The URL that the server paths are appended to: `host` without a trailing
// slash when it starts with "https://" or "http://" (any case), otherwise
// "http://" followed by `host`.
std::string UpdateBaseUrl(std::string_view host);

// A dotted version text as its numbers: "0.0.3" gives {0, 0, 3}. Fails for
// anything else (empty, a non-digit, an empty or over-long component).
Result<std::vector<uint64_t>> ParseVersion(std::string_view text);

// Compares two parsed versions number by number, a missing number counting
// as 0 ("1.2" equals "1.2.0"): negative when a < b, 0 when equal, positive
// when a > b.
int CompareVersions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

// The bounds of one update check. Nothing the server sends is held, written
// or waited for beyond them.
struct UpdateLimits {
  // The manifest and its signature.
  ostrel::base::HttpLimits manifest{.connect_timeout = std::chrono::seconds(15),
                                    .total_timeout = std::chrono::seconds(30),
                                    .low_speed_bytes = 1,
                                    .low_speed_time = std::chrono::seconds(20),
                                    .max_body_bytes = 16 * 1024,
                                    .max_json_depth = 8};
  // The archive; its body is further bounded by the size the signed
  // manifest gives.
  ostrel::base::HttpLimits archive{.connect_timeout = std::chrono::seconds(15),
                                   .total_timeout = std::chrono::minutes(30),
                                   .low_speed_bytes = 1024,
                                   .low_speed_time = std::chrono::seconds(60),
                                   .max_body_bytes = 256ull << 20,
                                   .max_json_depth = 0};
  // All files of the archive together, unpacked.
  uint64_t max_unpacked_bytes = 512ull << 20;
  // How long the unpacked program may take to answer "--version".
  std::chrono::milliseconds version_timeout{std::chrono::seconds(10)};
};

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

// The update check, start to end, with the bounds `limits`. No result: every
// outcome is a log line, and nothing it meets stops or ends the program.
// Takes the update lock first and ends at once when another process holds
// it; removes the leftovers of earlier, interrupted updates; reads AppDir,
// kAppVersion, UpdateHost and the public key; writes only "Kivo.zip" and the
// unpacked "new-*" files in AppDir. When a newer release is ready as
// "new-Kivo" it keeps holding the lock for InstallStagedUpdate. Any thread;
// one check per process.
void upgrade(const UpdateLimits& limits = {});

// Registers `hook` to be called, on the check's thread, once a check has
// made a release ready, with its version (e.g. to offer a restart). Call
// before CheckUpgrade; the hook may block.
void OnUpdateReady(std::function<void(const std::string& version)> hook);

// The version a finished check has made ready to install, or "" when none.
// Any thread.
std::string StagedVersion();

// Installs the release a check made ready: checks that "new-Kivo" is still
// the file the check verified (size and SHA-256) and starts it with the
// argument "upgrade", handing it the update lock. Call when this process is
// about to end (after the window has closed) and end the process right after
// a success, since the started program replaces "Kivo". Returns success only
// when the program started; an error when nothing is ready (ErrorCode
// kNotFound), the file changed, or the start failed (logged as
// "启动新进程失败: <error>\n"); the installed program is then left as it
// was. Does not wait for a check still at work (nothing is ready then). Any
// thread.
Error InstallStagedUpdate();

class UpdateLock;

// Starts the program at `path` with the arguments `args` (argv[0] is `path`),
// inheriting this process's environment and standard streams, with default
// signal handling. When `lock` is not nullptr, the program gets its handle
// (the held update lock, which the caller keeps owning) and learns its number
// through kUpdateLockFdVariable; otherwise that variable is not passed on.
// Does not wait for it. Returns the error when the program cannot be started
// (missing, not executable, not a program). Any thread.
kivo::Error StartProgram(const std::string& path, const std::vector<std::string>& args,
                         const UpdateLock* lock = nullptr);

// Runs `path --version` and returns what it wrote to its standard output,
// without the final line feed and without the logger's lines ("<time> [...")
// that its libraries may write while it loads. Fails when it cannot be started, does not end
// with status 0 within `timeout` (it is then killed), or writes more than
// 256 bytes. Any thread.
Result<std::string> ProgramVersion(const std::string& path, std::chrono::milliseconds timeout);

// Removes what interrupted updates leave in AppDir: the archive, the
// unpacked "new-Kivo", the hand-over's copy and the temporary files of a
// replace of "Kivo". Call only while holding the update lock. Logs each
// removal at Info level.
void RemoveUpdateLeftovers();

}  // namespace kivo::core
