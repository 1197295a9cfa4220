/*
 * Starts other programs with posix_spawn and offers small services around the process itself:
 * environment, standard error, open-file limit, local time and stack traces. StartProgram launches
 * and returns at once, while RunProgram reads the child's output through a pipe, waits for its end
 * and kills its process group on a timeout or too much output. Both build the child's environment
 * with EnvironmentWithout, whose list points into this process's own environment, so that must not
 * change until the spawn is done.
 */
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace kivo::platform {
namespace {

// The number a handed file gets in the started program.
constexpr int kHandedFileNumber = 200;

// This process's environment without the variables named in `drop`.
std::vector<char*> EnvironmentWithout(const std::vector<std::string>& drop) {
  // The closing null is left out so that callers can append variables first; they must add it
  // before the spawn.
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool keep = true;
    for (const std::string& name : drop) {
      // The '=' must follow the name directly: dropping PATH removes "PATH=/bin" but keeps
      // "PATHEXT=x". The size test keeps the index inside the entry.
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
        keep = false;
      }
    }
    if (keep) envp.push_back(*e);
  }
  return envp;
}

// Meant for messages: arguments are joined unquoted, so a single argument "a b" looks like two.
std::string CommandText(const std::string& path, const std::vector<std::string>& args) {
  std::string text = path;
  for (const std::string& a : args) text += " " + a;
  return text;
}

}  // namespace

Error StartProgram(const std::string& path, const std::vector<std::string>& args,
                   const StartOptions& options) {
  // Holds pointers into path and args, which outlive the spawn. The const_cast serves a signature
  // that takes char* but leaves the strings unchanged.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The new program starts with no blocked signals and default handlers for
  // the signals this process may ignore.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The handed file gets a fixed number in the child (dup2 clears
  // close-on-exec there) and the child learns it from the environment.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::vector<std::string> drop = options.drop_environment;
  // Declared outside the block below because envp keeps a pointer to its text until posix_spawn
  // has run.
  std::string handed_text;
  // An inherited variable of the same name is dropped, or the child would get two entries and
  // might read the old one.
  if (options.handed_file >= 0) drop.push_back(options.handed_file_variable);
  std::vector<char*> envp = EnvironmentWithout(drop);
  if (options.handed_file >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.handed_file, kHandedFileNumber);
    handed_text = options.handed_file_variable + "=" + std::to_string(kHandedFileNumber);
    envp.push_back(handed_text.data());
  }
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number rather than setting errno.
  if (rc != 0) return Error("fork/exec " + path + ": " + std::strerror(rc));
  return Error();
}

Result<std::string> RunProgram(const std::string& path, const std::vector<std::string>& args,
                               const RunOptions& options) {
  const std::string command = CommandText(path, args);
  int pipe_fds[2];
  // Close-on-exec keeps the original pipe ends out of the child, which writes through the copy
  // that dup2 makes at number 1.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {{}, Error(std::string("pipe: ") + std::strerror(errno))};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // A process group of its own, so whatever it starts is stopped with it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> envp = EnvironmentWithout(options.drop_environment);
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copy of the writing end by now, so the parent's is closed next. Left
  // open, it would keep the read below from seeing the end of the output.
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return {{}, Error("fork/exec " + path + ": " + std::strerror(rc))};
  }

  const std::chrono::milliseconds timeout = options.timeout;
  std::string out;
  Error err;
  // One deadline covers both reading and waiting for the end, so output that trickles in does not
  // extend the time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      err = Error(command + ": no answer within " + std::to_string(timeout.count()) + " ms");
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // After a poll that timed out, the check at the top of the loop produces the error.
    if (n <= 0) continue;
    char buf[512];
    ssize_t got = ::read(pipe_fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the program closed its output
    out.append(buf, static_cast<size_t>(got));
    // Checked after appending: with the default of 256, exactly 256 bytes pass and 257 fail. The
    // excess held in memory stays below one 512-byte read.
    if (out.size() > options.max_output) {
      err = Error(command + ": more than " + std::to_string(options.max_output) + " bytes");
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  if (!err) {
    // Output closed: give it until the deadline to end.
    for (;;) {
      // WNOHANG returns 0 while the child still runs, so the loop can watch the deadline; a
      // program may close its output long before it ends.
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        err = Error(command + ": did not end within " + std::to_string(timeout.count()) + " ms");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The child leads its own group, so the negative pid also reaches what it started, apart from
  // processes that moved to another group. The blocking wait then collects its status, so no
  // zombie stays behind.
  if (err) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return {{}, err};
  }
  // An exit code of 3 is reported as 3, death by SIGKILL as 128 + 9 = 137.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {{}, Error(command + ": ended with status " +
                      std::to_string(WIFEXITED(status) ? WEXITSTATUS(status)
                                                       : 128 + WTERMSIG(status)))};
  }
  return {std::move(out), Error()};
}

void UnsetEnvironmentVariable(const char* name) { ::unsetenv(name); }

void WriteStandardError(std::string_view text) {
  // A write may take just part of the text; the loop goes on from where it stopped.
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

Result<uint64_t> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return {0, Error(std::string("getrlimit: ") + std::strerror(errno))};
  }
  if (limit.rlim_cur != limit.rlim_max) {
    // Kept because limit is overwritten before setrlimit can fail, and the old value is then still
    // the one in force.
    const rlim_t old = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return {static_cast<uint64_t>(old), Error(std::string("setrlimit: ") + std::strerror(errno))};
    }
  }
  return {static_cast<uint64_t>(limit.rlim_cur), Error()};
}

std::tm LocalTime(int64_t seconds) {
  // localtime_r fills this struct, whereas localtime would use a static one shared between
  // threads.
  std::tm local{};
  const time_t t = static_cast<time_t>(seconds);
  ::localtime_r(&t, &local);
  return local;
}

size_t CaptureStack(void** frames, size_t max) {
  const int count = ::backtrace(frames, static_cast<int>(max));
  return count > 0 ? static_cast<size_t>(count) : 0;
}

void WriteStack(void* const* frames, size_t count) {
  // Text still buffered in stderr goes out first, because the call below writes straight to the
  // descriptor and would overtake it.
  std::fflush(stderr);
  ::backtrace_symbols_fd(frames, static_cast<int>(count), STDERR_FILENO);
}

}  // namespace kivo::platform
