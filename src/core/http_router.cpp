#include "core/http_router.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "common/log.h"

namespace kivo::core {
namespace {

// Pending connections the kernel queues before accept (httplib itself asks
// for 5, which drops connections under any burst).
constexpr int kListenBacklog = 1024;
// Requests one connection may carry before it is closed.
constexpr size_t kKeepAliveMaxCount = 100;

// Connection threads, started on demand up to a limit and kept until
// shutdown. httplib's own pool starts a fixed number of threads up front.
class ConnectionPool : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(size_t max_threads) : max_threads_(max_threads > 0 ? max_threads : 1) {}

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        // No new thread: the job waits for a running one. With none at all
        // it runs here, on the accepting thread.
        if (threads_.empty()) {
          auto job = std::move(jobs_.back());
          jobs_.pop_back();
          lock.unlock();
          job();
          return;
        }
      }
    }
    lock.unlock();
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, nothing left
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// When the request currently served on this thread reached the router, for
// the latency in the request log. Unset for requests that failed to parse.
thread_local std::chrono::steady_clock::time_point t_request_start;
thread_local bool t_request_started = false;

// `text` with control bytes written as %XX, so that a request cannot forge
// extra log lines.
std::string Printable(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void LogRequest(const httplib::Request& req, const httplib::Response& res) {
  std::string latency = "-";
  if (t_request_started) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - t_request_start)
                            .count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3fms", static_cast<double>(micros) / 1000.0);
    latency = buf;
    t_request_started = false;
  }
  // Requests that failed to parse may lack any of these.
  const std::string remote = req.remote_addr.empty() ? "-" : req.remote_addr;
  const std::string request = req.method.empty() && req.target.empty()
                                  ? "-"
                                  : Printable(req.method) + " " + Printable(req.target);
  log::Info("[HTTP] " + std::to_string(res.status) + " | " + latency + " | " + remote + " | " +
            request);
}

// Writes all of `text` to the standard error stream in as few writes as the
// system allows, so that lines of concurrent requests do not interleave.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void RecoverFault(const httplib::Request& req, httplib::Response& res, std::exception_ptr fault) {
  std::string what = "unknown exception";
  try {
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  WriteStderr("[Recovery] fault while serving " + Printable(req.method) + " " +
              Printable(req.target) + ": " + Printable(what) + "\n");
  // Nothing the handler set before the fault is sent.
  res = httplib::Response();
  res.status = 500;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits a path that starts with "/" into its segments (a trailing "/" gives
// a last, empty segment). Returns false for anything else, e.g. "*" or an
// absolute URI.
bool SplitPath(std::string_view path, std::vector<std::string_view>& segments) {
  segments.clear();
  if (path.empty() || path[0] != '/') return false;
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void PlainAnswer(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

bool PercentDecode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int hi = HexValue(text[i + 1]);
    const int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

struct Router::Route {
  std::string method;
  // Pattern segments; those starting with ':' are parameters.
  std::vector<std::string> segments;
  Handler handler;
};

// httplib's server with access to its listening socket, which it keeps
// protected.
class Router::Server : public httplib::Server {
 public:
  ~Server() override {
    // A socket that was bound but never served is still open here.
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) ::close(sock);
  }
  socket_t listen_socket() const { return svr_sock_; }

  std::atomic<bool> serving{false};
};

Router::Router() : Router(Options{}) {}

Router::Router(const Options& options) : server_(std::make_unique<Server>()) {
  const size_t max_threads = options.max_threads;
  server_->new_task_queue = [max_threads] { return new ConnectionPool(max_threads); };
  // Only SO_REUSEADDR: httplib's default also sets SO_REUSEPORT, which lets
  // this server bind a port another process already listens on and share
  // its connections.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Headers and body go out in separate writes; without this, small answers
  // wait for the peer's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(kKeepAliveMaxCount);
  server_->set_write_timeout(options.write_timeout_seconds, 0);
  server_->set_logger(LogRequest);
  server_->set_exception_handler(RecoverFault);
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    t_request_start = std::chrono::steady_clock::now();
    t_request_started = true;
    // No byte ranges: with them cleared httplib answers 200 with everything.
    // (The request object is httplib's own mutable local; only the view
    // handed to this callback is const.)
    const_cast<httplib::Request&>(req).ranges.clear();
    Dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
}

Router::~Router() { Stop(); }

void Router::Handle(std::string method, std::string_view pattern, Handler handler) {
  Route route;
  route.method = std::move(method);
  std::vector<std::string_view> segments;
  SplitPath(pattern, segments);
  for (std::string_view s : segments) route.segments.emplace_back(s);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

bool Router::HostAllowed(const httplib::Request& req) const {
  if (req.get_header_value_count("Host") != 1) return false;
  const std::string host = Lower(req.get_header_value("Host"));
  const std::string port = ":" + std::to_string(port_.load());
  return host == "127.0.0.1" + port || host == "localhost" + port;
}

void Router::Dispatch(const httplib::Request& req, httplib::Response& res) const {
  if (!HostAllowed(req)) {
    PlainAnswer(res, 403, "403 forbidden: unknown host\n");
    return;
  }
  const std::string_view target = req.target;
  std::vector<std::string_view> segments;
  if (!SplitPath(target.substr(0, target.find('?')), segments)) {
    PlainAnswer(res, 404, "404 page not found\n");
    return;
  }
  for (const Route& route : routes_) {
    if (route.method != req.method || route.segments.size() != segments.size()) continue;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      const std::string& want = route.segments[i];
      match = (!want.empty() && want[0] == ':') ? !segments[i].empty() : want == segments[i];
    }
    if (!match) continue;
    Params params;
    for (size_t i = 0; i < segments.size(); ++i) {
      const std::string& want = route.segments[i];
      if (want.empty() || want[0] != ':') continue;
      std::string value;
      if (!PercentDecode(segments[i], value)) {
        PlainAnswer(res, 400, "400 bad request: malformed percent escape\n");
        return;
      }
      params[want.substr(1)] = std::move(value);
    }
    route.handler(req, res, params);
    return;
  }
  PlainAnswer(res, 404, "404 page not found\n");
}

Error Router::Listen(const std::string& host, int port) {
  if (port_ != 0) return Error("already listening on port " + std::to_string(port_.load()));
  errno = 0;
  int bound = port;
  if (port == 0) {
    bound = server_->bind_to_any_port(host);
  } else if (!server_->bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound <= 0) {
    const int err = errno;
    std::string text = "cannot listen on " + host + ":" + std::to_string(port);
    if (err != 0) text += std::string(": ") + std::strerror(err);
    return Error(text);
  }
  ::listen(server_->listen_socket(), kListenBacklog);
  port_ = bound;
  return Error();
}

void Router::Serve() {
  // A peer that goes away during a write must fail that write, not end the
  // process: SIGPIPE stays blocked on this thread and on the connection
  // threads it starts (they inherit the mask).
  sigset_t pipe, saved;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &saved);
  server_->serving = true;
  server_->listen_after_bind();
  server_->serving = false;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

Error Router::Start(const std::string& host, int port) {
  if (Error err = Listen(host, port)) return err;
  server_->serving = true;  // for Stop() until the thread gets going
  serve_thread_ = std::thread([this] { Serve(); });
  return Error();
}

void Router::Stop() {
  // A serve loop that is about to start would miss stop(); wait until it
  // runs (or has ended).
  while (server_->serving && !server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (server_->is_running()) server_->stop();
  if (serve_thread_.joinable()) serve_thread_.join();
}

}  // namespace kivo::core
