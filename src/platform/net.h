// TCP sockets for a server on the loopback interface: a listening socket,
// non-blocking accepted connections, their reads and writes, a wait for one
// socket and a readiness poller over many, behind one contract per function
// so that each platform supplies its own implementation
// (posix/net_posix.cpp here). What to do with the bytes (parsing, limits,
// deadlines) belongs to the caller.
//
// Failures are values, as in platform/file.h. Writing to a connection whose
// peer has gone returns an error; it never raises a signal.
//
// Threads: the functions may be called from any thread; one socket is used
// by one thread at a time, except Poller::Wake (any thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace kivo::platform {

// The system's handle of a socket (a descriptor here; the same type as
// cpp-httplib's socket_t).
#ifdef _WIN32
using Socket = uintptr_t;
inline constexpr Socket kNoSocket = ~Socket{0};
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

// Closes `socket` (nothing for kNoSocket). A socket in a Poller leaves it.
void CloseSocket(Socket socket);

// A bound, listening, non-blocking TCP socket on an IPv4 address.
struct Listener {
  Socket socket = kNoSocket;
  int port = 0;  // the bound port
};

// Binds `host` (a numeric IPv4 address or "localhost") and `port` (0: a free
// port chosen by the system), without port sharing (a port another socket
// listens on, even one that allows sharing, is refused), and listens with a
// queue of `backlog` connections. Fails with "cannot listen on
// <host>:<port>: <reason>". The caller owns the socket (CloseSocket).
Result<Listener> Listen(const std::string& host, int port, int backlog);

// One accepted connection: non-blocking, with small writes sent at once
// (no Nagle delay), not inherited by started programs. The caller owns the
// socket.
struct Accepted {
  Socket socket = kNoSocket;
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;
};

// How an Accept ended.
enum class AcceptStatus {
  kAccepted,        // `*out` holds the connection
  kRetry,           // interrupted, or the client gave up meanwhile: try again
  kNone,            // no connection is waiting (or another failure)
  kOutOfHandles,    // the process or system has no handle or memory to spare
};

// Accepts one waiting connection of `listener` without waiting.
AcceptStatus Accept(Socket listener, Accepted* out);

// The outcome of a read or a write on a non-blocking socket.
enum class IoStatus {
  kDone,        // `*count` bytes moved (for a read, 0 means the peer closed)
  kWouldBlock,  // nothing can move now, or interrupted: wait and try again
  kFailed,      // the connection is broken
};

// Reads up to `length` bytes into `buffer` (the caller's).
IoStatus Receive(Socket socket, char* buffer, size_t length, size_t* count);

// Writes up to `length` bytes of `data`; the system may take fewer.
IoStatus Send(Socket socket, const char* data, size_t length, size_t* count);

// Sends no more: the peer reads the end of the stream after what was sent.
void ShutdownWrite(Socket socket);

// Waits until `socket` can be read (or, with `for_write`, written) or
// `deadline` passes. True when it is ready (or has failed, which the next
// read or write reports).
bool WaitReady(Socket socket, bool for_write, std::chrono::steady_clock::time_point deadline);

// A pair of connected handles whose read end a select- or poll-based loop
// (e.g. cpp-httplib's own accept loop) can watch, and whose write end wakes
// it. The caller owns both (CloseSocket).
struct WakeChannel {
  Socket read_end = kNoSocket;
  Socket write_end = kNoSocket;
};

// A new wake channel. Fails with the system's reason.
Result<WakeChannel> OpenWakeChannel();

// Makes the read end of the channel readable. Any thread.
void SignalWakeChannel(const WakeChannel& channel);

// Waits for many sockets at once to become readable (or to be closed by
// their peer), and for Wake. One thread waits; Wake may come from any.
class Poller {
 public:
  // A poller watching nothing yet. Fails with the system's reason.
  static Result<std::unique_ptr<Poller>> Create();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Watches `socket` for reading; Wait reports it by `tag` (not nullptr).
  // Fails when the system refuses (e.g. it is watched already).
  Error Add(Socket socket, void* tag);

  // Stops watching `socket`.
  void Remove(Socket socket);

  // Waits up to `timeout_ms` milliseconds (at least one event is not
  // required) and appends to `*ready` the tags of the sockets that are
  // ready, and nullptr once when Wake was called since the last Wait.
  // Returns an error only when waiting failed for good; an interruption
  // returns with nothing ready.
  Error Wait(int timeout_ms, std::vector<void*>* ready);

  // Makes the current or next Wait return. Any thread.
  void Wake();

 private:
  Poller(int poll_fd, int wake_fd) : poll_fd_(poll_fd), wake_fd_(wake_fd) {}
  int poll_fd_;
  int wake_fd_;
};

}  // namespace kivo::platform
