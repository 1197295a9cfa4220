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

#include "shell/single_instance.h"

namespace kivo::shell {

struct InstanceLock::Impl {
  int lock_fd = -1;
  int listen_fd = -1;
  std::string socket_path;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
};

namespace {

constexpr auto kConnectWindow = std::chrono::seconds(5);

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

// Reads until EOF, giving up after `timeout_ms` without data.
bool ReadAll(int fd, std::string* out, int timeout_ms) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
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
  ok = ok && ReadAll(fd, &ack, 5000) && ack == "ok";
  close(fd);
  return ok;
}

bool TryLock(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

}  // namespace

std::string InstanceLockDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    struct stat st;
    if (stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) return runtime;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kivo-" + std::to_string(getuid());
  mkdir(dir.c_str(), 0700);
  return dir;
}

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceLock::~InstanceLock() {
  impl_->stopping = true;
  if (impl_->listen_fd >= 0) shutdown(impl_->listen_fd, SHUT_RDWR);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  if (impl_->listen_fd >= 0) close(impl_->listen_fd);
  unlink(impl_->socket_path.c_str());
  if (impl_->lock_fd >= 0) close(impl_->lock_fd);
}

void InstanceLock::Listen(LaunchHandler handler) {
  Impl* impl = impl_.get();
  impl->acceptor = std::thread([impl, handler = std::move(handler)] {
    while (!impl->stopping) {
      pollfd p{impl->listen_fd, POLLIN, 0};
      int r = poll(&p, 1, 200);
      if (r <= 0) continue;
      int conn = accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string message;
      bool got = ReadAll(conn, &message, 5000);
      nlohmann::json j = nlohmann::json::parse(message, nullptr, false);
      std::vector<std::string> args;
      std::string cwd;
      bool valid = got && j.is_object() && j.contains("args") && j["args"].is_array();
      if (valid) {
        for (const auto& a : j["args"]) {
          if (a.is_string()) args.push_back(a.get<std::string>());
        }
        if (j.contains("cwd") && j["cwd"].is_string()) cwd = j["cwd"].get<std::string>();
        WriteAll(conn, "ok");
      }
      close(conn);
      if (valid && handler) {
        std::thread([handler, args = std::move(args), cwd = std::move(cwd)]() mutable {
          handler(std::move(args), std::move(cwd));
        }).detach();
      }
    }
  });
}

AcquireResult AcquireInstanceLock(const std::string& unique_id,
                                  const std::vector<std::string>& args,
                                  const std::string& working_directory) {
  AcquireResult result;
  const std::string dir = InstanceLockDir();
  const std::string lock_path = dir + "/" + unique_id + ".lock";
  const std::string socket_path = dir + "/" + unique_id + ".sock";
  nlohmann::json msg = {{"args", args}, {"cwd", working_directory}};
  const std::string message = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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
