/*
 * Starts a child with its three standard streams on pipes and gathers its output while the caller
 * goes on. Spawn forks and returns the read ends; a reader thread running ReadAllImpl appends to
 * the shared State under its mutex and signals the condition variable that Wait and WaitForOutput
 * sleep on. Wait reaps the child and stores the result, which later Wait and Kill calls return
 * unchanged. RunProcess wraps this for a single run with a time limit.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace kivo::testing {

struct Process::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string out;
  std::string err;
  // Set when both pipes have ended or poll has failed. This differs from the child's exit, as
  // descendants can keep the pipes open.
  bool eof = false;
  std::thread reader;
};

namespace {

std::vector<std::string> BuildEnv(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before the additions, so a name in both unset_env and env ends up set.
  for (const auto& k : o.unset_env) env.erase(k);
  for (const auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

pid_t Spawn(const ProcessOptions& o, int* out_fd, int* err_fd) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // O_CLOEXEC drops the original pipe ends at execve, while the dup2 copies on 0, 1 and 2 stay
  // open. Without it the child would hold the write end of its own input and never see it end.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0) {
    std::abort();
  }
  std::vector<std::string> env = BuildEnv(o);
  std::vector<char*> argv, envp;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // A process group of its own, numbered like the child's pid, lets Kill reach its descendants
    // as well.
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must give up its write ends, or the reader would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (!o.stdin_data.empty()) {
    ssize_t ignored = write(in_pipe[1], o.stdin_data.data(), o.stdin_data.size());
    (void)ignored;
  }
  close(in_pipe[1]);
  *out_fd = out_pipe[0];
  *err_fd = err_pipe[0];
  return pid;
}


}  // namespace

namespace {
void ReadAllImpl(int out_fd, int err_fd, Process::State* st) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream is ignored while the other is
        // still read.
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      std::lock_guard lock(st->mu);
      (i == 0 ? st->out : st->err).append(buf, static_cast<size_t>(n));
      st->cv.notify_all();
    }
  }
  std::lock_guard lock(st->mu);
  st->eof = true;
  st->cv.notify_all();
}
}  // namespace

Process::Process(const ProcessOptions& options) : state_(std::make_shared<State>()) {
  int out_fd, err_fd;
  pid_ = Spawn(options, &out_fd, &err_fd);
  // The reader owns a share of the state: Wait may leave it running (detached)
  // while descendants of the child still hold the pipes, and it must not
  // write into a state this Process has already freed.
  state_->reader = std::thread([out_fd, err_fd, st = state_] { ReadAllImpl(out_fd, err_fd, st.get()); });
}

Process::~Process() {
  // Killing first matters: joining the reader of a child that still runs could block for as long
  // as it holds the pipes.
  if (!result_) Kill(SIGKILL);
  if (state_->reader.joinable()) state_->reader.join();
}

std::optional<ProcessResult> Process::Wait(std::chrono::milliseconds timeout) {
  if (result_) return result_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    // Checked after waitpid, so a zero timeout still notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child may have left descendants holding the pipes: give the reader a
  // moment, then take what is there.
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return state_->eof; });
  }
  ProcessResult res;
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  res.out = Out();
  res.err = Err();
  // Stored because a reaped pid cannot be waited for again and the system may reuse it.
  result_ = res;
  if (state_->eof && state_->reader.joinable()) state_->reader.join();
  if (!state_->eof && state_->reader.joinable()) state_->reader.detach();
  return result_;
}

ProcessResult Process::Kill(int sig) {
  if (result_) return *result_;
  // The negative pid signals the whole group. The second call covers a child that has not yet
  // reached setpgid, when the group does not exist.
  kill(-pid_, sig);
  kill(pid_, sig);
  auto r = Wait(std::chrono::seconds(30));
  // A child may ignore or handle `sig`, so after 30 seconds the group gets SIGKILL.
  if (!r) {
    kill(-pid_, SIGKILL);
    r = Wait(std::chrono::seconds(30));
  }
  return r.value_or(ProcessResult{});
}

std::string Process::Out() const {
  std::lock_guard lock(state_->mu);
  return state_->out;
}

std::string Process::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                            bool in_stderr) const {
  std::unique_lock lock(state_->mu);
  // End of output also wakes the wait, so a finished child does not cost the full timeout. The
  // text is searched again afterwards because waking that way does not mean it was found.
  return state_->cv.wait_for(lock, timeout, [&] {
    const std::string& s = in_stderr ? state_->err : state_->out;
    return s.find(text) != std::string::npos || state_->eof;
  }) && (in_stderr ? state_->err : state_->out).find(text) != std::string::npos;
}

ProcessResult RunProcess(const ProcessOptions& options, std::chrono::milliseconds timeout) {
  Process p(options);
  auto r = p.Wait(timeout);
  if (r) return *r;
  ProcessResult killed = p.Kill(SIGKILL);
  killed.timed_out = true;
  // Overrides the code of a child that exited by itself between the timeout and the kill; its
  // signal and output are kept.
  killed.exit_code = -1;
  return killed;
}

}  // namespace kivo::testing
