#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/bound_object.h"
#include "shell/single_instance.h"

namespace kivo::shell {

struct InstanceLock::Impl {
  int lock_fd = -1;
  int listen_fd = -1;
  std::string socket_path;
  std::atomic<bool> stopping{false};
  // Connections being read; shared with their threads, which may outlive
  // the lock.
  std::shared_ptr<std::atomic<int>> clients = std::make_shared<std::atomic<int>>(0);
  std::thread acceptor;
};

namespace {

constexpr auto kConnectWindow = std::chrono::seconds(5);
// A later start sends its few hundred bytes at once; a client that has not
// sent its whole message by then is dropped.
constexpr auto kClientDeadline = std::chrono::seconds(2);
// Clients read at the same time; more are closed at once.
constexpr int kMaxClients = 64;

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until EOF; gives up at `deadline`, however the data trickles in.
bool ReadAll(int fd, std::string* out, std::chrono::steady_clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > (1u << 20)) return false;
  }
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Sends the launch to the holder. True once the holder acknowledged it.
bool Forward(const std::string& socket_path, const std::string& message) {
  sockaddr_un addr;
  if (!FillAddress(socket_path, &addr)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            WriteAll(fd, message) && shutdown(fd, SHUT_WR) == 0;
  std::string ack;
  ok = ok && ReadAll(fd, &ack, std::chrono::steady_clock::now() + std::chrono::seconds(5)) &&
       ack == "ok";
  close(fd);
  return ok;
}

bool TryLock(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

}  // namespace

namespace {

// True when `dir` is a real folder (not a link) owned by this user that no
// other user may enter or write to.
bool IsPrivateDir(const std::string& dir) {
  struct stat st;
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

// Creates `dir` with mode 0700 when missing; true when it is then private to
// this user. A folder someone else made (or made open to others) is never used.
bool PrivateDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return IsPrivateDir(dir);
}

}  // namespace

Result<std::string> InstanceLockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && IsPrivateDir(runtime)) return {runtime, Error()};
  const std::string uid = std::to_string(geteuid());
  const char* tmp = std::getenv("TMPDIR");
  std::string tried = std::string(tmp && *tmp ? tmp : "/tmp") + "/kivo-" + uid;
  if (PrivateDir(tried)) return {tried, Error()};
  // Someone else holds that name (or it is open to others): a folder under
  // the user's own cache folder instead.
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::string base = cache && *cache ? cache : (home && *home ? std::string(home) + "/.cache" : "");
  if (!base.empty()) {
    mkdir(base.c_str(), 0700);
    std::string fallback = base + "/kivo-run-" + uid;
    if (PrivateDir(fallback)) return {fallback, Error()};
    tried += " or " + fallback;
  }
  return {std::string(),
          Error(ErrorCode::kPermissionDenied,
                "no private folder for the single-instance lock: " + tried +
                    " is not a folder owned by this user with mode 0700, and XDG_RUNTIME_DIR is "
                    "not set to one")};
}

std::string InstanceLockDir() { return InstanceLockFolder().value; }

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceLock::~InstanceLock() {
  impl_->stopping = true;
  if (impl_->listen_fd >= 0) shutdown(impl_->listen_fd, SHUT_RDWR);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  if (impl_->listen_fd >= 0) close(impl_->listen_fd);
  unlink(impl_->socket_path.c_str());
  if (impl_->lock_fd >= 0) close(impl_->lock_fd);
}

namespace {

// Reads one later start's message from `conn` (which this takes over) within
// kClientDeadline in all and acknowledges it. False when it did not come in
// time or is not a launch message.
bool ReadLaunch(int conn, std::vector<std::string>* args, std::string* cwd) {
  std::string message;
  bool got = ReadAll(conn, &message, std::chrono::steady_clock::now() + kClientDeadline);
  nlohmann::json j = nlohmann::json::parse(message, nullptr, false);
  bool valid = got && j.is_object() && j.contains("args") && j["args"].is_array();
  if (valid) {
    for (const auto& a : j["args"]) {
      if (a.is_string()) args->push_back(PathFromPage(a.get_ref<const std::string&>()));
    }
    if (j.contains("cwd") && j["cwd"].is_string()) {
      *cwd = PathFromPage(j["cwd"].get_ref<const std::string&>());
    }
    WriteAll(conn, "ok");
  }
  close(conn);
  return valid;
}

}  // namespace

void InstanceLock::Listen(LaunchHandler handler) {
  Impl* impl = impl_.get();
  impl->acceptor = std::thread([impl, handler = std::move(handler)] {
    while (!impl->stopping) {
      pollfd p{impl->listen_fd, POLLIN, 0};
      int r = poll(&p, 1, 200);
      if (r <= 0) continue;
      int conn = accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // Each client is read on a thread of its own, so one that sends slowly
      // (or not at all) never holds up the next start.
      if (impl->clients->fetch_add(1) >= kMaxClients) {
        impl->clients->fetch_sub(1);
        close(conn);
        continue;
      }
      std::thread([clients = impl->clients, conn, handler] {
        std::vector<std::string> args;
        std::string cwd;
        bool valid = ReadLaunch(conn, &args, &cwd);
        clients->fetch_sub(1);
        if (valid && handler) handler(std::move(args), std::move(cwd));
      }).detach();
    }
  });
}

AcquireResult AcquireInstanceLock(const std::string& unique_id,
                                  const std::vector<std::string>& args,
                                  const std::string& working_directory) {
  AcquireResult result;
  Result<std::string> folder = InstanceLockFolder();
  if (folder.error) {
    result.error = folder.error;
    return result;
  }
  const std::string& dir = folder.value;
  const std::string lock_path = dir + "/" + unique_id + ".lock";
  const std::string socket_path = dir + "/" + unique_id + ".sock";
  // Arguments and folder may hold any bytes: sent in the paths' text form.
  nlohmann::json msg = {{"args", nlohmann::json::array()}, {"cwd", PathToPage(working_directory)}};
  for (const std::string& a : args) msg["args"].push_back(PathToPage(a));
  const std::string message = msg.dump();

  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    result.error = Error(ErrnoText("cannot open " + lock_path));
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + kConnectWindow;
  for (;;) {
    if (TryLock(fd)) {
      // First instance: a socket left by a holder that died is stale.
      unlink(socket_path.c_str());
      auto impl = std::make_unique<InstanceLock::Impl>();
      impl->lock_fd = fd;
      impl->socket_path = socket_path;
      sockaddr_un addr;
      int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (lfd < 0 || !FillAddress(socket_path, &addr) ||
          bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 16) != 0) {
        result.error = Error(ErrnoText("cannot listen on " + socket_path));
        if (lfd >= 0) close(lfd);
        close(fd);
        return result;
      }
      impl->listen_fd = lfd;
      result.lock.reset(new InstanceLock(std::move(impl)));
      return result;
    }
    // Another process holds the lock; it may still be setting up its socket.
    if (Forward(socket_path, message)) {
      close(fd);
      result.forwarded = true;
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      result.error = Error("another instance holds the lock but does not answer");
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kivo::shell
