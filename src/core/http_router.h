// A small HTTP router over cpp-httplib for servers on the loopback interface.
//
// Routing works on the raw request path, before any percent-decoding: a
// pattern such as "/file/:file" matches exactly one raw segment after
// "/file/", and the parameter is percent-decoded only after the match. So a
// segment holding "%2F" matches and decodes to a value with "/", while a raw
// "/" inside it makes the path miss the route. Anything that matches no route
// (another method, HEAD and OPTIONS included) is answered 404.
//
// Access key: a router made with a non-empty Options::access_key answers only
// requests whose first path segment is exactly that key (compared in constant
// time); the routes match the rest of the path. "/<key>/file/x" is routed as
// "/file/x"; anything else is refused with 403 before routing. The key never
// reaches a log line: wherever a request target is logged, its first segment
// is written as "***".
//
// Every router carries two middlewares: request logging (one Info line per
// request through the logger, on the standard output stream) and fault
// recovery (an exception escaping a handler is written to the standard error
// stream and answered 500). Refused requests (any answer of 400 or above, and
// heads the front refuses) are logged one by one only up to
// Options::refusals_logged_per_second; beyond that they are counted, and one
// line per second says how many went unlogged. Forwarding headers
// (X-Forwarded-For and the like) are never consulted; the client address is
// the socket's peer.
//
// Requests whose Host header does not name this server's loopback address
// ("127.0.0.1:<port>" or "localhost:<port>") are refused with 403 before
// routing, so that a web page cannot reach the server through a DNS name
// rebound to 127.0.0.1.
//
// Every answer carries "X-Content-Type-Options: nosniff" and
// "Cross-Origin-Resource-Policy: same-site".
//
// Byte ranges are not supported: a Range header is ignored and the whole
// answer is sent with status 200. A request that carries a body is answered
// and its connection then closed; the body is never read.
//
// Connections. One front thread accepts connections and reads request heads
// without blocking; a request goes to a worker thread only once its head is
// complete, so idle, stalled or slowly dripping clients never hold a worker
// and never delay accepting. The front bounds what a client can make it hold:
// - the request line (Options::max_request_line bytes, else 414), each header
//   line (max_header_line, else 431), the number of header lines
//   (max_header_count, else 431) and the whole head (max_head_bytes, else
//   431); such a connection gets the answer and is closed;
// - the head must be complete within Options::header_timeout of the moment
//   the connection started waiting for it (accepted, or its previous answer
//   sent); bytes arriving do not extend it; then the connection is closed;
// - at most Options::max_connections connections are open; a further one
//   closes an older one that is not being served, connections that sent
//   nothing of their current request first (oldest first), then the oldest
//   with a partial head. When every connection is being served, the new one
//   is closed.
// A connection serves at most 100 requests.
//
// Threads: register routes before Listen(); after that the route table is
// read-only. Handlers run on the worker threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "platform/net.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivo::core {

class Router {
 public:
  // Decoded path parameters by name (without the colon).
  using Params = std::map<std::string, std::string>;
  // Fills `res` for one matched request. Runs on a worker thread; may throw
  // (the recovery middleware answers 500). `res.status` left unset means 200.
  using Handler = std::function<void(const httplib::Request& req, httplib::Response& res,
                                     const Params& params)>;

  struct Options {
    // Worker threads: requests whose heads are complete are served by up to
    // this many at a time; further ones wait for a free worker.
    size_t max_threads = 8;
    // How long one blocked socket write may take before the connection is
    // dropped.
    int write_timeout_seconds = 30;
    // When not empty, the first path segment every request must carry.
    std::string access_key;
    // Open connections at most (see the connection rules above).
    size_t max_connections = 256;
    // Time from the start of a wait to the end of the request head.
    std::chrono::milliseconds header_timeout{10000};
    // Caps on the request head, in bytes (line lengths include the line end).
    size_t max_request_line = 8 * 1024;
    size_t max_header_line = 8 * 1024;
    size_t max_header_count = 100;
    size_t max_head_bytes = 32 * 1024;
    // Refused requests logged one by one per second; the rest are counted.
    size_t refusals_logged_per_second = 10;
  };

  // A router with the request-logging and fault-recovery middlewares and no
  // routes.
  Router();
  explicit Router(const Options& options);
  // Stops serving (see Stop) before the router goes away.
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `handler` for `method` ("GET") and `pattern`: segments
  // separated by "/", each either literal text compared with the raw request
  // segment, or ":name", which matches one non-empty raw segment. Call before
  // Listen().
  void Handle(std::string method, std::string_view pattern, Handler handler);
  void Get(std::string_view pattern, Handler handler) {
    Handle("GET", pattern, std::move(handler));
  }

  // Binds a listening socket to `host` (a numeric IPv4 address or
  // "localhost") and `port` (0: a free port chosen by the system). Returns an
  // error when the address cannot be bound, e.g. when another socket holds
  // the port (even one that allows port sharing). Call at most once.
  Error Listen(const std::string& host, int port);

  // The bound port; 0 before a successful Listen().
  int port() const { return port_; }

  // Serves connections on the bound socket until Stop(). Blocks the calling
  // thread, which becomes the front thread. Requires a successful Listen().
  void Serve();

  // Listen(), then Serve() on a thread owned by the router. Returns the
  // Listen() error, in which case nothing runs.
  Error Start(const std::string& host, int port);

  // Closes the listening socket and every waiting connection, lets running
  // requests finish and waits for the workers and the front thread to end.
  // Any thread except a worker; safe to call more than once.
  void Stop();

 private:
  struct Route;
  class Server;
  class Front;

  void Dispatch(const httplib::Request& req, httplib::Response& res) const;
  bool HostAllowed(const httplib::Request& req) const;
  bool KeyAllowed(std::string_view first_segment) const;
  // The target as it may be logged: the access key's segment replaced.
  std::string LoggableTarget(std::string_view target) const;
  void LogAnswer(const httplib::Request& req, const httplib::Response& res);
  // Logs `line` (an Info message) for a refusal, or counts it when this
  // second's share is used up.
  void LogRefusal(std::string line);
  // Logs how many refusals went unlogged once their second is over. Called
  // by the front at least once a second while any are counted.
  void SummariseRefusals(bool force);

  const Options options_;
  std::vector<Route> routes_;
  std::unique_ptr<Server> server_;
  std::atomic<int> port_{0};
  platform::Socket listen_fd_ = platform::kNoSocket;
  std::thread serve_thread_;

  // Serve/Stop hand-shake.
  std::mutex state_mu_;
  std::condition_variable state_cv_;
  bool stop_requested_ = false;
  bool serving_ = false;
  Front* front_ = nullptr;  // while serving

  // Refusal counting.
  std::mutex refusal_mu_;
  std::chrono::steady_clock::time_point refusal_window_{};
  size_t refusals_logged_ = 0;
  size_t refusals_unlogged_ = 0;
};

// Decodes %XX escapes (two hex digits) of `text`; "+" stays as it is.
// Returns false and leaves `out` unspecified when an escape is malformed.
bool PercentDecode(std::string_view text, std::string& out);

}  // namespace kivo::core
