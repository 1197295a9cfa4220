// CallPool: the bounded set of threads on which the page's calls run.
//
// At most `workers` tasks run at once; further tasks wait in order of
// submission. A task that waits for the window thread (a native dialog the
// user answers) says so with a CallPool::Waiting guard: while it waits it does
// not count against the bound, so a pool full of open dialogs still runs the
// page's other calls. Such waiting tasks may take up to `max_waiting` extra
// threads; beyond that, new tasks wait until a dialog closes.
//
// Platform-neutral; threads come from the standard library.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kivo::shell {

class CallPool {
 public:
  // A pool that runs at most `workers` (at least 1) tasks at once and keeps
  // at most `workers + max_waiting` threads. Threads start when first needed.
  CallPool(size_t workers, size_t max_waiting);

  // Drops the tasks that have not started, waits for the running ones to end
  // and joins every thread. Must not run on a thread that a task in a
  // Waiting guard waits for (that would never end).
  ~CallPool();

  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Queues `task` to run on a pool thread. Any thread; never blocks for long.
  void Submit(std::function<void()> task);

  // The bound given at construction.
  size_t workers() const { return workers_; }

  // Marks the calling task, for the guard's lifetime, as waiting for
  // something outside the pool (the window thread); its slot goes to the
  // next queued task. On a thread that is not a pool thread it does nothing.
  // When the guard ends the task counts again (the pool may run one task more
  // than its bound until a task ends).
  class Waiting {
   public:
    Waiting();
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    CallPool* pool_;
  };

 private:
  void WorkerLoop();
  // With mu_ held: starts threads until every queued task that may run now
  // has a free thread to take it.
  void MaybeSpawnLocked();

  const size_t workers_;
  const size_t max_threads_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t running_ = 0;  // tasks running and not in a Waiting guard
  size_t idle_ = 0;     // threads waiting for a task
  bool stop_ = false;
};

}  // namespace kivo::shell
