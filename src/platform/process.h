// The process and the programs it starts: starting a program (detached, or
// waiting for its output), the environment, the standard error stream, the
// open-file limit and local time, behind one contract per function so that
// each platform supplies its own implementation (posix/process_posix.cpp
// here).
//
// Failures are values, as in platform/file.h.
//
// Threads: every function may be called from any thread, except those that
// change the environment (said at each), which belong to the main thread
// before other threads start.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/file.h"

// What the system adds to the name of a program file ("Kivo" is "Kivo.exe"
// on Windows). A macro, so that it joins string literals.
#ifdef _WIN32
#define KIVO_PLATFORM_PROGRAM_SUFFIX ".exe"
#else
#define KIVO_PLATFORM_PROGRAM_SUFFIX ""
#endif

namespace kivo::platform {

// How StartProgram starts a program.
struct StartOptions {
  // Variables of this process's environment the program does not get.
  std::vector<std::string> drop_environment;
  // When not negative, a handle (e.g. a held LockFile's) the program gets
  // as well; it learns the handle's number there through the environment
  // variable `handed_file_variable`.
  NativeFile handed_file = -1;
  std::string handed_file_variable;
};

// Starts the program at `path` with the arguments `args` (its first
// argument is `path`), inheriting this process's environment (less
// options.drop_environment) and standard streams, with no blocked signals
// and default handling of the signals this process may ignore. Does not wait
// for it. Fails with "fork/exec <path>: <reason>" when it cannot be started
// (missing, not executable, not a program).
Error StartProgram(const std::string& path, const std::vector<std::string>& args,
                   const StartOptions& options = {});

// How RunProgram runs a program and reads what it writes.
struct RunOptions {
  // The program must have closed its output and ended within this time.
  std::chrono::milliseconds timeout{10000};
  // The most it may write to its standard output.
  size_t max_output = 256;
  // Variables of this process's environment the program does not get.
  std::vector<std::string> drop_environment;
};

// Runs the program at `path` with `args` (its first argument is `path`),
// its standard input reading nothing, in a process group of its own, and
// returns what it wrote to its standard output. Fails, with the program and
// everything it started killed, when it writes more than options.max_output
// bytes ("<path> <args>: more than N bytes") or does not answer and end
// within options.timeout ("<path> <args>: no answer within N ms", "... did
// not end within N ms"); fails when it ends with a status other than 0 ("...
// ended with status N", 128 + the signal's number for a signal) or cannot be
// started ("fork/exec <path>: <reason>").
Result<std::string> RunProgram(const std::string& path, const std::vector<std::string>& args,
                               const RunOptions& options = {});

// Removes the variable `name` from the process's environment. Main thread,
// before other threads start.
void UnsetEnvironmentVariable(const char* name);

// Writes all of `text` to the standard error stream, unbuffered, in as few
// writes as the system allows, so that lines written by several threads at
// once do not interleave. Failures are ignored.
void WriteStandardError(std::string_view text);

// Raises the process's soft limit of open files to its hard limit, so that
// load on the file endpoint does not starve file services. Returns the soft
// limit now in force; on failure the limit before and the error
// ("getrlimit: <reason>" or "setrlimit: <reason>"). Call once at start,
// before other threads open files.
Result<uint64_t> RaiseOpenFileLimit();

// `seconds` since 1970 UTC as the local calendar time of this machine.
std::tm LocalTime(int64_t seconds);

// Stores the return addresses of the calling thread's stack, innermost
// first, in `frames` (the caller's, room for `max` of them) and returns how
// many were stored.
size_t CaptureStack(void** frames, size_t max);

// Writes `count` captured return addresses, one line each with the name of
// the function where the system can tell it, to the standard error stream.
// Flushes the C stream stderr first. Safe after memory has run out (it does
// not allocate).
void WriteStack(void* const* frames, size_t count);

}  // namespace kivo::platform
