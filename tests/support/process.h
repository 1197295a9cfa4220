// Child processes for tests: run a program to its end, or start it in the
// background and stop it later. Standard output and error are captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::testing {

struct ProcessOptions {
  std::vector<std::string> argv;           // argv[0] is the program path
  std::map<std::string, std::string> env;  // added to / replacing the inherited environment
  std::vector<std::string> unset_env;      // removed from the inherited environment
  std::string cwd;                         // empty: inherit
  std::string stdin_data;                  // written to the child's standard input, then closed
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  int signal = 0;      // the terminating signal, or 0
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs to completion, or kills the child (SIGKILL) after `timeout`.
ProcessResult RunProcess(const ProcessOptions& options,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A child running in the background. Output is collected by a reader thread.
class Process {
 public:
  explicit Process(const ProcessOptions& options);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to `timeout` for the child to end; nullopt when it still runs.
  std::optional<ProcessResult> Wait(std::chrono::milliseconds timeout);
  // Sends `sig`, then waits for the end.
  ProcessResult Kill(int sig = 9);
  // Output so far (thread-safe snapshots).
  std::string Out() const;
  std::string Err() const;
  // Waits until the standard output or error contains `text`; false on timeout
  // or when the child ended first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                     bool in_stderr = false) const;

 struct State;  // output shared with the reader thread

 private:
  std::shared_ptr<State> state_;
  pid_t pid_ = -1;
  std::optional<ProcessResult> result_;
};

}  // namespace kivo::testing
