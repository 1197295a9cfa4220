// The update lock: one lock file in AppDir that every step of the
// self-update holds while it works on AppDir's update files (the check, the
// download, the unpacked program waiting to be installed, the hand-over), so
// that two processes of the program never work on the same files at once.
//
// The lock is a platform::LockFile on AppDir/Kivo.update.lock. The system
// releases it when the last handle of it closes, so a killed process never
// leaves it taken. The lock file itself is never removed (removing it would let two
// processes hold locks on two different files of the same name).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "platform/file.h"

namespace kivo::core {

inline constexpr const char* kUpdateLockName = "Kivo.update.lock";

// The environment variable through which a process hands its held lock to
// the program it starts (the handle number the lock has there).
inline constexpr const char* kUpdateLockFdVariable = "KIVO_UPDATE_LOCK_FD";

class UpdateLock {
 public:
  // Takes the lock if no other process holds it. Returns the held lock, or
  // nullptr and no error when another process holds it, or nullptr and the
  // error when the lock file cannot be opened or locked. Any thread.
  static Result<std::unique_ptr<UpdateLock>> TryAcquire();

  // As TryAcquire, but waits up to `timeout` for another holder to let go;
  // nullptr and no error when it still holds it then.
  static Result<std::unique_ptr<UpdateLock>> Acquire(std::chrono::milliseconds timeout);

  // Takes over the lock a parent process handed to this one through
  // kUpdateLockFdVariable, and removes that variable from the environment.
  // Returns nullptr when there is none, or the descriptor named there is not
  // the lock file of this AppDir or is not locked by it. Call from the main
  // thread before other threads start (it changes the environment).
  static std::unique_ptr<UpdateLock> AdoptInherited();

  // Releases the lock (closes its handle).
  ~UpdateLock();
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;

  // The handle that holds the lock (not inherited unless handed over), for
  // handing it to a started program (platform::StartOptions).
  platform::NativeFile handle() const { return file_->handle(); }

 private:
  explicit UpdateLock(std::unique_ptr<platform::LockFile> file) : file_(std::move(file)) {}
  std::unique_ptr<platform::LockFile> file_;
};

}  // namespace kivo::core
