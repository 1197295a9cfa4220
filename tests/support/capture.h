// Captures for tests: the logger's lines, and the process's standard error.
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

// While alive, writes to file descriptor 2 (stderr) go to a temporary file.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  // What was written so far.
  std::string Text();

 private:
  int saved_fd_ = -1;
  std::string path_;
};

}  // namespace kivo::testing
