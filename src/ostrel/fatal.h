// Stack traces and the orderly stop of the program.
//
// A fault that must stop the program (a failure while the schema is set up)
// is thrown as FatalError, so that every handle on the way up is closed by
// its owner while the stack unwinds. The outermost caller then calls
// StopProgram, which writes the message and the trace taken where the fault
// was raised, and ends the process.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel {

// Writes a stack trace of the calling thread to the standard error stream.
// Any thread.
void WriteStackTrace();

// A fault that stops the program. Carries the stack of the thread that
// created it.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message);

  // Writes the trace captured at construction to the standard error stream.
  void WriteTrace() const;

 private:
  std::vector<void*> frames_;
};

// Writes every queued log line, then `fault`'s message, a line feed and its
// trace to the standard error stream, and ends the process with status 1
// without running static destructors. Any thread; never returns.
[[noreturn]] void StopProgram(const FatalError& fault);

}  // namespace ostrel
