// Captures for tests: the logger's lines, and the process's standard streams.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace kivo::testing {

// While alive, the logger's lines go to this object instead of stdout.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Every line written so far (each ends with '\n'); flushes the logger first.
  std::vector<std::string> Lines();
  // The lines with their time stamp removed: "[Info] message".
  std::vector<std::string> Messages();
  // All messages joined, for substring checks.
  std::string Text();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// While alive, writes to the file descriptor `fd` go to a temporary file.
class StreamCapture {
 public:
  explicit StreamCapture(int fd);
  ~StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  // What was written so far.
  std::string Text();

 private:
  int fd_;
  int saved_fd_ = -1;
  std::string path_;
};

// The standard error / output stream of this process.
class StderrCapture : public StreamCapture {
 public:
  StderrCapture() : StreamCapture(2) {}
};
class StdoutCapture : public StreamCapture {
 public:
  StdoutCapture() : StreamCapture(1) {}
};

}  // namespace kivo::testing
