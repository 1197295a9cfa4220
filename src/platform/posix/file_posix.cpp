/*
 * Reads, writes, maps, lists and locks files through POSIX and Linux calls, and reports failures
 * as Error values built from errno. A save goes through ReplaceFile: it writes a locked temporary
 * file beside the target, syncs it and renames it over the target. Where a new file cannot stand
 * in for the old one, WriteInPlace overwrites it, after storing the old content and a JSON record
 * in the recovery folder. RecoverInterruptedWrites later reads those records and finishes or
 * undoes what a crash left. SetRecoveryDir must therefore name that folder before an in-place save
 * or a recovery can work. The remaining classes each own one descriptor or mapping and release it
 * when destroyed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <nlohmann/json.hpp>

#include "platform/file.h"

namespace kivo::platform {
namespace {

// The process's umask, read once while the process is still single-threaded.
const mode_t kUmask = [] {
  // umask(2) can only be read by setting it, so it is 0 for a moment and then put back.
  // ReplaceFile needs the value because mkostemp creates files with mode 0600 whatever the umask,
  // so the mask has to be applied by hand in its fchmod.
  mode_t m = umask(0);
  umask(m);
  return m;
}();

// The longest file name the supported file systems take (NAME_MAX).
constexpr size_t kNameMax = 255;
// How much of the target's name a temporary file's name repeats.
constexpr size_t kTempNamePrefixMax = 64;
// The marker in a temporary file's name, followed by mkstemp's six characters.
constexpr std::string_view kTempMarker = ".kivo-";
// A temporary file this much older than now, not locked by its writer, is stale.
constexpr time_t kStaleAfterSeconds = 60;
// In-place writes go out in pieces of this size.
constexpr size_t kInPlaceChunk = 1 << 20;

// Guards the string in RecoveryDirStorage. Users hold it just long enough to copy or set the
// string, so a long write does not block SetRecoveryDir and keeps the folder it started with.
std::mutex recovery_mu;
// A function-local static is built on first use, so a call made during another file's static
// initialization still finds a constructed string. Hold recovery_mu while using the reference.
std::string& RecoveryDirStorage() {
  static std::string dir;
  return dir;
}

// Null unless SetWritePointHookForTesting sets it. It is read without a lock, so set it while no
// other thread is saving.
void (*write_point_hook)(const char*) = nullptr;

// Marks a named stage of an in-place write, where the hook can observe or stop the process with
// the files in exactly that state.
void WritePoint(const char* point) {
  if (write_point_hook) write_point_hook(point);
}

// Groups errno values by what a caller can do about them. A path through a non-folder (ENOTDIR) or
// a refused or endless symbolic link (ELOOP) counts as not found; codes not listed become kIo.
ErrorCode CodeOf(int err) {
  switch (err) {
    case ENOENT: case ENOTDIR: case ELOOP: return ErrorCode::kNotFound;
    case EACCES: case EPERM: case EROFS: case ETXTBSY: return ErrorCode::kPermissionDenied;
    case ENOSPC: case EDQUOT: case EFBIG: return ErrorCode::kNoSpace;
    case EISDIR: return ErrorCode::kIsDirectory;
    case EINVAL: return ErrorCode::kInvalidArgument;
    case ENAMETOOLONG: return ErrorCode::kNameTooLong;
    default: return ErrorCode::kIo;
  }
}

// Closes a descriptor when the scope ends.
class Fd {
 public:
  // A negative number is accepted and means nothing to close, so the result of open can be wrapped
  // first and tested afterwards.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives the descriptor up to the caller.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; the error of close(2), which reports delayed write failures.
  int Close() {
    // The number is forgotten even when close fails: Linux has released it by then, and a second
    // close from the destructor could hit a descriptor another thread has just opened.
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Repeats after short writes until all the bytes are out. A write that returns 0 is turned into
// EIO, since looping on it might never end. Content written before a failure stays in the file.
Error WriteAll(int fd, std::string_view content, const std::string& path) {
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError(errno, "write", path);
    if (n == 0) return SystemError(EIO, "write", path);
    off += static_cast<size_t>(n);
  }
  return Error();
}

// Writes `content` at offset `at` of `fd`, in pieces; `after_first` runs once
// the first piece is written.
Error PWriteAll(int fd, std::string_view content, off_t at, const std::string& path,
                const char* after_first = nullptr) {
  size_t off = 0;
  bool first = true;
  while (off < content.size()) {
    // With 2.5 MiB of content and no short writes the pieces are 1 MiB, 1 MiB and 0.5 MiB. A short
    // write just makes the next piece start earlier, because `off` advances by what was really
    // written.
    size_t len = std::min(kInPlaceChunk, content.size() - off);
    ssize_t n = ::pwrite(fd, content.data() + off, len, at + static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError(errno, "write", path);
    if (n == 0) return SystemError(EIO, "write", path);
    off += static_cast<size_t>(n);
    if (first && after_first) WritePoint(after_first);
    first = false;
  }
  return Error();
}

// Copies `size` bytes from the start of `in` to the start of `out`.
Error CopyBytes(int in, int out, uint64_t size, const std::string& in_path,
                const std::string& out_path) {
  // sendfile writes at the current offset of `out`, so it is rewound first; reading goes through
  // `at` and leaves the offset of `in` alone. That lets WriteInPlace fill the recovery copy and
  // later read it back through the same descriptor.
  if (::lseek(out, 0, SEEK_SET) < 0) return SystemError(errno, "seek", out_path);
  off_t at = 0;
  uint64_t left = size;
  while (left > 0) {
    ssize_t n = ::sendfile(out, in, &at, std::min<uint64_t>(left, 1u << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError(errno, "copy " + in_path + " to", out_path);
    // The source has fewer bytes than promised. This is an error because a short copy must not
    // pass for the complete old content.
    if (n == 0) return Error(ErrorCode::kIo, "copy " + in_path + ": the file ended early");
    left -= static_cast<uint64_t>(n);
  }
  return Error();
}

// Works on the text alone: "notes.txt" gives ".", "/notes.txt" gives "/", and "/a/notes.txt" gives
// "/a".
std::string DirName(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string BaseName(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// A new or renamed entry is durable only once its folder is synced. Failures are ignored because
// the file itself is already in place and synced by then.
void SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// The start of `name`, at most `max` bytes, cut before a UTF-8 continuation
// byte so that the temporary name does not end in half a character.
std::string NamePrefix(const std::string& name, size_t max) {
  if (name.size() <= max) return name;
  // name[n] is the first byte dropped. With 63 ASCII bytes followed by a two-byte character and a
  // limit of 64, name[64] is a continuation byte, so n steps back to 63 and the whole character is
  // left out.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

// True for names ReplaceFile gives its temporary files.
bool IsTempName(std::string_view name) {
  // The marker's 6 bytes plus mkstemp's 6 make a tail of 12. In ".notes.txt.kivo-a1B2c3" (22
  // bytes) the marker is looked for at byte 10 and the last six characters must be letters or
  // digits.
  const size_t tail = kTempMarker.size() + 6;
  if (name.size() < 1 + tail || name[0] != '.') return false;
  if (name.substr(name.size() - tail, kTempMarker.size()) != kTempMarker) return false;
  for (char c : name.substr(name.size() - 6)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Removes temporary files of ours that nobody writes any more from `dir`:
// the name pattern, a regular file owned by this user, unchanged for a minute
// and not locked by a writer (each writer holds a lock on its temporary file
// until it is renamed). Best effort; failures are ignored.
void RemoveStaleTemporaries(const std::string& dir) {
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return;
  // closedir also closes the descriptor given to fdopendir, so it gets a duplicate and `dfd` stays
  // usable for the calls relative to the folder. Those keep working on the same folder even if its
  // path is renamed meanwhile.
  DIR* d = ::fdopendir(::dup(dfd.get()));
  if (!d) return;
  const time_t now = ::time(nullptr);
  while (dirent* e = ::readdir(d)) {
    if (!IsTempName(e->d_name)) continue;
    struct stat st;
    if (::fstatat(dfd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // The age limit also covers the short time between a writer creating its file and locking it.
    // A modification time in the future gives a negative age, so such a file is kept.
    if (now - st.st_mtime < kStaleAfterSeconds) continue;
    Fd f(::openat(dfd.get(), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Getting the lock shows that no writer holds the file. It is kept through the unlink and
    // released when `f` closes at the end of this pass.
    if (f.get() < 0 || ::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
    ::unlinkat(dfd.get(), e->d_name, 0);
  }
  ::closedir(d);
}

// Copies every extended attribute of `from` to `to`. Fails when one cannot
// be read or set (e.g. a security attribute without the privilege).
Error CopyXattrs(int from, int to, const std::string& from_path) {
  // Asked with no buffer, the call returns the size of the name list; the second call fills it. If
  // the list grows in between, the second call fails and so does the copy.
  ssize_t len = ::flistxattr(from, nullptr, 0);
  if (len < 0) {
    if (errno == ENOTSUP) return Error();  // the file system has none
    return SystemError(errno, "list attributes of", from_path);
  }
  std::string names(static_cast<size_t>(len), '\0');
  len = ::flistxattr(from, names.data(), names.size());
  if (len < 0) return SystemError(errno, "list attributes of", from_path);
  names.resize(static_cast<size_t>(len));
  // The list holds names that each end in a zero byte. For "user.a" and "user.b" it is 14 bytes
  // long and pos goes 0, 7, 14.
  for (size_t pos = 0; pos < names.size();) {
    const char* name = names.c_str() + pos;
    pos += std::strlen(name) + 1;
    ssize_t vlen = ::fgetxattr(from, name, nullptr, 0);
    if (vlen < 0)
      return SystemError(errno, std::string("read attribute ") + name + " of", from_path);
    std::string value(static_cast<size_t>(vlen), '\0');
    vlen = ::fgetxattr(from, name, value.data(), value.size());
    if (vlen < 0)
      return SystemError(errno, std::string("read attribute ") + name + " of", from_path);
    if (::fsetxattr(to, name, value.data(), static_cast<size_t>(vlen), 0) != 0) {
      return SystemError(errno, std::string("copy attribute ") + name + " of", from_path);
    }
  }
  return Error();
}

std::string Hex(std::string_view bytes) {
  // sodium_bin2hex also writes a terminating zero, hence the extra byte that pop_back removes:
  // "hi" needs a buffer of 5 and gives "6869".
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                 bytes.size());
  out.pop_back();
  return out;
}

// The reverse of Hex, used on paths read from a record. Returns false when sodium rejects the
// text, and `*out` is then not to be used.
bool Unhex(const std::string& hex, std::string* out) {
  out->assign(hex.size() / 2, '\0');
  size_t len = 0;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out->data()), out->size(), hex.data(),
                     hex.size(), nullptr, &len, nullptr) != 0) {
    return false;
  }
  out->resize(len);
  return true;
}

using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

// An unkeyed digest of the default length. HashOfFile must use the same key and length, or a
// finished write would never match its record during recovery.
Digest HashOf(std::string_view content) {
  Digest d;
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(content.data()),
                     content.size(), nullptr, 0);
  return d;
}

// The digest of the first `size` bytes of `fd`; false when they cannot be read.
bool HashOfFile(int fd, uint64_t size, Digest* out) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, out->size());
  std::string buf(kInPlaceChunk, '\0');
  off_t at = 0;
  while (static_cast<uint64_t>(at) < size) {
    ssize_t n = ::pread(fd, buf.data(), std::min<uint64_t>(buf.size(), size - at), at);
    if (n < 0 && errno == EINTR) continue;
    // An end of file before `size` bytes counts as unreadable, so a file that shrinks meanwhile
    // does not yield a digest of less content than asked for.
    if (n <= 0) return false;
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()),
                              static_cast<size_t>(n));
    at += n;
  }
  crypto_generichash_final(&state, out->data(), out->size());
  return true;
}

std::string DigestHex(const Digest& d) {
  return Hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// A record of one in-place write in the recovery folder: "<id>.old" holds the
// old content, "<id>.json" (written after it, atomically) names the file and
// what the finished write leaves: {"path":hex,"old_size","new_size","new_hash"}.
// The write counts as armed while the .json file exists.
struct Record {
  std::string old_path;
  std::string meta_path;

  // The .json goes first, which disarms the record. A crash between the two calls leaves a lone
  // .old file, which the next recovery deletes; the other order would leave a record whose copy is
  // gone.
  void Remove() const {
    ::unlink(meta_path.c_str());
    ::unlink(old_path.c_str());
  }
};

Error EnsureDir(const std::string& dir) {
  // An existing folder is accepted here and then checked with lstat, so a symbolic link in its
  // place is refused. Any permission for group or others fails the check: 0755 & 077 is 055, while
  // 0700 gives 0. Parent folders are not created.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SystemError(errno, "create", dir);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return SystemError(errno, "stat", dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Error(ErrorCode::kPermissionDenied,
                 "use " + dir + ": not a private folder of this user (owner and mode 0700)");
  }
  return Error();
}

// Restores the first `old_size` bytes of `old_fd` into `fd` and cuts it there.
Error PutBack(int old_fd, int fd, uint64_t old_size, const std::string& old_path,
              const std::string& path) {
  // Works whether the interrupted write had grown the file or not: with an old size of 100 and a
  // present size of 300, bytes 0 to 99 are rewritten and the rest is cut off. The fsync comes last
  // because callers drop the record on success, and with it the last copy of the old content.
  if (Error e = CopyBytes(old_fd, fd, old_size, old_path, path)) return e;
  if (::ftruncate(fd, static_cast<off_t>(old_size)) != 0)
    return SystemError(errno, "truncate", path);
  if (::fsync(fd) != 0) return SystemError(errno, "fsync", path);
  return Error();
}

// Writes `content` over the file `path` (already open as `fd`, a regular file
// described by `st`) without replacing it: reserves the space, keeps the old
// content in the recovery folder, writes, then drops the copy. `why` says why
// the safe replacement could not be used, for the messages.
Error WriteInPlace(const std::string& path, std::string_view content, const std::string& why) {
  std::string recovery;
  {
    std::lock_guard lock(recovery_mu);
    recovery = RecoveryDirStorage();
  }
  // Without a folder for the old content a crash halfway could lose both versions, so the save is
  // refused before the file is opened.
  if (recovery.empty()) {
    return Error(ErrorCode::kPermissionDenied, "save " + path + ": " + why +
                                                   ", and there is no folder for a copy of the old "
                                                   "content, so the file is not written in place");
  }
  // Opened for reading too, because the old content is copied from this descriptor. ReplaceFile
  // has already resolved links, so a link found here appeared since then and is refused.
  Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return SystemError(errno, "open", path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SystemError(errno, "stat", path);
  if (!S_ISREG(st.st_mode))
    return Error(ErrorCode::kIsDirectory, "write " + path + ": not a regular file");
  const uint64_t old_size = static_cast<uint64_t>(st.st_size);
  const uint64_t new_size = content.size();

  // The space first: a full disk refuses the save before anything changes.
  if (new_size > 0) {
    // fallocate rejects a length of 0, so an empty new content skips the reservation.
    int rc;
    do {
      // KEEP_SIZE reserves blocks without changing the visible size: saving 5000 bytes over a
      // 100-byte file reserves bytes 0 to 4999 while the file still reads as 100 bytes. A crash at
      // this stage leaves the content as it was, with no record needed.
      rc = ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(new_size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      if (err == EOPNOTSUPP || err == ENOSYS) {
        return Error(ErrorCode::kIo, "save " + path + ": " + why +
                                         ", and its file system cannot reserve space for a safe "
                                         "in-place write");
      }
      // Built once just to get the category and text for the errno, then wrapped with the reason
      // the file had to be written in place.
      Error e = SystemError(err, "reserve " + std::to_string(new_size) + " bytes for", path);
      return Error(e.code(), "save " + path + ": " + why + "; " + e.message());
    }
  }

  // The copy of the old content.
  if (Error e = EnsureDir(recovery)) return Error(e.code(), "save " + path + ": " + e.message());
  Record rec;
  std::string tmpl = recovery + "/write-XXXXXX.old";
  // The 4 is the length of ".old", which mkostemps leaves alone while it replaces the six X's
  // before it. The name it picks also names the .json file, so write-AbC123.old goes with
  // write-AbC123.json.
  int raw = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (raw < 0) return SystemError(errno, "save " + path + ": keep the old content in", tmpl);
  Fd old_fd(raw);
  // Held until the write ends: RecoverInterruptedWrites leaves a locked
  // record alone, so a recovery in another process never undoes a write in
  // progress.
  ::flock(old_fd.get(), LOCK_EX);
  rec.old_path = tmpl;
  rec.meta_path = tmpl.substr(0, tmpl.size() - 4) + ".json";
  // Used only before the first byte of the target is overwritten, so dropping the record is enough
  // and nothing has to be restored.
  auto fail_copy = [&](const Error& e) {
    rec.Remove();
    return Error(e.code(),
                 "save " + path + ": cannot keep a copy of the old content: " + e.message());
  };
  if (Error e = CopyBytes(fd.get(), old_fd.get(), old_size, path, rec.old_path))
    return fail_copy(e);
  // The copy must be on disk before the record that refers to it, or a power loss could leave an
  // armed record pointing at incomplete content.
  if (::fsync(old_fd.get()) != 0) return fail_copy(SystemError(errno, "fsync", rec.old_path));
  // The path is stored as hex because a file name may hold bytes that are not valid UTF-8, which
  // dump() refuses with an exception.
  nlohmann::json meta = {{"path", Hex(path)},
                         {"old_size", old_size},
                         {"new_size", new_size},
                         {"new_hash", DigestHex(HashOf(content))}};
  // Arms the record. ReplaceFile syncs and renames, so the .json file appears whole or not at all.
  // From here until Remove, a crash leads the next recovery to check the target.
  if (Error e = ReplaceFile(rec.meta_path, meta.dump())) return fail_copy(e);
  WritePoint("in-place-copied");

  Error err = PWriteAll(fd.get(), content, 0, path, "in-place-partial");
  // Needed when the new content is shorter: writing 40 bytes over 100 leaves 60 old bytes at the
  // end until this cut.
  if (!err && ::ftruncate(fd.get(), static_cast<off_t>(new_size)) != 0) {
    err = SystemError(errno, "truncate", path);
  }
  // Must succeed before the record is removed. Otherwise a power loss could find the new content
  // incomplete and the old copy already deleted.
  if (!err && ::fsync(fd.get()) != 0) err = SystemError(errno, "fsync", path);
  if (err) {
    // Put the old content back now; when that fails too, the record stays
    // and the next start restores it.
    if (!PutBack(old_fd.get(), fd.get(), old_size, rec.old_path, path)) rec.Remove();
    // The save is reported as failed even when the old content was put back. Returning closes
    // old_fd and so releases its lock, which lets a later recovery take a record that stayed.
    return err;
  }
  WritePoint("in-place-written");
  rec.Remove();
  return Error();
}

bool IsReadOnly(const std::string& path, const struct stat& st) {
  // Checked apart from access rights because root passes faccessat even on a file of mode 0444.
  // The check is needed at all because a rename needs write permission on the folder, not on the
  // file it replaces.
  if ((st.st_mode & 0222) == 0) return true;
  // AT_EACCESS tests the effective user, the one that open will use. Failures other than EACCES do
  // not count as read-only and are left for the later steps to report.
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

}  // namespace

Error SystemError(int err, std::string_view operation, std::string_view path) {
  return Error(CodeOf(err),
               std::string(operation) + " " + std::string(path) + ": " + std::strerror(err));
}

Result<NativeFile> OpenFileToRead(const std::string& path, uint64_t max_size) {
  // Non-blocking, so that opening a pipe does not wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return {kNoNativeFile, SystemError(errno, "open", path)};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {kNoNativeFile, SystemError(errno, "stat", path)};
  if (!S_ISREG(st.st_mode)) {
    return {kNoNativeFile, Error(ErrorCode::kIsDirectory,
                      "read " + path + (S_ISDIR(st.st_mode) ? ": it is a folder" : ": not a regular file"))};
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > max_size) {
    return {kNoNativeFile, Error(ErrorCode::kTooLarge, "read " + path + ": the file has " + std::to_string(size) +
                                                " bytes, more than the " + std::to_string(max_size) +
                                                " bytes that can be opened here")};
  }
  // The caller now owns the descriptor. On the error paths above, Fd closes it instead.
  return {fd.Release(), Error()};
}

Error ReadFile(const std::string& path, std::string* data, uint64_t max_size) {
  data->clear();
  Result<NativeFile> opened = OpenFileToRead(path, max_size);
  if (opened.error) return opened.error;
  Fd fd(opened.value);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SystemError(errno, "stat", path);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  data->resize(size);
  size_t got = 0;
  // Reads up to the size seen by the fstat above. Bytes appended later are not picked up, and a
  // file that shrinks gives shorter data without an error. After a read error `*data` keeps what
  // had arrived.
  while (got < size) {
    ssize_t n = ::read(fd.get(), data->data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      data->resize(got);
      return SystemError(err, "read", path);
    }
    if (n == 0) break;  // the file shrank since it was opened
    got += static_cast<size_t>(n);
  }
  data->resize(got);
  return Error();
}

Error AppendToFile(const std::string& path, std::string_view content, unsigned new_file_mode) {
  bool created = false;
  // An existing file is tried first and O_EXCL guards the creation, so `created` is true only when
  // this call made the file; just then does the folder need a sync.
  int raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0 && errno == ENOENT) {
    raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC,
                 static_cast<mode_t>(new_file_mode));
    created = raw >= 0;
  }
  // O_NOFOLLOW reports a symbolic link as ELOOP, which CodeOf would call not found. As EISDIR it
  // gets the same category as other things that are not regular files.
  if (raw < 0) return SystemError(errno == ELOOP ? EISDIR : errno, "open", path);
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SystemError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return SystemError(EISDIR, "append to", path);
  if (Error e = WriteAll(fd.get(), content, path)) return e;
  if (::fdatasync(fd.get()) != 0) return SystemError(errno, "fdatasync", path);
  if (fd.Close() != 0) return SystemError(errno, "close", path);
  if (created) SyncDir(DirName(path));
  return Error();
}

Error ReplaceFile(const std::string& path, std::string_view content,
                  const ReplaceOptions& options) {
  if (path.empty()) return Error(ErrorCode::kInvalidArgument, "replace: the path is empty");
  // Follow a symbolic link so the link stays and its target gets the text.
  std::string target = path;
  // lstat looks at the link itself. When it is one, every later step uses the resolved path, so
  // the temporary file lands in the target's folder and not the link's.
  struct stat lst;
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
      int err = errno;
      if (err == ENOENT) {
        char link[PATH_MAX];
        ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
        std::string to = n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string("?");
        return Error(ErrorCode::kNotFound, "save " + path + ": it is a symbolic link to " + to +
                                               ", which does not exist");
      }
      return SystemError(err, "resolve", path);
    }
    target = resolved;
  }
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return SystemError(errno, "stat", target);
  if (exists && !S_ISREG(st.st_mode)) {
    return Error(ErrorCode::kIsDirectory, "write " + target + ": not a regular file");
  }
  if (exists && IsReadOnly(target, st)) {
    return Error(ErrorCode::kPermissionDenied, "save " + target + ": the file is read-only");
  }
  if (BaseName(target).size() > kNameMax) return SystemError(ENAMETOOLONG, "save", target);

  const std::string dir = DirName(target);
  RemoveStaleTemporaries(dir);
  // A rename would move just this name to the new content and leave the other links on the old
  // file. Writing in place keeps them all on the same one.
  if (exists && st.st_nlink > 1) {
    return WriteInPlace(target, content, "it has " + std::to_string(st.st_nlink) + " hard links");
  }

  // The file lies in the target's own folder because rename is atomic only within one file system.
  // For "notes.txt" the pattern is ".notes.txt.kivo-XXXXXX", which IsTempName recognizes once the
  // X's are filled in.
  std::string tmp = dir + "/." + NamePrefix(BaseName(target), kTempNamePrefixMax) +
                    std::string(kTempMarker) + "XXXXXX";
  int raw = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (raw < 0) {
    int err = errno;
    // The folder refuses new entries, but the existing file may still be writable. A target that
    // does not exist has nothing to overwrite, so there the error is final.
    if (exists && (err == EACCES || err == EPERM)) {
      return WriteInPlace(target, content, "its folder does not allow a new file");
    }
    return SystemError(err, "create", tmp);
  }
  Fd fd(raw);
  // Held until the rename: marks the file as being written for other savers.
  ::flock(fd.get(), LOCK_EX);
  Error err;
  // The rename puts a new inode in place of the old one, so mode, owner and extended attributes
  // are carried over first.
  if (exists) {
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) err = SystemError(errno, "chmod", tmp);
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
      // Keeping the owner needs privileges; the permission bits are kept.
    }
    if (!err) {
      Fd old(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      Error attrs = old.get() < 0 ? SystemError(errno, "open", target)
                                  : CopyXattrs(old.get(), fd.get(), target);
      // Attributes that cannot be copied would be lost by a rename. The temporary file is dropped
      // and the original inode, which still has them, is overwritten instead.
      if (attrs) {
        ::unlink(tmp.c_str());
        return WriteInPlace(
            target, content,
            "its extended attributes cannot be carried to a new file (" + attrs.message() + ")");
      }
    }
  } else if (::fchmod(fd.get(), options.new_file_mode & ~kUmask & 07777) != 0) {
    err = SystemError(errno, "chmod", tmp);
  }
  if (!err) err = WriteAll(fd.get(), content, tmp);
  // Syncing before the rename matters: after a power loss the name could otherwise refer to a file
  // whose content never reached the disk. Until the rename succeeds, the target still has its old
  // content.
  if (!err && ::fsync(fd.get()) != 0) err = SystemError(errno, "fsync", tmp);
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = SystemError(errno, "rename", tmp);
  if (fd.Close() != 0 && !err) err = SystemError(errno, "close", target);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  SyncDir(dir);
  return Error();
}

void SetRecoveryDir(std::string dir) {
  // Applies to saves and recoveries that start later. An empty string turns in-place writing off,
  // and recovery then returns an empty list.
  std::lock_guard lock(recovery_mu);
  RecoveryDirStorage() = std::move(dir);
}

std::vector<RecoveredWrite> RecoverInterruptedWrites() {
  std::string recovery;
  {
    std::lock_guard lock(recovery_mu);
    recovery = RecoveryDirStorage();
  }
  std::vector<RecoveredWrite> out;
  if (recovery.empty()) return out;
  DIR* d = ::opendir(recovery.c_str());
  if (!d) return out;
  // The names are collected before any record is handled, because handling removes files from the
  // folder being listed.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);

  auto ends_with = [](const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  for (const std::string& name : names) {
    // rfind with position 0 tests the start of the name. Temporary files of an unfinished .json
    // begin with a dot, so they are passed over here.
    if (!ends_with(name, ".json") || name.rfind("write-", 0) != 0) continue;
    Record rec;
    rec.meta_path = recovery + "/" + name;
    rec.old_path = rec.meta_path.substr(0, rec.meta_path.size() - 5) + ".old";
    std::string text;
    ReadFile(rec.meta_path, &text, 1 << 20);
    // With exceptions off, text that does not parse gives a discarded value, which is not an
    // object and so takes the branch for an unreadable record.
    nlohmann::json meta = nlohmann::json::parse(text, nullptr, false);
    RecoveredWrite r;
    if (!meta.is_object() || !meta.value("path", nlohmann::json()).is_string() ||
        !Unhex(meta["path"].get<std::string>(), &r.path)) {
      rec.Remove();  // unreadable record: nothing to restore from it
      continue;
    }
    const uint64_t old_size = meta.value("old_size", uint64_t{0});
    const uint64_t new_size = meta.value("new_size", uint64_t{0});
    const std::string new_hash = meta.value("new_hash", std::string());

    // This lock pairs with the one WriteInPlace holds for its whole duration. It is kept until the
    // end of this pass, so two recoveries do not work on the same record.
    Fd old_fd(::open(rec.old_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (old_fd.get() >= 0 && ::flock(old_fd.get(), LOCK_EX | LOCK_NB) != 0)
      continue;  // in progress
    struct stat ost;
    // Putting back a copy of the wrong size would damage the target, so the target is left as it
    // is. The record is removed and the loss is reported once.
    if (old_fd.get() < 0 || ::fstat(old_fd.get(), &ost) != 0 ||
        static_cast<uint64_t>(ost.st_size) != old_size) {
      r.error = Error(ErrorCode::kIo, "restore " + r.path + ": the copy of its old content in " +
                                          recovery + " is missing or incomplete");
      rec.Remove();
      out.push_back(std::move(r));
      continue;
    }
    Fd fd(::open(r.path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      // The record is kept here: the file may be reachable again later, for example on a file
      // system not mounted now, and the next recovery tries again.
      r.error = SystemError(errno, "restore", r.path);
      out.push_back(std::move(r));
      continue;
    }
    Digest digest;
    // The cheap size test comes first; the digest then tells a finished write from a partial one
    // of equal size. If 4 bytes were written over 10 and the crash came before the cut, the size
    // is still 10 and the old content is restored.
    if (static_cast<uint64_t>(st.st_size) == new_size && HashOfFile(fd.get(), new_size, &digest) &&
        DigestHex(digest) == new_hash) {
      rec.Remove();  // the write had completed; only the clean-up was missed
      continue;
    }
    r.error = PutBack(old_fd.get(), fd.get(), old_size, rec.old_path, r.path);
    r.restored = !r.error;
    // After a failed restore the record stays for another attempt. Either way the outcome is
    // returned, unlike completed writes, which are cleaned up without an entry.
    if (r.restored) rec.Remove();
    out.push_back(std::move(r));
  }
  // Copies whose record was never written belong to writes that had not begun.
  for (const std::string& name : names) {
    if (name.rfind("write-", 0) != 0 || !ends_with(name, ".old")) continue;
    std::string meta = recovery + "/" + name.substr(0, name.size() - 4) + ".json";
    if (::access(meta.c_str(), F_OK) == 0) continue;
    Fd f(::open((recovery + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    // The lock test spares a write that has made its .old file but not yet its .json. Pairs
    // removed by the loop above simply fail to open here.
    if (f.get() >= 0 && ::flock(f.get(), LOCK_EX | LOCK_NB) == 0)
      ::unlink((recovery + "/" + name).c_str());
  }
  return out;
}

Result<std::string> ProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return {{}, SystemError(errno, "readlink", "/proc/self/exe")};
  // readlink does not add a terminating zero, so the length it returns sets the end of the string.
  return {std::string(buf, static_cast<size_t>(n)), Error()};
}

// Opening the link itself reaches the running program's file even after its path was renamed or
// deleted, which the text from ProgramPath would not.
Error ReadProgramFile(std::string* data) { return ReadFile("/proc/self/exe", data); }


File::~File() { Close(); }

// The source is left with -1, so only one of the two objects closes the descriptor.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // Releases the descriptor held so far; an error from that close is dropped, so call Close
    // first where it matters.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
  }
  return *this;
}

Result<File> File::OpenForRead(const std::string& path) {
  int fd;
  do {
    // O_NONBLOCK keeps the open of a pipe from waiting for a writer, so the check below can refuse
    // it.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {File(), SystemError(errno, "open", path)};
  // `file` takes the descriptor before the checks, so each early return closes it.
  File file(fd, path, 0);
  struct stat st;
  if (::fstat(fd, &st) != 0) return {File(), SystemError(errno, "stat", path)};
  if (!S_ISREG(st.st_mode)) {
    return {File(), Error(ErrorCode::kIsDirectory, "read " + path + ": not a regular file")};
  }
  // The size at the time of opening; it does not follow later changes to the file.
  file.size_ = static_cast<uint64_t>(st.st_size);
  return {std::move(file), Error()};
}

Result<File> File::Create(const std::string& path) {
  // Empties an existing file at once, so this is not a way to save over content that must survive
  // a crash; ReplaceFile is. The mode 0666 is reduced by the umask.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {File(), SystemError(errno, "open", path)};
  return {File(fd, path, 0), Error()};
}

Result<File> File::CreateNew(const std::string& path, unsigned mode) {
  // O_EXCL makes the call fail when the name exists, even as a symbolic link. The file is opened
  // for writing only, so ReadAt on it returns an error.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return {File(), SystemError(errno, "create", path)};
  return {File(fd, path, 0), Error()};
}

Result<size_t> File::ReadAt(uint64_t offset, char* buffer, size_t length) const {
  // pread leaves the descriptor's position alone, so reads do not affect one another. The count
  // may be less than `length`, and 0 means the offset is at or past the end.
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer, length, static_cast<off_t>(offset));
    if (n >= 0) return {static_cast<size_t>(n), Error()};
    if (errno != EINTR) return {0, SystemError(errno, "read", path_)};
  }
}

// The qualified name is needed because the member hides the free function; without it the call
// would look for the member itself. Bytes go to the descriptor's current position and size_ stays
// unchanged.
Error File::WriteAll(std::string_view data) { return platform::WriteAll(fd_, data, path_); }

Error File::Close() {
  if (fd_ < 0) return Error();
  // The descriptor is marked closed before the result is known, so a later Close or the destructor
  // does nothing, even after a failure.
  const int r = ::close(std::exchange(fd_, -1));
  return r != 0 ? SystemError(errno, "close", path_) : Error();
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
}

Error MappedFile::Open(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return SystemError(errno, "open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SystemError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) {
    return Error(ErrorCode::kIsDirectory, "read " + path + ": not a regular file");
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // mmap rejects a length of 0, so an empty file succeeds with nothing mapped and the destructor
  // has nothing to unmap. For other sizes the mapping outlives the descriptor, which closes on
  // return.
  if (size > 0) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) return SystemError(errno, "mmap", path);
    data_ = static_cast<const unsigned char*>(p);
    size_ = size;
  }
  return Error();
}

namespace {

FileStatus StatusOf(const struct stat& st) {
  FileStatus out;
  out.regular = S_ISREG(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  // Set only through StatEntry, since stat in StatFile follows links. For a link, size is the
  // length of its target's text.
  out.symlink = S_ISLNK(st.st_mode);
  out.size = static_cast<uint64_t>(st.st_size);
  out.modified_seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  out.modified_nanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  return out;
}

}  // namespace

Result<FileStatus> StatFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {FileStatus{}, SystemError(errno, "stat", path)};
  return {StatusOf(st), Error()};
}

Result<FileStatus> StatEntry(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {FileStatus{}, SystemError(errno, "stat", path)};
  return {StatusOf(st), Error()};
}

Result<std::vector<std::string>> ListDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {{}, SystemError(errno, "open", dir)};
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // Each name is copied because readdir may reuse its buffer on the next call. Names come in the
    // folder's own order, not sorted.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return {std::move(names), Error()};
}

Error CreatePrivateDir(const std::string& dir) {
  // A name that already exists counts as success, whatever its owner, mode or type.
  // CheckPrivateDir is what verifies those.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SystemError(errno, "mkdir", dir);
  return Error();
}

Error CheckPrivateDir(const std::string& dir) {
  const uid_t me = ::geteuid();
  struct stat st;
  // lstat does not follow a link, which is what lets the first test below tell a link from a real
  // folder.
  if (::lstat(dir.c_str(), &st) != 0) return SystemError(errno, "stat", dir);
  auto refuse = [](const std::string& where, const char* what) {
    return Error(ErrorCode::kPermissionDenied, where + ": " + what);
  };
  if (S_ISLNK(st.st_mode)) return refuse(dir, "a symbolic link, not a folder");
  if (!S_ISDIR(st.st_mode)) return refuse(dir, "not a folder");
  if (st.st_uid != me) return refuse(dir, "owned by another user");
  if ((st.st_mode & 077) != 0) return refuse(dir, "other users may read, enter or write it");
  // Every folder above it, symbolic links resolved: one that another user
  // could write into would let that user rename `dir` and put their own in
  // its place (unless the folder is sticky: then only an entry's owner may
  // rename or remove it).
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return SystemError(errno, "realpath", dir);
  std::string path = real;
  std::free(real);
  // Visits each parent in turn: "/home/u/app" leads to "/home/u", "/home" and "/", where the
  // length of 1 ends the loop.
  while (path.size() > 1) {
    const size_t slash = path.find_last_of('/');
    path = slash == 0 ? std::string("/") : path.substr(0, slash);
    if (::stat(path.c_str(), &st) != 0) return SystemError(errno, "stat", path);
    // Root is accepted besides this user, since folders such as "/" and "/home" normally belong to
    // it.
    if (st.st_uid != me && st.st_uid != 0) return refuse(path, "owned by another user");
    // Mode 1777, usual for /tmp, has the write bits but is sticky and passes; 0775 without the
    // sticky bit is refused.
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return refuse(path, "other users may write into it");
    }
  }
  return Error();
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SystemError(errno, "unlink", path);
  return Error();
}

Error MakeExecutable(const std::string& path) {
  // Sets the whole mode, not just the execute bits, and chmod does not apply the umask.
  if (::chmod(path.c_str(), 0755) != 0) return SystemError(errno, "chmod", path);
  return Error();
}

Result<std::unique_ptr<LockFile>> LockFile::Open(const std::string& path) {
  // Only opens or creates the file and leaves its content alone; the lock itself is taken by
  // TryLock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return {nullptr, SystemError(errno, "open", path)};
  return {std::unique_ptr<LockFile>(new LockFile(fd, path)), Error()};
}

std::unique_ptr<LockFile> LockFile::AdoptInherited(const char* variable, const std::string& path) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return nullptr;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  // Requires at least one digit and nothing after the number. This is worked out before unsetenv,
  // because `text` points into the environment. The variable is then removed so that programs
  // started later do not take the number for theirs.
  const bool number = end != nullptr && *end == '\0' && end != text;
  ::unsetenv(variable);
  if (!number || n < 0 || n > 65535) return nullptr;
  const int fd = static_cast<int>(n);
  struct stat have {}, want {};
  // The number is trusted only if it refers to the very file at `path`, by device and inode. On a
  // mismatch the descriptor is left open, as it may belong to something else in the process.
  if (::fstat(fd, &have) != 0 || ::stat(path.c_str(), &want) != 0 ||
      have.st_dev != want.st_dev || have.st_ino != want.st_ino) {
    return nullptr;
  }
  // The handle shares the parent's open file description: locking it again
  // succeeds at once exactly when that description holds the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return nullptr;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<LockFile>(new LockFile(fd, path));
}

LockFile::~LockFile() {
  // There is no explicit unlock: the lock belongs to the open file description, so it lasts until
  // every process sharing that description has closed it. Unlocking here would take it from the
  // others too.
  if (fd_ >= 0) ::close(fd_);
}

Result<bool> LockFile::TryLock() {
  for (;;) {
    // True also when this handle already holds the lock. A separate open of the same file, even in
    // this process, counts as another holder and gives false without an error.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return {true, Error()};
    if (errno == EWOULDBLOCK) return {false, Error()};
    if (errno != EINTR) return {false, SystemError(errno, "lock", path_)};
  }
}

void SetWritePointHookForTesting(void (*hook)(const char* point)) { write_point_hook = hook; }

}  // namespace kivo::platform
