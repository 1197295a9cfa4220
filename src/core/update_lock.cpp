#include "core/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/app_env.h"
#include "platform/file.h"

namespace kivo::core {
namespace {

Result<int> OpenLockFile() {
  const std::string path = AppPath(kUpdateLockName);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return {-1, platform::SystemError(errno, "open", path)};
  return {fd, {}};
}

}  // namespace

Result<std::unique_ptr<UpdateLock>> UpdateLock::TryAcquire() {
  return Acquire(std::chrono::milliseconds(0));
}

Result<std::unique_ptr<UpdateLock>> UpdateLock::Acquire(std::chrono::milliseconds timeout) {
  Result<int> fd = OpenLockFile();
  if (fd.error) return {nullptr, fd.error};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd.value, LOCK_EX | LOCK_NB) == 0) {
      return {std::unique_ptr<UpdateLock>(new UpdateLock(fd.value)), {}};
    }
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd.value);
      return {nullptr, platform::SystemError(err, "lock", AppPath(kUpdateLockName))};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd.value);
      return {nullptr, {}};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::unique_ptr<UpdateLock> UpdateLock::AdoptInherited() {
  const char* text = std::getenv(kUpdateLockFdVariable);
  if (text == nullptr) return nullptr;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  ::unsetenv(kUpdateLockFdVariable);
  if (end == nullptr || *end != '\0' || n < 0 || n > 65535) return nullptr;
  const int fd = static_cast<int>(n);
  struct stat have {}, want {};
  if (::fstat(fd, &have) != 0 || ::stat(AppPath(kUpdateLockName).c_str(), &want) != 0 ||
      have.st_dev != want.st_dev || have.st_ino != want.st_ino) {
    return nullptr;
  }
  // The descriptor shares the parent's open file description: locking it
  // again succeeds at once exactly when that description holds the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return nullptr;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<UpdateLock>(new UpdateLock(fd));
}

UpdateLock::~UpdateLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kivo::core
