/*
 * Wraps a platform lock file in an object whose lifetime is the time the lock is held. It is
 * obtained by polling for it or by adopting a handle from the parent process, and both ways yield
 * an object only once the lock is held.
 */
#include "core/update_lock.h"

#include <thread>

#include "core/app_env.h"

namespace kivo::core {

Result<std::unique_ptr<UpdateLock>> UpdateLock::TryAcquire() {
  return Acquire(std::chrono::milliseconds(0));
}

Result<std::unique_ptr<UpdateLock>> UpdateLock::Acquire(std::chrono::milliseconds timeout) {
  Result<std::unique_ptr<platform::LockFile>> file =
      platform::LockFile::Open(AppPath(kUpdateLockName));
  if (file.error) return {nullptr, file.error};
  // The steady clock keeps the wait right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Result<bool> locked = file.value->TryLock();
    if (locked.error) return {nullptr, locked.error};
    if (locked.value) return {std::unique_ptr<UpdateLock>(new UpdateLock(std::move(file.value))), {}};
    // Tested after the attempt, so a timeout of 0 still tries once; a longer wait retries about
    // every 50 ms.
    if (std::chrono::steady_clock::now() >= deadline) return {nullptr, {}};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::unique_ptr<UpdateLock> UpdateLock::AdoptInherited() {
  std::unique_ptr<platform::LockFile> file =
      platform::LockFile::AdoptInherited(kUpdateLockFdVariable, AppPath(kUpdateLockName));
  if (!file) return nullptr;
  return std::unique_ptr<UpdateLock>(new UpdateLock(std::move(file)));
}

UpdateLock::~UpdateLock() = default;

}  // namespace kivo::core
