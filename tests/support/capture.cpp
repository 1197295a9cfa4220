/*
 * Redirects logger lines into memory and a file descriptor into a temporary file for as long as
 * the capture object lives. Both flush before they switch and before they read, so buffered output
 * ends up on the right side. The log sink can be called from other threads, so its lines are kept
 * under a mutex.
 */
#include "support/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/log.h"
#include "support/temp_dir.h"

namespace kivo::testing {

LogCapture::LogCapture() {
  kivo::log::Flush();
  kivo::log::SetSinkForTesting([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  kivo::log::Flush();
  kivo::log::SetSinkForTesting({});
}

std::vector<std::string> LogCapture::Lines() {
  kivo::log::Flush();
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Messages() {
  std::vector<std::string> out;
  for (const std::string& l : Lines()) {
    auto sp = l.find(' ');
    std::string m = sp == std::string::npos ? l : l.substr(sp + 1);
    if (!m.empty() && m.back() == '\n') m.pop_back();
    out.push_back(m);
  }
  return out;
}

std::string LogCapture::Text() {
  std::string all;
  for (const auto& m : Messages()) all += m + "\n";
  return all;
}

StreamCapture::StreamCapture(int fd) : fd_(fd) {
  char tmpl[] = "/tmp/kivo-stream-XXXXXX";
  int tmp = mkstemp(tmpl);
  if (tmp < 0) std::abort();
  path_ = tmpl;
  // Text still buffered by stdio belongs to the old target and must leave before dup2 replaces the
  // descriptor.
  std::fflush(nullptr);
  saved_fd_ = dup(fd_);
  dup2(tmp, fd_);
  close(tmp);
}

StreamCapture::~StreamCapture() {
  std::fflush(nullptr);
  dup2(saved_fd_, fd_);
  close(saved_fd_);
  unlink(path_.c_str());
}

std::string StreamCapture::Text() {
  std::fflush(nullptr);
  return ReadFile(path_);
}

}  // namespace kivo::testing
