#include "shell/call_pool.h"

#include <algorithm>

namespace kivo::shell {

namespace {
// The pool whose thread this is, for CallPool::Waiting.
thread_local CallPool* current_pool = nullptr;
}  // namespace

CallPool::CallPool(size_t workers, size_t max_waiting)
    : workers_(std::max<size_t>(workers, 1)), max_threads_(std::max<size_t>(workers, 1) + max_waiting) {}

CallPool::~CallPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void CallPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    queue_.push_back(std::move(task));
    MaybeSpawnLocked();
  }
  cv_.notify_all();
}

void CallPool::MaybeSpawnLocked() {
  if (stop_ || running_ >= workers_) return;
  // Enough threads free for every queued task that may start now.
  const size_t may_start = std::min(queue_.size(), workers_ - running_);
  while (idle_ < may_start && threads_.size() < max_threads_) {
    ++idle_;  // counted from its start, so the next Submit does not spawn again
    threads_.emplace_back([this] { WorkerLoop(); });
  }
}

void CallPool::WorkerLoop() {
  current_pool = this;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || (!queue_.empty() && running_ < workers_); });
    if (stop_) break;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the slot is given back
    lock.lock();
    --running_;
    ++idle_;
    cv_.notify_all();
  }
  --idle_;
}

CallPool::Waiting::Waiting() : pool_(current_pool) {
  if (!pool_) return;
  {
    std::lock_guard lock(pool_->mu_);
    --pool_->running_;
    pool_->MaybeSpawnLocked();
  }
  pool_->cv_.notify_all();
}

CallPool::Waiting::~Waiting() {
  if (!pool_) return;
  std::lock_guard lock(pool_->mu_);
  ++pool_->running_;
}

}  // namespace kivo::shell
