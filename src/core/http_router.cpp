#include "core/http_router.h"

#include <httplib.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <unordered_map>
#include <utility>

#include "common/log.h"
#include "platform/net.h"
#include "platform/process.h"

namespace kivo::core {
namespace {

using Clock = std::chrono::steady_clock;

// Pending connections the kernel queues before accept.
constexpr int kListenBacklog = 1024;
// Requests one connection may carry before it is closed.
constexpr size_t kKeepAliveMaxCount = 100;
// Largest request body httplib would read (no route reads one; larger ones
// are refused with 413 unread).
constexpr size_t kPayloadMaxLength = 64 * 1024;
// A refused connection is drained for at most this long and this many bytes
// after its answer, so that the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 256 * 1024;
// While accept fails for lack of descriptors and nothing can be closed.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Connections accepted per turn of the front loop.
constexpr int kAcceptsPerTurn = 256;

// Headers every answer carries.
constexpr const char* kNoSniff = "X-Content-Type-Options";
constexpr const char* kResourcePolicy = "Cross-Origin-Resource-Policy";

// When the request currently served on this thread reached the router, for
// the latency in the request log. Unset for requests that failed to parse.
thread_local Clock::time_point t_request_start;
thread_local bool t_request_started = false;
// Set while routing when the connection must close after the answer.
thread_local bool t_close_after = false;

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

// Milliseconds from now until `deadline`, at least 0, at most a day.
int MillisUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 86400000 ? 86400000 : static_cast<int>(left);
}

// One connection's request bytes as httplib reads them: first what the front
// already read, then the socket, with every read ending at a fixed deadline.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(platform::Socket fd, std::string buffered, Clock::time_point read_deadline,
             std::chrono::milliseconds write_timeout, const std::string& remote_ip,
             int remote_port, const std::string& local_ip, int local_port)
      : fd_(fd),
        buffered_(std::move(buffered)),
        read_deadline_(read_deadline),
        write_timeout_(write_timeout),
        remote_ip_(remote_ip),
        remote_port_(remote_port),
        local_ip_(local_ip),
        local_port_(local_port) {}

  bool is_readable() const override {
    return pos_ < buffered_.size() || platform::WaitReady(fd_, false, read_deadline_);
  }
  bool is_writable() const override {
    return platform::WaitReady(fd_, true, Clock::now() + write_timeout_);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < buffered_.size()) {
      const size_t n = std::min(size, buffered_.size() - pos_);
      std::memcpy(ptr, buffered_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      if (!platform::WaitReady(fd_, false, read_deadline_)) return -1;
      size_t n = 0;
      const platform::IoStatus status = platform::Receive(fd_, ptr, size, &n);
      if (status == platform::IoStatus::kWouldBlock) continue;
      return status == platform::IoStatus::kDone ? static_cast<ssize_t>(n) : -1;
    }
  }
  ssize_t write(const char* ptr, size_t size) override {
    const Clock::time_point deadline = Clock::now() + write_timeout_;
    for (;;) {
      size_t n = 0;
      const platform::IoStatus status = platform::Send(fd_, ptr, size, &n);
      if (status == platform::IoStatus::kDone) return static_cast<ssize_t>(n);
      if (status == platform::IoStatus::kFailed) return -1;
      if (!platform::WaitReady(fd_, true, deadline)) return -1;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return fd_; }

  // The bytes read ahead of what httplib consumed: the start of the next
  // request.
  std::string Leftover() const { return buffered_.substr(std::min(pos_, buffered_.size())); }

 private:
  const platform::Socket fd_;
  const std::string buffered_;
  size_t pos_ = 0;
  const Clock::time_point read_deadline_;
  const std::chrono::milliseconds write_timeout_;
  const std::string& remote_ip_;
  const int remote_port_;
  const std::string& local_ip_;
  const int local_port_;
};

const char* ReasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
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

// httplib's server, used only to parse requests, run the middlewares and
// write answers. httplib streams a body from a content provider only while
// the server counts as running, which only its own accept loop sets; so that
// loop runs, idle, over the read end of a wake channel that is signalled
// only to end it (it never accepts anything).
class Router::Server : public httplib::Server {
 public:
  using httplib::Server::process_request;

  Server() {
    new_task_queue = [] { return new NoTasks; };
    // The loop polls its "listening" descriptor before each accept; it only
    // wakes when StopIdleLoop writes to the pipe.
    set_idle_interval(3600, 0);
  }

  // Starts the idle loop on a thread of its own and returns once the server
  // counts as running. The error when no channel or thread could be made.
  Error StartIdleLoop() {
    Result<platform::WakeChannel> channel = platform::OpenWakeChannel();
    if (channel.error) return channel.error;
    idle_channel_ = channel.value;
    svr_sock_ = idle_channel_.read_end;
    try {
      idle_thread_ = std::thread([this] { listen_after_bind(); });
    } catch (const std::system_error& e) {
      platform::CloseSocket(svr_sock_.exchange(INVALID_SOCKET));
      platform::CloseSocket(idle_channel_.write_end);
      idle_channel_ = {};
      return Error(std::string("no thread: ") + e.what());
    }
    while (!is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Error();
  }

  // Ends the idle loop (stop() closes the read end; the signal wakes the
  // poll, after which the loop finds no socket and returns).
  void StopIdleLoop() {
    if (!idle_thread_.joinable()) return;
    stop();
    platform::SignalWakeChannel(idle_channel_);
    idle_thread_.join();
    platform::CloseSocket(idle_channel_.write_end);
    idle_channel_ = {};
  }

 private:
  // The idle loop never hands out work.
  class NoTasks : public httplib::TaskQueue {
   public:
    void enqueue(std::function<void()>) override {}
    void shutdown() override {}
  };

  platform::WakeChannel idle_channel_;
  std::thread idle_thread_;
};

// The front: accepts connections and reads request heads on one thread
// (a readiness poller), hands complete heads to the workers and takes connections back
// from them for their next request. Connections waiting for a head sit in
// `waiting_` in the order their waits began, which is also the order of their
// deadlines; refused ones that are being drained sit in `closing_`.
class Router::Front {
 public:
  Front(Router& router, platform::Socket listen_fd) : router_(router), opts_(router.options_), listen_fd_(listen_fd) {}
  ~Front() { Shutdown(); }
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Sets up the poller and the workers. False (with the reason logged) when
  // the system refuses.
  bool Init() {
    Result<std::unique_ptr<platform::Poller>> poller = platform::Poller::Create();
    if (poller.error) {
      log::Error("[HTTP] cannot serve: ", poller.error);
      return false;
    }
    poller_ = std::move(poller.value);
    ResumeAccept();
    if (Error err = router_.server_->StartIdleLoop()) {
      log::Error("[HTTP] cannot serve: ", err);
      return false;
    }
    const size_t workers = opts_.max_threads > 0 ? opts_.max_threads : 1;
    for (size_t i = 0; i < workers; ++i) {
      try {
        workers_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        if (workers_.empty()) {
          log::Error("[HTTP] cannot serve: no worker thread");
          return false;
        }
        break;
      }
    }
    return true;
  }

  // Any thread.
  void RequestStop() {
    stop_ = true;
    Wake();
  }

  void Run() {
    std::vector<void*> ready;
    while (!stop_) {
      ready.clear();
      if (Error err = poller_->Wait(NextTimeout(), &ready)) {
        log::Error("[HTTP] serving stopped: ", err);
        return;
      }
      for (size_t i = 0; i < ready.size() && !stop_; ++i) {
        void* tag = ready[i];
        if (tag == &listen_fd_) {
          AcceptSome();
        } else if (tag == nullptr) {
          TakeReturned();
        } else {
          Conn* conn = static_cast<Conn*>(tag);
          // An earlier event of this turn may have closed or handed it on.
          if (live_.count(conn) != 0 && conn->state != State::kBusy) OnReadable(*conn);
        }
      }
      Expire();
      router_.SummariseRefusals(false);
    }
  }

 private:
  enum class State { kWaiting, kBusy, kClosing };
  struct Conn {
    platform::Socket fd = platform::kNoSocket;
    State state = State::kWaiting;
    std::string buf;        // head bytes read so far (and any read after it)
    size_t line_start = 0;  // start of the line being read
    size_t lines = 0;       // complete lines of the head so far
    size_t head_end = 0;    // length of the complete head; 0 while incomplete
    size_t drained = 0;     // bytes discarded while closing
    size_t served = 0;      // requests answered on this connection
    Clock::time_point deadline;
    std::list<Conn*>::iterator pos;  // in waiting_ or closing_
    std::string remote_ip, local_ip;
    int remote_port = 0, local_port = 0;
  };
  enum class Head { kIncomplete, kComplete, kLineTooLong, kHeaderTooLarge };

  struct Returned {
    Conn* conn;
    bool close;
    std::string leftover;
  };

  void Wake() { poller_->Wake(); }

  int NextTimeout() const {
    Clock::time_point next = Clock::now() + std::chrono::seconds(1);
    if (!waiting_.empty()) next = std::min(next, waiting_.front()->deadline);
    if (!closing_.empty()) next = std::min(next, closing_.front()->deadline);
    if (accept_paused_) next = std::min(next, accept_resume_);
    // Rounded up, so that a deadline is never checked a moment early.
    return MillisUntil(next) + 1;
  }

  void PauseAccept() {
    if (accept_paused_) return;
    poller_->Remove(listen_fd_);
    accept_paused_ = true;
    accept_resume_ = Clock::now() + kAcceptPause;
  }
  void ResumeAccept() {
    poller_->Add(listen_fd_, &listen_fd_);
    accept_paused_ = false;
  }

  // Closes one connection that is not being served: a draining one, else
  // the oldest that sent nothing of its current request, else the oldest
  // with a partial head. False when every connection is being served.
  bool EvictOne() {
    if (!closing_.empty()) {
      Close(*closing_.front());
      return true;
    }
    for (Conn* c : waiting_) {
      if (c->buf.empty()) {
        Close(*c);
        return true;
      }
    }
    if (!waiting_.empty()) {
      Close(*waiting_.front());
      return true;
    }
    return false;
  }

  void AcceptSome() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      platform::Accepted accepted;
      switch (platform::Accept(listen_fd_, &accepted)) {
        case platform::AcceptStatus::kAccepted:
          break;
        case platform::AcceptStatus::kRetry:
          continue;
        case platform::AcceptStatus::kOutOfHandles:
          if (EvictOne()) continue;
          PauseAccept();
          return;
        case platform::AcceptStatus::kNone:
          return;
      }
      if (live_.size() >= opts_.max_connections && !EvictOne()) {
        platform::CloseSocket(accepted.socket);
        continue;
      }
      auto conn = std::make_unique<Conn>();
      conn->fd = accepted.socket;
      conn->remote_ip = std::move(accepted.remote_ip);
      conn->remote_port = accepted.remote_port;
      conn->local_ip = std::move(accepted.local_ip);
      conn->local_port = accepted.local_port;
      Conn* c = conn.get();
      live_.emplace(c, std::move(conn));
      StartWaiting(*c);
    }
  }

  // Puts `c` back to waiting for a request head, with a fresh deadline.
  void StartWaiting(Conn& c) {
    c.state = State::kWaiting;
    c.line_start = 0;
    c.lines = 0;
    c.head_end = 0;
    c.deadline = Clock::now() + opts_.header_timeout;
    c.pos = waiting_.insert(waiting_.end(), &c);
    if (poller_->Add(c.fd, &c)) {
      Close(c);
      return;
    }
    if (!c.buf.empty()) CheckHead(c);
  }

  void OnReadable(Conn& c) {
    char scratch[16 * 1024];
    size_t n = 0;
    if (c.state == State::kClosing) {
      const platform::IoStatus status = platform::Receive(c.fd, scratch, sizeof scratch, &n);
      if (status == platform::IoStatus::kWouldBlock) return;
      if (status == platform::IoStatus::kFailed || n == 0 || (c.drained += n) > kLingerBytes) {
        Close(c);
      }
      return;
    }
    // Never more than one byte beyond the cap of the whole head.
    const size_t room = opts_.max_head_bytes + 1 > c.buf.size()
                            ? opts_.max_head_bytes + 1 - c.buf.size()
                            : 1;
    const platform::IoStatus status =
        platform::Receive(c.fd, scratch, std::min(room, sizeof scratch), &n);
    if (status == platform::IoStatus::kWouldBlock) return;
    if (status == platform::IoStatus::kFailed || n == 0) {
      Close(c);
      return;
    }
    c.buf.append(scratch, n);
    CheckHead(c);
  }

  // Looks at the lines that arrived since the last look: refuses the head
  // when it breaks a cap, hands it to a worker when it is complete.
  void CheckHead(Conn& c) {
    switch (ScanHead(c)) {
      case Head::kIncomplete:
        return;
      case Head::kComplete:
        HandOver(c);
        return;
      case Head::kLineTooLong:
        Refuse(c, 414);
        return;
      case Head::kHeaderTooLarge:
        Refuse(c, 431);
        return;
    }
  }

  // The head ends with the first empty line ("\r\n") after the request line,
  // which is where httplib stops reading it; a request line that is itself
  // empty ends it at once (httplib answers 400 without reading on).
  Head ScanHead(Conn& c) const {
    for (;;) {
      const size_t cap = c.lines == 0 ? opts_.max_request_line : opts_.max_header_line;
      const Head too_long = c.lines == 0 ? Head::kLineTooLong : Head::kHeaderTooLarge;
      const size_t nl = c.buf.find('\n', c.line_start);
      if (nl == std::string::npos) {
        if (c.buf.size() - c.line_start > cap) return too_long;
        if (c.buf.size() > opts_.max_head_bytes) return Head::kHeaderTooLarge;
        return Head::kIncomplete;
      }
      const size_t length = nl + 1 - c.line_start;
      if (length > cap) return too_long;
      if (nl + 1 > opts_.max_head_bytes) return Head::kHeaderTooLarge;
      const bool empty = length == 1 || (length == 2 && c.buf[c.line_start] == '\r');
      const bool crlf_empty = length == 2 && c.buf[c.line_start] == '\r';
      c.line_start = nl + 1;
      if (c.lines == 0) {
        c.lines = 1;
        if (empty) {
          c.head_end = nl + 1;
          return Head::kComplete;
        }
        continue;
      }
      if (crlf_empty) {
        c.head_end = nl + 1;
        return Head::kComplete;
      }
      if (++c.lines - 1 > opts_.max_header_count) return Head::kHeaderTooLarge;
    }
  }

  // Answers `status` itself, stops reading requests and drains the
  // connection for a moment so that the answer arrives before it closes.
  void Refuse(Conn& c, int status) {
    const std::string body = std::to_string(status) + " " + ReasonPhrase(status) + "\n";
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
                               "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n" +
                               kNoSniff + ": nosniff\r\n" + kResourcePolicy +
                               ": same-site\r\n\r\n" + body;
    size_t sent = 0;
    platform::Send(c.fd, answer.data(), answer.size(), &sent);
    platform::ShutdownWrite(c.fd);
    router_.LogRefusal("[HTTP] " + std::to_string(status) + " | - | " + c.remote_ip +
                       " | - (request head refused)");
    waiting_.erase(c.pos);
    c.state = State::kClosing;
    c.buf.clear();
    c.buf.shrink_to_fit();
    c.deadline = Clock::now() + kLingerTime;
    c.pos = closing_.insert(closing_.end(), &c);
  }

  void HandOver(Conn& c) {
    poller_->Remove(c.fd);
    waiting_.erase(c.pos);
    c.state = State::kBusy;
    {
      std::lock_guard lock(jobs_mu_);
      jobs_.push_back(&c);
    }
    jobs_cv_.notify_one();
  }

  void Close(Conn& c) {
    if (c.state == State::kWaiting) waiting_.erase(c.pos);
    if (c.state == State::kClosing) closing_.erase(c.pos);
    platform::CloseSocket(c.fd);  // also leaves the poller
    live_.erase(&c);
    // Descriptors are free again.
    if (accept_paused_) ResumeAccept();
  }

  void Expire() {
    const Clock::time_point now = Clock::now();
    while (!waiting_.empty() && waiting_.front()->deadline <= now) Close(*waiting_.front());
    while (!closing_.empty() && closing_.front()->deadline <= now) Close(*closing_.front());
    if (accept_paused_ && accept_resume_ <= now) ResumeAccept();
  }

  void TakeReturned() {
    std::vector<Returned> returned;
    {
      std::lock_guard lock(returned_mu_);
      returned.swap(returned_);
    }
    for (Returned& r : returned) {
      Conn& c = *r.conn;
      if (r.close || stop_) {
        Close(c);
        continue;
      }
      c.buf = std::move(r.leftover);
      StartWaiting(c);
    }
  }

  // A worker thread: serves one complete request at a time and gives the
  // connection back to the front.
  void Work() {
    for (;;) {
      Conn* c;
      {
        std::unique_lock lock(jobs_mu_);
        jobs_cv_.wait(lock, [&] { return workers_stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        c = jobs_.front();
        jobs_.pop_front();
      }
      Returned r{c, true, {}};
      try {
        r = Serve(*c);
      } catch (...) {
        // Nothing more can be said on this connection.
      }
      {
        std::lock_guard lock(returned_mu_);
        returned_.push_back(std::move(r));
      }
      Wake();
    }
  }

  Returned Serve(Conn& c) {
    // A body (none is expected) must arrive as quickly as a head.
    ConnStream stream(c.fd, std::move(c.buf), Clock::now() + opts_.header_timeout,
                      std::chrono::seconds(opts_.write_timeout_seconds), c.remote_ip,
                      c.remote_port, c.local_ip, c.local_port);
    c.buf.clear();
    const bool last = ++c.served >= kKeepAliveMaxCount;
    bool connection_closed = false;
    t_close_after = false;
    const bool ok = router_.server_->process_request(stream, last, connection_closed, nullptr);
    const bool close = !ok || last || connection_closed || t_close_after || stop_;
    return Returned{&c, close, close ? std::string() : stream.Leftover()};
  }

  void Shutdown() {
    {
      std::lock_guard lock(jobs_mu_);
      workers_stop_ = true;
    }
    jobs_cv_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    router_.server_->StopIdleLoop();
    for (auto& [conn, owned] : live_) platform::CloseSocket(conn->fd);
    live_.clear();
    waiting_.clear();
    closing_.clear();
    returned_.clear();
    poller_.reset();
  }

  Router& router_;
  const Options& opts_;
  platform::Socket listen_fd_;
  std::unique_ptr<platform::Poller> poller_;
  std::atomic<bool> stop_{false};
  bool accept_paused_ = false;
  Clock::time_point accept_resume_;

  // Front thread only.
  std::unordered_map<Conn*, std::unique_ptr<Conn>> live_;
  std::list<Conn*> waiting_;
  std::list<Conn*> closing_;

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<Conn*> jobs_;
  bool workers_stop_ = false;
  std::vector<std::thread> workers_;

  std::mutex returned_mu_;
  std::vector<Returned> returned_;
};

Router::Router() : Router(Options{}) {}

Router::Router(const Options& options) : options_(options), server_(std::make_unique<Server>()) {
  server_->set_keep_alive_max_count(kKeepAliveMaxCount);
  server_->set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(options_.header_timeout).count());
  server_->set_payload_max_length(kPayloadMaxLength);
  server_->set_default_headers({{kNoSniff, "nosniff"}, {kResourcePolicy, "same-site"}});
  server_->set_logger(
      [this](const httplib::Request& req, const httplib::Response& res) { LogAnswer(req, res); });
  server_->set_exception_handler(
      [this](const httplib::Request& req, httplib::Response& res, std::exception_ptr fault) {
        std::string what = "unknown exception";
        try {
          if (fault) std::rethrow_exception(fault);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        platform::WriteStandardError("[Recovery] fault while serving " + Printable(req.method) + " " +
                    Printable(LoggableTarget(req.target)) + ": " + Printable(what) + "\n");
        // Nothing the handler set before the fault is sent.
        res = httplib::Response();
        res.status = 500;
        res.set_header(kNoSniff, "nosniff");
        res.set_header(kResourcePolicy, "same-site");
      });
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    t_request_start = Clock::now();
    t_request_started = true;
    // The body of a request is never read; the connection closes after the
    // answer so that it is not taken for the next request.
    if (req.has_header("Transfer-Encoding") ||
        (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0")) {
      t_close_after = true;
    }
    // No byte ranges: with them cleared httplib answers 200 with everything.
    // (The request object is httplib's own mutable local; only the view
    // handed to this callback is const.)
    const_cast<httplib::Request&>(req).ranges.clear();
    Dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
}

Router::~Router() {
  Stop();
  platform::CloseSocket(listen_fd_);
}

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

bool Router::KeyAllowed(std::string_view first_segment) const {
  const std::string& key = options_.access_key;
  // The length is no secret; the bytes are compared in constant time.
  return first_segment.size() == key.size() &&
         sodium_memcmp(first_segment.data(), key.data(), key.size()) == 0;
}

std::string Router::LoggableTarget(std::string_view target) const {
  if (options_.access_key.empty() || target.empty() || target[0] != '/') {
    return std::string(target);
  }
  const size_t end = target.find_first_of("/?", 1);
  std::string out = "/***";
  if (end != std::string_view::npos) out.append(target.substr(end));
  return out;
}

void Router::LogAnswer(const httplib::Request& req, const httplib::Response& res) {
  std::string latency = "-";
  if (t_request_started) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t_request_start)
            .count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3fms", static_cast<double>(micros) / 1000.0);
    latency = buf;
    t_request_started = false;
  }
  // Requests that failed to parse may lack any of these.
  const std::string remote = req.remote_addr.empty() ? "-" : req.remote_addr;
  const std::string request =
      req.method.empty() && req.target.empty()
          ? "-"
          : Printable(req.method) + " " + Printable(LoggableTarget(req.target));
  std::string line = "[HTTP] " + std::to_string(res.status) + " | " + latency + " | " + remote +
                     " | " + request;
  if (res.status >= 400) {
    LogRefusal(std::move(line));
  } else {
    log::Info(line);
  }
}

void Router::LogRefusal(std::string line) {
  std::lock_guard lock(refusal_mu_);
  const Clock::time_point now = Clock::now();
  if (now - refusal_window_ >= std::chrono::seconds(1)) {
    if (refusals_unlogged_ > 0) {
      log::Info("[HTTP] ", refusals_unlogged_,
                " more refused requests in the last second, not logged one by one");
    }
    refusal_window_ = now;
    refusals_logged_ = 0;
    refusals_unlogged_ = 0;
  }
  if (refusals_logged_ < options_.refusals_logged_per_second) {
    ++refusals_logged_;
    log::Info(line);
  } else {
    ++refusals_unlogged_;
  }
}

void Router::SummariseRefusals(bool force) {
  std::lock_guard lock(refusal_mu_);
  if (refusals_unlogged_ == 0) return;
  const Clock::time_point now = Clock::now();
  if (!force && now - refusal_window_ < std::chrono::seconds(1)) return;
  log::Info("[HTTP] ", refusals_unlogged_,
            " more refused requests in the last second, not logged one by one");
  refusal_window_ = now;
  refusals_logged_ = 0;
  refusals_unlogged_ = 0;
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
  if (!options_.access_key.empty()) {
    if (!KeyAllowed(segments.front())) {
      PlainAnswer(res, 403, "403 forbidden\n");
      return;
    }
    segments.erase(segments.begin());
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
  Result<platform::Listener> listener = platform::Listen(host, port, kListenBacklog);
  if (listener.error) return listener.error;
  listen_fd_ = listener.value.socket;
  port_ = listener.value.port;
  return Error();
}

void Router::Serve() {
  auto front = std::make_unique<Front>(*this, listen_fd_);
  {
    std::lock_guard lock(state_mu_);
    if (stop_requested_ || serving_ || listen_fd_ == platform::kNoSocket) return;
    serving_ = true;
  }
  bool run = front->Init();
  {
    std::lock_guard lock(state_mu_);
    run = run && !stop_requested_;
    if (run) front_ = front.get();
  }
  if (run) front->Run();
  {
    std::lock_guard lock(state_mu_);
    front_ = nullptr;
  }
  // Closes the waiting connections and waits for running requests.
  front.reset();
  SummariseRefusals(true);
  std::lock_guard lock(state_mu_);
  serving_ = false;
  state_cv_.notify_all();
}

Error Router::Start(const std::string& host, int port) {
  if (Error err = Listen(host, port)) return err;
  serve_thread_ = std::thread([this] { Serve(); });
  return Error();
}

void Router::Stop() {
  {
    std::unique_lock lock(state_mu_);
    stop_requested_ = true;
    if (front_ != nullptr) front_->RequestStop();
    state_cv_.wait(lock, [&] { return !serving_; });
  }
  if (serve_thread_.joinable() && serve_thread_.get_id() != std::this_thread::get_id()) {
    serve_thread_.join();
  }
  platform::CloseSocket(std::exchange(listen_fd_, platform::kNoSocket));
}

}  // namespace kivo::core
