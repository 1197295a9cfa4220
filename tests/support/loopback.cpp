/*
 * Opens TCP sockets to this machine's own address and carries raw HTTP text over them. RawExchange
 * connects through ConnectLoopback, sends the request and gathers bytes until AnswerComplete
 * accepts them, the connection ends or the deadline passes; Parse then fills the RawResponse from
 * whatever arrived. Calls share no state: each keeps its buffers in locals and closes its own
 * socket, except ConnectLoopback, which hands the socket to its caller.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace kivo::testing {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// True once `raw` holds a whole answer with a Content-Length (the server may
// keep the connection open after it).
bool AnswerComplete(const std::string& raw) {
  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  // Keeps the CRLF that ends the last header. The search below starts with a CRLF too, so the name
  // matches at the start of a line and not inside another header's value.
  std::string head = raw.substr(0, head_end + 2);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return false;
  const size_t length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
  // The 4 is the blank-line separator: with head_end 40 and a length of 5, the answer is whole at
  // 49 bytes.
  return raw.size() >= head_end + 4 + length;
}

// Fills `res` from the bytes of an answer; leaves it as is when they hold no
// status line and headers.
void Parse(const std::string& raw, RawResponse* res) {
  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return;
  const size_t sp = raw.find(' ');
  res->status = std::atoi(raw.c_str() + sp + 1);
  size_t line = raw.find("\r\n") + 2;
  // The last header's CRLF begins at head_end, so stepping past it ends the loop.
  while (line < head_end) {
    size_t eol = raw.find("\r\n", line);
    std::string h = raw.substr(line, eol - line);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string name = h.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < h.size() && h[v] == ' ') ++v;
      res->headers.emplace(name, h.substr(v));
    }
    line = eol + 2;
  }
  res->body = raw.substr(head_end + 4);
}

}  // namespace

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Port 0 lets the kernel choose; getsockname reads the choice back. Closing the socket gives up
  // the port, so another program may take it before the caller does.
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string RawResponse::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

RawResponse RawExchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
  RawResponse res;
  const int fd = ConnectLoopback(port);
  if (fd < 0) return res;
  res.connected = true;
  size_t off = 0;
  while (off < request.size()) {
    // send may take part of the bytes, hence the offset. MSG_NOSIGNAL makes a closed peer an error
    // here instead of a SIGPIPE that could end the test process.
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      res.timed_out = true;
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the server closed, a negative value an error. Both leave timed_out false.
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
    if (AnswerComplete(raw)) break;
  }
  ::close(fd);
  Parse(raw, &res);
  return res;
}

void SendAndClose(int port, const std::string& request) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::close(fd);
}

}  // namespace kivo::testing
