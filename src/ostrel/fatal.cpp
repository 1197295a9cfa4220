/*
 * Captures raw stack frames when a fault is constructed and writes them out only when WriteTrace
 * runs.
 */
#include "ostrel/fatal.h"

#include <cstdio>

#include "common/exit.h"
#include "common/log.h"
#include "platform/process.h"

namespace ostrel {
namespace {

constexpr size_t kMaxFrames = 64;

}  // namespace

void WriteStackTrace() {
  void* frames[kMaxFrames];
  kivo::platform::WriteStack(frames, kivo::platform::CaptureStack(frames, kMaxFrames));
}

FatalError::FatalError(const std::string& message) : std::runtime_error(message) {
  frames_.resize(kMaxFrames);
  // Shrinks the buffer to the count CaptureStack returns, so a capture of 10 frames leaves 10
  // entries, not 64, for WriteTrace.
  frames_.resize(kivo::platform::CaptureStack(frames_.data(), kMaxFrames));
}

void FatalError::WriteTrace() const {
  kivo::platform::WriteStack(frames_.data(), frames_.size());
}

void StopProgram(const FatalError& fault) {
  kivo::log::Flush();
  std::fputs(fault.what(), stderr);
  std::fputs("\n", stderr);
  fault.WriteTrace();
  kivo::ExitProcess(1);
}

}  // namespace ostrel
