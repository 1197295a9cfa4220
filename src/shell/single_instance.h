// The single-instance lock of the shell, without a desktop bus: an exclusive
// advisory lock on a file named after the unique id, and a local socket beside
// it on which the first instance receives later starts' arguments.
//
// Lock and socket live in a folder only this user may enter (see
// InstanceLockFolder), so no other user can read the paths a later start
// forwards, replace the socket or hold the lock. The kernel releases the lock when the
// holder dies, so a crashed first instance never blocks later starts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace kivo::shell {

using LaunchHandler =
    std::function<void(std::vector<std::string> args, std::string working_directory)>;

class InstanceLock {
 public:
  ~InstanceLock();  // stops listening, removes the socket, releases the lock
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Starts accepting later starts on a background thread. Each connection is
  // read on a thread of its own with a deadline of a few seconds for its whole
  // message, so a client that sends slowly delays nobody; `handler` runs on
  // that thread, after the sender was acknowledged.
  void Listen(LaunchHandler handler);

  struct Impl;
  explicit InstanceLock(std::unique_ptr<Impl> impl);  // made by AcquireInstanceLock

 private:
  std::unique_ptr<Impl> impl_;
};

struct AcquireResult {
  // Set when this process is the first instance and now holds the lock.
  std::unique_ptr<InstanceLock> lock;
  // True when another instance holds the lock and received `args` and
  // `working_directory` (it acknowledged them).
  bool forwarded = false;
  Error error;  // neither: the lock could not be taken nor the holder reached
};

// Takes the lock for `unique_id`, or hands `args` and `working_directory` to
// the process that holds it. Two simultaneous first starts end with exactly
// one holder. Blocks at most a few seconds. Any thread.
AcquireResult AcquireInstanceLock(const std::string& unique_id,
                                  const std::vector<std::string>& args,
                                  const std::string& working_directory);

// The folder that holds the lock and socket files: $XDG_RUNTIME_DIR when it
// is a folder private to this user; otherwise "$TMPDIR/kivo-<uid>" (or under
// /tmp), created with mode 0700, when it is a real folder owned by this user
// with no access for others; otherwise "kivo-run-<uid>" under the user's cache
// folder, likewise. A folder that fails the check (another user made it, it
// is a link, others may enter it) is never used nor changed. Fails with
// ErrorCode::kPermissionDenied, naming the folders, when none qualifies.
Result<std::string> InstanceLockFolder();

// InstanceLockFolder's folder, or the empty text when there is none.
std::string InstanceLockDir();

}  // namespace kivo::shell
