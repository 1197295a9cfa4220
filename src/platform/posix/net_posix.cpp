/*
 * Wraps non-blocking TCP sockets, a pipe for waking and an epoll loop. Listen makes a listening
 * IPv4 socket, Accept takes connections from it, and Receive and Send move bytes and turn errno
 * into an IoStatus. A caller that gets kWouldBlock can wait for one socket with WaitReady, or
 * register many with a Poller and collect their tags from Wait. Another thread interrupts that
 * wait through Poller::Wake, which writes to an eventfd registered beside the sockets under a null
 * tag.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file.h"
#include "platform/net.h"

namespace kivo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from now until `deadline`, at least 0, at most a day.
int MillisUntil(Clock::time_point deadline) {
  // The cast drops fractions, so 0.9 ms left gives 0. The cap keeps the value inside an int: 30
  // days is 2592000000 ms, more than 2147483647.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 86400000 ? 86400000 : static_cast<int>(left);
}

// For a family other than IPv4 and IPv6, ip becomes empty and port keeps its value. Ports arrive
// in network byte order, so the bytes 1F 90 become 8080.
void AddressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

// Reads errno, so it must run before another call can change it.
Error SystemFailure(const char* operation) {
  return Error(std::string(operation) + ": " + std::strerror(errno));
}

// Must follow the system call directly, as it reads errno. Zero counts as kDone: from Receive with
// a non-empty buffer it means the peer has ended its stream.
IoStatus StatusOf(ssize_t n, size_t* count) {
  if (n >= 0) {
    *count = static_cast<size_t>(n);
    return IoStatus::kDone;
  }
  *count = 0;
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return IoStatus::kWouldBlock;
  return IoStatus::kFailed;
}

}  // namespace

void CloseSocket(Socket socket) {
  if (socket >= 0) ::close(socket);
}

Result<Listener> Listen(const std::string& host, int port, int backlog) {
  const std::string where = "cannot listen on " + host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (gai != 0 || found == nullptr) return {{}, Error(where + ": " + ::gai_strerror(gai))};
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    ::freeaddrinfo(found);
    return {{}, Error(where + ": " + std::strerror(err))};
  }
  // Only SO_REUSEADDR: SO_REUSEPORT would let this server bind a port another
  // process already listens on and share its connections.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const bool bound =
      ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, backlog) == 0;
  // Saved before freeaddrinfo, which may change errno. When bind fails, listen is skipped, so this
  // is the reason of whichever call failed.
  const int err = errno;
  ::freeaddrinfo(found);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // Asks for the real port: with port 0 the system picks a free one, and the Listener reports
  // that.
  if (!bound || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int why = bound ? errno : err;
    ::close(fd);
    return {{}, Error(where + ": " + std::strerror(why))};
  }
  return {Listener{fd, ntohs(addr.sin_port)}, Error()};
}

AcceptStatus Accept(Socket listener, Accepted* out) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // On Linux the new socket does not inherit the listener's non-blocking mode, so both flags are
  // asked for here.
  const int fd =
      ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // These concern a single attempt; another connection may be waiting, so the caller can try
    // again at once.
    if (errno == EINTR || errno == ECONNABORTED) return AcceptStatus::kRetry;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      return AcceptStatus::kOutOfHandles;
    }
    // Covers an empty queue (EAGAIN) as well as the remaining errors.
    return AcceptStatus::kNone;
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  *out = Accepted{};
  out->socket = fd;
  AddressOf(addr, out->remote_ip, out->remote_port);
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
    AddressOf(local, out->local_ip, out->local_port);
  }
  return AcceptStatus::kAccepted;
}

IoStatus Receive(Socket socket, char* buffer, size_t length, size_t* count) {
  return StatusOf(::recv(socket, buffer, length, 0), count);
}

IoStatus Send(Socket socket, const char* data, size_t length, size_t* count) {
  // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE, hence kFailed, instead of
  // raising SIGPIPE, which by default ends the process.
  return StatusOf(::send(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT), count);
}

void ShutdownWrite(Socket socket) { ::shutdown(socket, SHUT_WR); }

// The timeout is worked out anew after an interruption, so signals do not lengthen the wait. A
// socket error or hang-up also counts as ready; the following Receive or Send reports it.
bool WaitReady(Socket socket, bool for_write, Clock::time_point deadline) {
  for (;;) {
    pollfd p{socket, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    const int n = ::poll(&p, 1, MillisUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

Result<WakeChannel> OpenWakeChannel() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {{}, SystemFailure("pipe")};
  return {WakeChannel{fds[0], fds[1]}, Error()};
}

void SignalWakeChannel(const WakeChannel& channel) {
  const char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(channel.write_end, &byte, 1);
}

Result<std::unique_ptr<Poller>> Poller::Create() {
  const int poll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (poll_fd < 0) return {nullptr, SystemFailure("epoll_create1")};
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    // Built before close, which could overwrite errno.
    Error err = SystemFailure("eventfd");
    ::close(poll_fd);
    return {nullptr, err};
  }
  // From here the poller owns both descriptors, so its destructor closes them if the registration
  // below fails.
  std::unique_ptr<Poller> poller(new Poller(poll_fd, wake_fd));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (::epoll_ctl(poll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
    return {nullptr, SystemFailure("epoll_ctl")};
  }
  return {std::move(poller), Error()};
}

Poller::~Poller() {
  ::close(poll_fd_);
  ::close(wake_fd_);
}

// The tag must not be null, since Wait takes null for the wake event. Without EPOLLET the
// registration is level-triggered: a socket with unread data is reported again by the next Wait.
Error Poller::Add(Socket socket, void* tag) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = tag;
  if (::epoll_ctl(poll_fd_, EPOLL_CTL_ADD, socket, &ev) != 0) {
    return SystemFailure("epoll_ctl");
  }
  return Error();
}

void Poller::Remove(Socket socket) { ::epoll_ctl(poll_fd_, EPOLL_CTL_DEL, socket, nullptr); }

// Appends to ready without clearing it. At most 64 events are taken per call, and an interruption
// by a signal counts as success with nothing appended.
Error Poller::Wait(int timeout_ms, std::vector<void*>* ready) {
  epoll_event events[64];
  const int n = ::epoll_wait(poll_fd_, events, 64, timeout_ms);
  if (n < 0) return errno == EINTR ? Error() : SystemFailure("epoll_wait");
  for (int i = 0; i < n; ++i) {
    // One read returns the counter and resets it, so three Wakes before a Wait give a single
    // event; the next read fails with EAGAIN and ends the loop. The null tag is passed on as well,
    // telling the caller it was woken.
    if (events[i].data.ptr == nullptr) {
      uint64_t count;
      while (::read(wake_fd_, &count, sizeof count) > 0) {
      }
    }
    ready->push_back(events[i].data.ptr);
  }
  return Error();
}

void Poller::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

}  // namespace kivo::platform
