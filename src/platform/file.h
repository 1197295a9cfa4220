// Whole-file access and the program's own location: the file-system work the
// host needs, behind one contract per function so that each platform supplies
// its own implementation (posix/file_posix.cpp here).
//
// Failures are values: every function returns an Error whose code() says what
// kind of failure it was (not found, permission denied, disk full, ...) and
// whose message names the operation, the path and the system's reason.
//
// Threads: every function may be called from any thread. The only state kept
// between calls is the recovery folder (SetRecoveryDir), set once at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kivo::platform {

// No limit on the size ReadFile accepts.
inline constexpr uint64_t kNoSizeLimit = UINT64_MAX;

// Reads the whole regular file at `path` into `*data` (cleared first). Reads
// at most the size the file had when it was opened, so a file that grows
// while it is read (a log, a link to a device) cannot make the read go on.
// Fails with ErrorCode::kIsDirectory for anything but a regular file (a
// folder, a device, a pipe; a symbolic link is followed first), and with
// ErrorCode::kTooLarge, before reading anything, when the file is larger than
// `max_size` bytes. On failure `*data` holds whatever was read before the
// failure (nothing for the checks above).
Error ReadFile(const std::string& path, std::string* data, uint64_t max_size = kNoSizeLimit);

// How ReplaceFile creates a file that does not exist yet.
struct ReplaceOptions {
  // Permission bits of a new file, before the process's umask is applied.
  unsigned new_file_mode = 0644;
};

// Replaces the whole content of the file at `path` with `content`, or creates
// the file. Never leaves a half-written file behind, whatever the failure
// (a full disk, the process killed):
//
//  - Normally the new content goes to a temporary file beside the target,
//    named ".<start of the name>.kivo-XXXXXX" (at most 255 bytes, so names up
//    to the system's limit save), which gets the target's permission bits,
//    owner (where the process may set it) and extended attributes, is flushed
//    to disk and renamed over the target. Temporary files of this pattern that
//    are ours, idle and older than a minute (left by a killed process) are
//    removed from the folder first.
//  - When the folder does not let us create the temporary file, when the
//    target has more than one hard link, or when its extended attributes
//    cannot be carried to a new file, the file is written in place instead,
//    safely: the space for the new content is reserved first, and a copy of
//    the old content is kept in the recovery folder (SetRecoveryDir) until the
//    new content is on disk, so that RecoverInterruptedWrites can put the old
//    content back after a crash. Without a recovery folder, or when the space
//    or the copy cannot be had, the save is refused and the file left as it
//    was.
//
// A symbolic link is followed and its target replaced (a link whose target is
// missing fails with ErrorCode::kNotFound, naming the target). No folder is
// created. Fails with ErrorCode::kIsDirectory when the target exists and is
// not a regular file, and with ErrorCode::kPermissionDenied when it is
// read-only (no write permission bit, or none for this process), even where
// the process could replace it. On any failure the old file is as it was.
Error ReplaceFile(const std::string& path, std::string_view content,
                  const ReplaceOptions& options = {});

// Appends `content` to the end of the file at `path`, creating the file with
// permission bits `new_file_mode` (less the umask) when it does not exist, and
// returns once the bytes (and, for a new file, its name in the folder) are on
// disk. Writers that append to the same file one after another see their
// records in that order. A crash during the call may leave any prefix of
// `content` at the end of the file, so readers must be able to tell a
// cut-off last record (e.g. one record per line, each a complete JSON value).
// Fails with ErrorCode::kIsDirectory when `path` is not a regular file; on a
// failure part of `content` may have been appended.
Error AppendToFile(const std::string& path, std::string_view content,
                   unsigned new_file_mode = 0600);

// Sets the folder (created with mode 0700 when missing) where ReplaceFile
// keeps the old content of a file it writes in place. Call once at start-up,
// before other threads save files; an empty folder switches in-place writes
// off (they are refused).
void SetRecoveryDir(std::string dir);

// One in-place write found unfinished by RecoverInterruptedWrites.
struct RecoveredWrite {
  std::string path;       // the file that was being written
  bool restored = false;  // true: its old content is back; false: see error
  Error error;            // why it could not be restored (the copy is then kept)
};

// Looks in the recovery folder for in-place writes that did not complete
// (the process died during the write) and puts each file's old content back;
// writes that did complete only leave their copy, which is removed. Returns
// one entry per unfinished write; an entry whose file could not be restored
// keeps its copy, so a later call tries again. Call at start-up, after
// SetRecoveryDir, before files are saved.
std::vector<RecoveredWrite> RecoverInterruptedWrites();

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

// For tests only: when set, ReplaceFile calls `hook` with the name of each
// point it passes during an in-place write ("in-place-copied",
// "in-place-partial", "in-place-written"), so that a test can end the process
// there. Set it before the saving threads start; nullptr removes it.
void SetWritePointHookForTesting(void (*hook)(const char* point));

}  // namespace kivo::platform
