// A small HTTP router over cpp-httplib for servers on the loopback interface.
//
// Routing works on the raw request path, before any percent-decoding: a
// pattern such as "/file/:file" matches exactly one raw segment after
// "/file/", and the parameter is percent-decoded only after the match. So a
// segment holding "%2F" matches and decodes to a value with "/", while a raw
// "/" inside it makes the path miss the route. Anything that matches no route
// (another method, HEAD and OPTIONS included) is answered 404.
//
// Every router carries two middlewares: request logging (one Info line per
// request through the logger, on the standard output stream) and fault
// recovery (an exception escaping a handler is written to the standard error
// stream and answered 500). Forwarding headers (X-Forwarded-For and the like)
// are never consulted; the client address is the socket's peer.
//
// Requests whose Host header does not name this server's loopback address
// ("127.0.0.1:<port>" or "localhost:<port>") are refused with 403 before
// routing, so that a web page cannot reach the server through a DNS name
// rebound to 127.0.0.1.
//
// Byte ranges are not supported: a Range header is ignored and the whole
// answer is sent with status 200.
//
// Threads: register routes before Listen(); after that the route table is
// read-only. Each connection is served on a pool thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivo::core {

class Router {
 public:
  // Decoded path parameters by name (without the colon).
  using Params = std::map<std::string, std::string>;
  // Fills `res` for one matched request. Runs on a connection thread; may
  // throw (the recovery middleware answers 500). `res.status` left unset
  // means 200.
  using Handler = std::function<void(const httplib::Request& req, httplib::Response& res,
                                     const Params& params)>;

  struct Options {
    // Most connections served at the same time; further ones wait for a
    // free thread.
    size_t max_threads = 64;
    // How long one blocked socket write may take before the connection is
    // dropped.
    int write_timeout_seconds = 30;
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

  // Binds a listening socket to `host` and `port` (0: a free port chosen by
  // the system). Returns an error when the address cannot be bound, e.g. when
  // another socket holds the port (even one that allows port sharing). Call
  // at most once.
  Error Listen(const std::string& host, int port);

  // The bound port; 0 before a successful Listen().
  int port() const { return port_; }

  // Serves connections on the bound socket until Stop(). Blocks the calling
  // thread. Requires a successful Listen().
  void Serve();

  // Listen(), then Serve() on a thread owned by the router. Returns the
  // Listen() error, in which case nothing runs.
  Error Start(const std::string& host, int port);

  // Closes the listening socket, lets running requests finish and waits for
  // the connection threads (and the thread of Start) to end. Any thread
  // except a connection thread; safe to call more than once.
  void Stop();

 private:
  struct Route;
  class Server;

  void Dispatch(const httplib::Request& req, httplib::Response& res) const;
  bool HostAllowed(const httplib::Request& req) const;

  std::vector<Route> routes_;
  std::unique_ptr<Server> server_;
  std::atomic<int> port_{0};
  std::thread serve_thread_;
};

// Decodes %XX escapes (two hex digits) of `text`; "+" stays as it is.
// Returns false and leaves `out` unspecified when an escape is malformed.
bool PercentDecode(std::string_view text, std::string& out);

}  // namespace kivo::core
