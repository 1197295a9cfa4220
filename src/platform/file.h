// The file-system work the host needs: whole-file reads and atomic
// replacement, open files read piece by piece or written whole, file status,
// folder listings, lock files and the program's own location, behind one
// contract per function so that each platform supplies its own
// implementation (posix/file_posix.cpp here).
//
// Failures are values: every function returns an Error whose code() says what
// kind of failure it was (not found, permission denied, disk full, ...) and
// whose message names the operation, the path and the system's reason.
//
// Threads: every function may be called from any thread. The only state kept
// between calls is the recovery folder (SetRecoveryDir), set once at start-up.
// An object (File, MappedFile, LockFile) may be used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kivo::platform {

// The system's own handle of an open file (a descriptor here; a HANDLE in a
// Windows build), for handing a file to a started program (see
// platform/process.h) or to another part of the program (the shell).
using NativeFile = int;

// The value of a NativeFile that is no file.
inline constexpr NativeFile kNoNativeFile = -1;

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

// Opens the regular file at `path` for reading with ReadFile's checks and
// failures (kIsDirectory for anything but a regular file after following a
// symbolic link, kTooLarge over `max_size` bytes), for a caller that reads
// the bytes elsewhere (another process). On success the value is the
// system's handle of the file at its start, not inherited by started
// programs, owned by the caller; on failure it is kNoNativeFile.
Result<NativeFile> OpenFileToRead(const std::string& path, uint64_t max_size = kNoSizeLimit);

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

// An open file. Closes it when destroyed. Move-only; one thread at a time.
class File {
 public:
  // No file.
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens the existing regular file at `path` for reading, following a
  // symbolic link. Opening never waits (a FIFO does not block it). Fails with
  // ErrorCode::kIsDirectory for anything but a regular file and with the
  // system's reason otherwise ("open <path>: <reason>"). size() is the size
  // the file had when it was opened.
  static Result<File> OpenForRead(const std::string& path);

  // Creates the file at `path`, or empties it when it exists, for writing;
  // a new file gets the permission bits 0666 less the process's umask.
  // Fails with "open <path>: <reason>".
  static Result<File> Create(const std::string& path);

  // Creates the file at `path` for writing only when nothing of that name
  // exists yet (not even a symbolic link, which is not followed), with the
  // permission bits `mode` less the process's umask, so that a file holding a
  // secret is never readable by others, not even for a moment. Fails with
  // "create <path>: <reason>" (the system's "File exists" when the name is
  // taken); the caller removes the file when a later write fails.
  static Result<File> CreateNew(const std::string& path, unsigned mode);

  bool is_open() const { return fd_ >= 0; }
  // The size when opened for reading; 0 for a created file.
  uint64_t size() const { return size_; }

  // Reads up to `length` bytes at `offset` into `buffer` (which the caller
  // owns) and returns how many arrived; 0 at the end of the file. Does not
  // move a position: several reads may be at different offsets.
  Result<size_t> ReadAt(uint64_t offset, char* buffer, size_t length) const;

  // Writes all of `data` at the current position, however many pieces the
  // system takes it in. Fails with "write <path>: <reason>".
  Error WriteAll(std::string_view data);

  // Closes the file now; returns the error close reports (delayed write
  // failures). Closing a closed file succeeds.
  Error Close();

 private:
  File(int fd, std::string path, uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  int fd_ = -1;
  std::string path_;
  uint64_t size_ = 0;
};

// The whole content of a regular file, mapped read-only into memory for the
// life of the object (an empty file maps nothing: data() is nullptr). The
// bytes may change under the mapping when another program rewrites the
// file in place. One thread at a time.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the file at `path`. Fails with "open <path>: <reason>", "stat
  // <path>: <reason>", "read <path>: not a regular file" or "mmap <path>:
  // <reason>". Call once.
  Error Open(const std::string& path);
  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// What StatFile reports about a file (a symbolic link is followed).
struct FileStatus {
  bool regular = false;    // a regular file
  bool directory = false;  // a folder
  bool symlink = false;    // a symbolic link (StatEntry only)
  uint64_t size = 0;       // bytes
  int64_t modified_seconds = 0;      // last change of the content, seconds since 1970 UTC
  int64_t modified_nanoseconds = 0;  // and the nanoseconds within that second
  uint64_t device = 0;     // the file system holding it
  uint64_t inode = 0;      // the file's number on that file system
};

// The status of the file at `path`. Fails with "stat <path>: <reason>"
// (ErrorCode::kNotFound when it does not exist).
Result<FileStatus> StatFile(const std::string& path);

// The status of the folder entry `path` itself: a symbolic link is not
// followed (then `symlink` is true and the rest describes the link).
// Fails as StatFile does.
Result<FileStatus> StatEntry(const std::string& path);

// The names of the entries of the folder `dir`, without "." and "..", in
// the order the system lists them. Fails with "open <dir>: <reason>".
Result<std::vector<std::string>> ListDirectory(const std::string& dir);

// Creates the folder `dir` (its parent must exist) readable only by this
// user. Succeeds when it already exists (whatever its permissions). Fails
// with "mkdir <dir>: <reason>".
Error CreatePrivateDir(const std::string& dir);

// Checks that the folder `dir` is this user's alone and stays so: `dir`
// itself is a folder, not a symbolic link, owned by the user this process
// runs as, that no other user may read, enter or write (permission bits
// 0700 or fewer); and no other user can move it or put another folder in its
// place: every folder above it (symbolic links resolved) belongs to this user
// or to the system's administrator, and no other user may write into it
// unless only an entry's owner may move that entry there (a sticky folder
// such as /tmp). Success means files created in `dir` afterwards by this
// user can be changed only by this user (or the administrator). Fails with
// ErrorCode::kNotFound when `dir` does not exist, with
// ErrorCode::kPermissionDenied naming the folder and what is wrong with it
// ("<folder>: owned by another user", "<folder>: others may write into it",
// "<dir>: a symbolic link", ...), and with the system's reason when a folder
// cannot be examined. Reads only.
Error CheckPrivateDir(const std::string& dir);

// Removes the file `path` (not a folder). Fails with "unlink <path>:
// <reason>", ErrorCode::kNotFound when there is none.
Error RemoveFile(const std::string& path);

// Lets everyone read and run the file `path` and its owner write it
// (permission bits 0755). Fails with "chmod <path>: <reason>".
Error MakeExecutable(const std::string& path);

// An advisory whole-file lock between processes, held through an open lock
// file. The system releases it when the last handle of it closes, so a
// killed process never leaves it taken. Destroying the object releases it
// (unless a started program shares it, see handle()). One thread at a time.
class LockFile {
 public:
  // Opens (creating with permission bits 0644 when missing) the lock file
  // at `path`, without taking the lock. Fails with "open <path>: <reason>".
  static Result<std::unique_ptr<LockFile>> Open(const std::string& path);

  // Takes over a lock that a parent process handed to this one (see
  // StartProgram in platform/process.h): the handle number is the text of
  // the environment variable `variable`, which is removed from the
  // environment. Returns nullptr when the variable is missing or malformed,
  // when that handle is not an open handle of the file at `path`, or when
  // it does not hold the lock. Call from the main thread before other
  // threads start (it changes the environment).
  static std::unique_ptr<LockFile> AdoptInherited(const char* variable, const std::string& path);

  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Takes the lock when no other open lock file holds it, without waiting.
  // True: held now (also when this object held it already); false: another
  // holds it; an error ("lock <path>: <reason>") when the system refuses.
  Result<bool> TryLock();

  // The handle that holds the lock (not inherited by started programs
  // unless handed over explicitly), for StartProgram.
  NativeFile handle() const { return fd_; }

 private:
  LockFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// For tests only: when set, ReplaceFile calls `hook` with the name of each
// point it passes during an in-place write ("in-place-copied",
// "in-place-partial", "in-place-written"), so that a test can end the process
// there. Set it before the saving threads start; nullptr removes it.
void SetWritePointHookForTesting(void (*hook)(const char* point));

}  // namespace kivo::platform
