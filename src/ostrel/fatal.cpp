#include "ostrel/fatal.h"

#include <execinfo.h>

#include <cstdio>

#include "common/exit.h"
#include "common/log.h"

namespace ostrel {
namespace {

constexpr int kMaxFrames = 64;

void WriteFrames(void* const* frames, int count) {
  std::fflush(stderr);
  backtrace_symbols_fd(frames, count, 2);
}

}  // namespace

void WriteStackTrace() {
  void* frames[kMaxFrames];
  WriteFrames(frames, backtrace(frames, kMaxFrames));
}

FatalError::FatalError(const std::string& message) : std::runtime_error(message) {
  frames_.resize(kMaxFrames);
  frames_.resize(backtrace(frames_.data(), kMaxFrames));
}

void FatalError::WriteTrace() const {
  WriteFrames(frames_.data(), static_cast<int>(frames_.size()));
}

void StopProgram(const FatalError& fault) {
  kivo::log::Flush();
  std::fputs(fault.what(), stderr);
  std::fputs("\n", stderr);
  fault.WriteTrace();
  kivo::ExitProcess(1);
}

}  // namespace ostrel
