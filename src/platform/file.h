// Whole-file access and the program's own location: the file-system work the
// host needs, behind one contract per function so that each platform supplies
// its own implementation (posix/file_posix.cpp here).
//
// Failures are values: every function returns an Error whose code() says what
// kind of failure it was (not found, permission denied, disk full, ...) and
// whose message names the operation, the path and the system's reason.
//
// Threads: every function may be called from any thread; none keeps state
// between calls.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kivo::platform {

// Reads the whole file at `path` into `*data` (cleared first). On success
// returns no error. On failure returns the error and leaves in `*data`
// whatever was read before the failure.
Error ReadFile(const std::string& path, std::string* data);

// How ReplaceFile creates a file that does not exist yet.
struct ReplaceOptions {
  // Permission bits of a new file, before the process's umask is applied.
  unsigned new_file_mode = 0644;
};

// Replaces the whole content of the file at `path` with `content`, or creates
// the file. The new content is written to a temporary file beside the target,
// flushed to disk and renamed over it, so that a crash or a failed write never
// leaves a half-written file: on failure the old file is as it was and the
// temporary file is removed. An existing file keeps its permission bits (and
// its owner where the process may set it); a symbolic link is followed and its
// target replaced; no folder is created. An existing target that is not a
// regular file fails with ErrorCode::kIsDirectory.
Error ReplaceFile(const std::string& path, std::string_view content,
                  const ReplaceOptions& options = {});

// The full path of the running program's file, whatever name it was started
// by. Fails only when the system cannot tell.
Result<std::string> ProgramPath();

// Reads the running program's own executable file into `*data`: the bytes
// this process was started from, even when the file has since been renamed
// or replaced. Same contract as ReadFile.
Error ReadProgramFile(std::string* data);

// An Error of the kind that matches the system error number `err`, with the
// text "<operation> <path>: <system reason>".
Error SystemError(int err, std::string_view operation, std::string_view path);

}  // namespace kivo::platform
