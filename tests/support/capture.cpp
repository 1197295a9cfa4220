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

StderrCapture::StderrCapture() {
  char tmpl[] = "/tmp/kivo-stderr-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) std::abort();
  path_ = tmpl;
  std::fflush(stderr);
  saved_fd_ = dup(2);
  dup2(fd, 2);
  close(fd);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  dup2(saved_fd_, 2);
  close(saved_fd_);
  unlink(path_.c_str());
}

std::string StderrCapture::Text() {
  std::fflush(stderr);
  return ReadFile(path_);
}

}  // namespace kivo::testing
