#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"

namespace kivo::platform {
namespace {

// The process's umask, read once while the process is still single-threaded.
const mode_t kUmask = [] {
  mode_t m = umask(0);
  umask(m);
  return m;
}();

ErrorCode CodeOf(int err) {
  switch (err) {
    case ENOENT: case ENOTDIR: return ErrorCode::kNotFound;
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
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the error of close(2), which reports delayed write failures.
  int Close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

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

// Writes in place: only for a file whose folder does not let us create the
// temporary file beside it.
Error ReplaceInPlace(const std::string& path, std::string_view content) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.get() < 0) return SystemError(errno, "open", path);
  Error err = WriteAll(fd.get(), content, path);
  if (!err && ::fsync(fd.get()) != 0) err = SystemError(errno, "fsync", path);
  if (fd.Close() != 0 && !err) err = SystemError(errno, "close", path);
  return err;
}

}  // namespace

Error SystemError(int err, std::string_view operation, std::string_view path) {
  return Error(CodeOf(err),
               std::string(operation) + " " + std::string(path) + ": " + std::strerror(err));
}

Error ReadFile(const std::string& path, std::string* data) {
  data->clear();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return SystemError(errno, "open", path);
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data->reserve(static_cast<size_t>(st.st_size));
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError(errno, "read", path);
    if (n == 0) break;
    data->append(buf, static_cast<size_t>(n));
  }
  return Error();
}

Error ReplaceFile(const std::string& path, std::string_view content,
                  const ReplaceOptions& options) {
  if (path.empty()) return Error(ErrorCode::kInvalidArgument, "replace: the path is empty");
  // Follow a symbolic link so the link stays and its target gets the text.
  std::string target = path;
  struct stat lst;
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return SystemError(errno, "resolve", path);
    target = resolved;
  }
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    return Error(ErrorCode::kIsDirectory, "write " + target + ": not a regular file");
  }

  std::string tmp = DirName(target) + "/." + BaseName(target) + ".kivo-XXXXXX";
  int raw = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (raw < 0) {
    int err = errno;
    if (exists && (err == EACCES || err == EPERM || err == EROFS)) {
      return ReplaceInPlace(target, content);
    }
    return SystemError(err, "create", tmp);
  }
  Fd fd(raw);
  Error err;
  if (exists) {
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) err = SystemError(errno, "chmod", tmp);
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
      // Keeping the owner needs privileges; the permission bits are kept.
    }
  } else if (::fchmod(fd.get(), options.new_file_mode & ~kUmask & 07777) != 0) {
    err = SystemError(errno, "chmod", tmp);
  }
  if (!err) err = WriteAll(fd.get(), content, tmp);
  if (!err && ::fsync(fd.get()) != 0) err = SystemError(errno, "fsync", tmp);
  if (fd.Close() != 0 && !err) err = SystemError(errno, "close", tmp);
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = SystemError(errno, "rename", tmp);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  Fd dir(::open(DirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return Error();
}

Result<std::string> ProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return {{}, SystemError(errno, "readlink", "/proc/self/exe")};
  return {std::string(buf, static_cast<size_t>(n)), Error()};
}

Error ReadProgramFile(std::string* data) { return ReadFile("/proc/self/exe", data); }

}  // namespace kivo::platform
