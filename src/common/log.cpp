/*
 * Callers stamp and format a line, then push it onto a bounded queue under one mutex. A single
 * writer thread swaps the whole queue out, writes it with the mutex released and then advances a
 * count of written lines. Flush waits for that count to reach the number of lines queued when it
 * was called. The one writer object is created on first use and joined at normal exit.
 */
#include "common/log.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace kivo::log {
namespace {

// The queue and its writer thread. Created on first use and kept until the
// process ends; the destructor drains the queue so lines logged just before a
// normal exit are not lost.
class Writer {
 public:
  Writer() : thread_([this] { Run(); }) {}
  ~Writer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void Push(std::string line) {
    {
      std::lock_guard lock(mu_);
      // A batch the writer has already taken no longer counts here. A single line over 8 MiB is
      // refused even when the queue is empty.
      if (queue_.size() >= kQueueMaxLines || queued_bytes_ + line.size() > kQueueMaxBytes) {
        ++dropped_;
        return;
      }
      queued_bytes_ += line.size();
      queue_.push_back(std::move(line));
      ++queued_;
    }
    cv_.notify_all();
  }

  void Flush() {
    std::unique_lock lock(mu_);
    // Dropped lines are not in queued_, so the wait never hangs on a line that will not be
    // written.
    const uint64_t target = queued_;
    done_cv_.wait(lock, [&] { return written_ >= target; });
  }

  void SetSink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end the loop: lines still queued go out first.
      if (queue_.empty() && stopping_) return;
      std::deque<std::string> batch;
      batch.swap(queue_);
      queued_bytes_ = 0;
      const uint64_t dropped = dropped_;
      dropped_ = 0;
      // Copied under the lock, so SetSink can replace sink_ while this batch is being written.
      auto sink = sink_;
      lock.unlock();
      auto put = [&](const std::string& line) {
        if (sink) {
          sink(line);
        } else {
          std::fwrite(line.data(), 1, line.size(), stdout);
        }
      };
      for (const std::string& line : batch) put(line);
      if (dropped > 0) {
        const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        // Written directly, so the report cannot be dropped itself and stays out of written_,
        // which must match queued_.
        put(FormatLine(now, Level::Warn,
                       "log: " + std::to_string(dropped) +
                           " lines dropped, the output could not keep up"));
      }
      std::fflush(stdout);
      lock.lock();
      // Counted only after the fflush, because Flush promises flushed output.
      written_ += batch.size();
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::string> queue_;
  std::function<void(std::string_view)> sink_;
  uint64_t queued_ = 0;
  size_t queued_bytes_ = 0;
  uint64_t dropped_ = 0;  // since the last report
  uint64_t written_ = 0;
  bool stopping_ = false;
  // Declared last: the thread starts in the constructor, and Run needs the other members built.
  std::thread thread_;
};

Writer& TheWriter() {
  static Writer writer;
  return writer;
}

}  // namespace

const char* LevelName(Level level) {
  switch (level) {
    case Level::Info:
      return "Info";
    case Level::Warn:
      return "Warn";
    case Level::Error:
      return "Error";
  }
  return "Info";
}

std::string Join(const std::vector<Piece>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The values 1, 2, "a", 3 give "1 2a3": only 1 and 2 have no text on either side.
    if (i > 0 && !pieces[i - 1].is_text && !pieces[i].is_text) out.push_back(' ');
    out += pieces[i].text;
  }
  return out;
}

std::string FormatLine(int64_t unix_nanos, Level level, std::string_view message) {
  std::string line = std::to_string(unix_nanos);
  line += " [";
  line += LevelName(level);
  line += "] ";
  line += message;
  line.push_back('\n');
  return line;
}

void Write(Level level, std::string message) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  TheWriter().Push(FormatLine(now, level, message));
}

void Flush() { TheWriter().Flush(); }

void SetSinkForTesting(std::function<void(std::string_view line)> sink) {
  TheWriter().SetSink(std::move(sink));
}

}  // namespace kivo::log
