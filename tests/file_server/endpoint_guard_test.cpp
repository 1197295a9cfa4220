// What keeps the file endpoint to the page and keeps clients from stopping
// or bloating it: the access key (also against another Unix user), the caps
// on request heads, the header deadline, the connection cap, the bounded
// refusal log and the descriptor limit. Real servers on loopback ports, real
// files, plain sockets.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/log.h"
#include "core/file_server.h"
#include "core/http_router.h"
#include "core/kivo_app.h"
#include "file_server/http_util.h"
#include "platform/process.h"
#include "support/capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kivo::core {
namespace {

using Clock = std::chrono::steady_clock;
using kivo::testing::EncodeUriComponent;
using kivo::testing::LogCapture;
using kivo::testing::RawExchange;
using kivo::testing::RawResponse;
using kivo::testing::StderrCapture;
using kivo::testing::TempDir;

const std::string kKey = "3f9c0b1e7a64d2c85e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f";

// A keyed router serving the file route on a free port.
class KeyedServer {
 public:
  explicit KeyedServer(Router::Options options = {}) : router_(WithKey(std::move(options))) {
    WebHandle(router_);
    Error err = router_.Start("127.0.0.1", 0);
    if (!err.ok()) throw std::runtime_error(err.message());
  }
  Router& router() { return router_; }
  int port() const { return router_.port(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string Url(const std::string& path) const {
    return "/" + kKey + "/file/" + EncodeUriComponent(path);
  }
  std::string Get(const std::string& target, const std::string& extra = "") const {
    return "GET " + target + " HTTP/1.1\r\nHost: " + Host() + "\r\n" + extra +
           "Connection: close\r\n\r\n";
  }

 private:
  static Router::Options WithKey(Router::Options options) {
    options.access_key = kKey;
    return options;
  }
  Router router_;
};

// A connected client socket, closed with the object.
class Client {
 public:
  explicit Client(int port) : fd_(kivo::testing::ConnectLoopback(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(Client&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  // Sends everything; false when the peer is gone.
  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until the server closes the connection or `timeout` passes.
  // Returns what arrived; `closed` says whether the end was seen.
  std::string ReadToEnd(std::chrono::milliseconds timeout, bool* closed) {
    std::string got;
    *closed = false;
    const auto deadline = Clock::now() + timeout;
    char buf[16384];
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 1))) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *closed = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // True when the server has closed the connection (end or reset seen)
  // within `timeout`; bytes that arrive before are discarded.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    bool closed = false;
    ReadToEnd(timeout, &closed);
    return closed;
  }

 private:
  int fd_;
};

int StatusOf(const std::string& answer) {
  if (answer.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// ---------------------------------------------------------------------------
// The access key

// Only a request whose first segment is exactly the key reaches the route;
// everything else is 403 without file bytes or access-control headers.
TEST(AccessKeyTest, OnlyRequestsCarryingTheKeyGetFiles) {
  TempDir dir;
  const std::string path = dir.File("id_ed25519");
  kivo::testing::WriteFile(path, "PRIVATE-KEY-BYTES");
  ::chmod(path.c_str(), 0600);
  KeyedServer server;
  const std::string file = "/file/" + EncodeUriComponent(path);
  std::string off_by_one = kKey;
  off_by_one.back() = off_by_one.back() == '0' ? '1' : '0';
  std::string upper = kKey;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"/" + kKey + file, 200},
      {file, 403},                                // no key: the old form of the URL
      {"/" + off_by_one + file, 403},             // one digit off
      {"/" + upper + file, 403},                  // keys are case-sensitive
      {"/" + kKey.substr(0, 63) + file, 403},     // a prefix of the key
      {"/" + kKey + "0" + file, 403},             // the key and more
      {"/" + kKey.substr(0, 32) + file, 403},
      {file + "?key=" + kKey, 403},               // not in the query
      {"/file/" + kKey + file.substr(5), 403},    // not as a later segment
      {"//" + kKey + file, 403},                  // empty first segment
      {"/%33" + kKey.substr(1) + file, 403},      // the key is compared raw
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RawResponse res = RawExchange(server.port(), server.Get(c.target));
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body, "PRIVATE-KEY-BYTES");
    } else {
      EXPECT_EQ(res.body.find("PRIVATE"), std::string::npos);
      EXPECT_FALSE(res.Has("access-control-allow-origin"));
    }
    EXPECT_EQ(res.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(res.Header("cross-origin-resource-policy"), "same-site");
  }
}

// The key appears in no log line and on no debug or recovery line: targets
// are logged with "***" in its place.
TEST(AccessKeyTest, KeyNeverReachesTheLogs) {
  TempDir dir;
  const std::string path = dir.File("doc.pdf");
  kivo::testing::WriteFile(path, "pdf");
  StderrCapture err;
  LogCapture log;
  {
    Router::Options options;
    options.access_key = kKey;
    Router router(options);
    WebHandle(router);
    router.Get("/boom", [](const httplib::Request&, httplib::Response&, const Router::Params&) {
      throw std::runtime_error("fault");
    });
    ASSERT_TRUE(router.Start("127.0.0.1", 0).ok());
    const std::string host = "127.0.0.1:" + std::to_string(router.port());
    auto get = [&](const std::string& target) {
      return RawExchange(router.port(), "GET " + target + " HTTP/1.1\r\nHost: " + host +
                                            "\r\nConnection: close\r\n\r\n")
          .status;
    };
    EXPECT_EQ(get("/" + kKey + "/file/" + EncodeUriComponent(path)), 200);
    EXPECT_EQ(get("/" + kKey + "/nothing?x=1"), 404);
    EXPECT_EQ(get("/" + kKey + "/boom"), 500);
    EXPECT_EQ(get("/" + kKey), 404);
    router.Stop();
  }
  const std::string text = log.Text();
  const std::string errors = err.Text();
  EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  EXPECT_EQ(errors.find(kKey), std::string::npos) << errors;
  EXPECT_NE(text.find("[HTTP] 200 | "), std::string::npos) << text;
  EXPECT_NE(text.find("GET /***/file/" + EncodeUriComponent(path)), std::string::npos) << text;
  EXPECT_NE(text.find("GET /***/nothing?x=1"), std::string::npos) << text;
  EXPECT_NE(errors.find("[Recovery] fault while serving GET /***/boom: fault"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("!!!!------------" + path + "; 3"), std::string::npos) << errors;
}

// Another Unix user on the machine, with curl on the loopback address, gets
// none of this user's 0600 files from the app's endpoint; with the key the
// same curl would (so the refusal is the key's doing, not a closed port).
TEST(AccessKeyTest, AnotherUnixUserCannotReadFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating another Unix user needs root";
  for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/sbin/runuser",
                           "/usr/bin/curl"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  const std::string user = "kivo-peer-" + std::to_string(::getpid());
  auto run = [](std::vector<std::string> argv) {
    kivo::testing::ProcessOptions o;
    o.argv = std::move(argv);
    return kivo::testing::RunProcess(o, std::chrono::seconds(30));
  };
  auto made = run({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                   "/usr/sbin/nologin", user});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  struct Remove {
    std::function<void()> fn;
    ~Remove() { fn(); }
  } remove{[&] { run({"/usr/sbin/userdel", user}); }};

  TempDir dir;
  const std::string path = dir.File("id_ed25519");
  kivo::testing::WriteFile(path, "-----BEGIN OPENSSH PRIVATE KEY----- not for others");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  ASSERT_TRUE(StartFileServerTask(kivo::testing::FreePort()).ok());
  const std::optional<EndpointInfo> info = WaitFileEndpoint(std::chrono::seconds(0));
  ASSERT_TRUE(info);
  const std::string origin = "http://127.0.0.1:" + std::to_string(info->port);
  const std::string file = "/file/" + EncodeUriComponent(path);
  auto curl_as_peer = [&](const std::string& url) {
    return run({"/usr/sbin/runuser", "-u", user, "--", "/usr/bin/curl", "-s", "-m", "10", "-w",
                "\n%{http_code}", url});
  };

  // What the other user can try: the URL without a key, guessed keys.
  std::string near_key = info->key;
  near_key.back() = near_key.back() == '0' ? '1' : '0';
  for (const std::string& target :
       {file, "/" + std::string(64, '0') + file, "/" + near_key + file,
        "/" + info->key.substr(0, 32) + file, "/%2F" + file}) {
    SCOPED_TRACE(target);
    auto res = curl_as_peer(origin + target);
    EXPECT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(res.out.find("PRIVATE KEY"), std::string::npos) << res.out;
    EXPECT_EQ(res.out.substr(res.out.rfind('\n') + 1), "403") << res.out;
  }
  // The control: the peer reaches the server, and only the key opens it.
  auto with_key = curl_as_peer(origin + "/" + info->key + file);
  EXPECT_EQ(with_key.out,
            "-----BEGIN OPENSSH PRIVATE KEY----- not for others\n200");
}

// ---------------------------------------------------------------------------
// Request heads

// Heads that break a cap get 414/431 and a closed connection; heads just
// inside the caps are served.
TEST(HeadLimitsTest, OversizedHeadsAreRefusedAndClosed) {
  TempDir dir;
  const std::string path = dir.File("a.pdf");
  kivo::testing::WriteFile(path, "A");
  KeyedServer server;
  const Router::Options caps;
  auto headers = [](size_t count, size_t value_size) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
      out += "X-H" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
    }
    return out;
  };
  const std::string url = server.Url(path);
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"served", server.Get(url), 200},
      // Host and Connection are two of the header lines.
      {"header count at the cap", server.Get(url, headers(caps.max_header_count - 2, 10)), 200},
      {"header count over the cap", server.Get(url, headers(caps.max_header_count - 1, 10)), 431},
      {"long header line", server.Get(url, headers(1, caps.max_header_line)), 431},
      {"whole head over the cap", server.Get(url, headers(40, 1000)), 431},
      {"long request line", server.Get(url + "?" + std::string(caps.max_request_line, 'q')), 414},
      {"long line without an end", "GET /" + std::string(caps.max_request_line + 10, 'x'), 414},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    ASSERT_TRUE(client.ok());
    client.Send(c.request);
    bool closed = false;
    const std::string answer = client.ReadToEnd(std::chrono::seconds(10), &closed);
    EXPECT_EQ(StatusOf(answer), c.status) << answer.substr(0, 200);
    EXPECT_TRUE(closed);
    if (c.status != 200) {
      EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
      EXPECT_NE(answer.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
    }
  }
}

// A client that sends header lines without end is answered 431 once the cap
// is passed and cut off; the server does not read (or keep) what follows.
TEST(HeadLimitsTest, EndlessHeaderLinesAreCutOff) {
  KeyedServer server;
  Client client(server.port());
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) | O_NONBLOCK), 0);
  std::string chunk;
  while (chunk.size() < 65536) chunk += "X-Flood: y\r\n";
  std::string start = "GET " + server.Url("/x") + " HTTP/1.1\r\nHost: " + server.Host() + "\r\n";
  constexpr uint64_t kLimit = 256ull << 20;  // what the client would send at most
  uint64_t sent = 0;
  std::string answer;
  bool closed = false;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!closed && Clock::now() < deadline) {
    pollfd p{client.fd(), static_cast<short>(POLLIN | (sent < kLimit ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (p.revents & POLLIN) {
      char buf[4096];
      const ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
      if (n > 0) answer.append(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN)) closed = true;
      continue;
    }
    if (p.revents & (POLLERR | POLLHUP)) {
      closed = true;
      continue;
    }
    const std::string& piece = start.empty() ? chunk : start;
    const ssize_t n = ::send(client.fd(), piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<uint64_t>(n);
      if (!start.empty()) start.erase(0, static_cast<size_t>(n));
    }
  }
  EXPECT_EQ(StatusOf(answer), 431) << answer.substr(0, 200);
  EXPECT_TRUE(closed);
  // Kernel buffers on both sides hold a few MB at most.
  EXPECT_LT(sent, 64ull << 20) << "the server kept reading header lines";
}

// ---------------------------------------------------------------------------
// Connections

// Bytes dripping in do not extend the time a head may take.
TEST(ConnectionLimitsTest, DrippingDoesNotExtendTheHeaderDeadline) {
  Router::Options options;
  options.header_timeout = std::chrono::milliseconds(1000);
  KeyedServer server(options);
  Client client(server.port());
  ASSERT_TRUE(client.ok());
  const auto start = Clock::now();
  ASSERT_TRUE(client.Send("GET " + server.Url("/x") + " HTTP/1.1\r\nX-Drip: "));
  bool closed = false;
  while (!closed && Clock::now() - start < std::chrono::seconds(6)) {
    closed = client.ClosedWithin(std::chrono::milliseconds(100));
    if (!closed && !client.Send("d")) closed = true;
  }
  const auto took = Clock::now() - start;
  EXPECT_TRUE(closed) << "a dripping client kept its connection";
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(4));
}

// At the connection cap, new connections close the oldest that sent nothing
// first; a client in the middle of its head keeps its connection.
TEST(ConnectionLimitsTest, IdleConnectionsAreClosedFirst) {
  Router::Options options;
  options.max_connections = 8;
  KeyedServer server(options);
  // A whole request on a connection of its own: when it is answered, every
  // connection opened before it has been accepted.
  auto sync = [&] {
    EXPECT_EQ(RawExchange(server.port(), server.Get("/" + kKey + "/none")).status, 404);
  };
  std::vector<Client> idle, partial, later;
  for (int i = 0; i < 4; ++i) idle.emplace_back(server.port());
  sync();
  for (int i = 0; i < 4; ++i) {
    partial.emplace_back(server.port());
    ASSERT_TRUE(partial.back().Send("GET /" + kKey + "/none HTTP/1.1\r\n"));
  }
  sync();
  for (int i = 0; i < 4; ++i) later.emplace_back(server.port());
  sync();
  for (size_t i = 0; i < idle.size(); ++i) {
    EXPECT_TRUE(idle[i].ClosedWithin(std::chrono::seconds(5))) << "idle connection " << i;
  }
  for (size_t i = 0; i < partial.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(partial[i].Send("Host: " + server.Host() + "\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(StatusOf(partial[i].ReadToEnd(std::chrono::seconds(10), &closed)), 404);
  }
}

// With 1,000 idle and dripping connections open, a real request is answered
// at once, the server holds no more descriptors than its connection cap, and
// the file services keep working.
TEST(ConnectionLimitsTest, FloodOfIdleAndDrippingConnectionsBlocksNothing) {
  constexpr int kIdle = 500;
  constexpr int kDripping = 500;
  // A limit the old behaviour (a descriptor per flooding connection) would
  // break: the clients' own descriptors plus the server's cap fit; one per
  // client on the server's side would not.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const size_t before = OpenDescriptors();
  rlimit tight = saved;
  tight.rlim_cur = std::min<rlim_t>(saved.rlim_max, before + kIdle + kDripping + 400);
  if (tight.rlim_cur < before + kIdle + kDripping + 400) {
    GTEST_SKIP() << "the hard descriptor limit is too low for the flood";
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};

  TempDir dir;
  const std::string doc = dir.File("real.pdf");
  kivo::testing::WriteFile(doc, "real request");
  const Router::Options defaults;
  KeyedServer server;
  const size_t with_server = OpenDescriptors();

  std::vector<Client> idle, dripping;
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(server.port());
    ASSERT_TRUE(idle.back().ok()) << i;
  }
  for (int i = 0; i < kDripping; ++i) {
    dripping.emplace_back(server.port());
    ASSERT_TRUE(dripping.back().ok()) << i;
    dripping.back().Send("GET /" + kKey + "/file/x HTTP/1.1\r\nX-Drip: ");
  }
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    while (!stop) {
      for (Client& c : dripping) {
        ::send(c.fd(), "d", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop, drip};
  // Let the server take in the flood.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    httplib::Client client("127.0.0.1", server.port());
    client.set_url_encode(false);
    // Only guards against a hang: the answer is expected in milliseconds.
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(5));
    const auto start = Clock::now();
    auto res = client.Get(server.Url(doc));
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "real request");
    std::printf("answered in %.1f ms during the flood\n",
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  // The server's share of the descriptors: at most its connection cap.
  const size_t now = OpenDescriptors();
  EXPECT_LE(now - with_server, static_cast<size_t>(kIdle + kDripping) + defaults.max_connections + 8);

  const std::string saved_path = dir.File("note.md");
  EXPECT_EQ(App().SaveFile(saved_path, "# still saving"), 1);
  Result<std::string> read = App().ReadFileContent(saved_path);
  ASSERT_TRUE(read.ok()) << read.error.message();
  EXPECT_EQ(read.value, "# still saving");
}

// Refused requests at full rate: a handful of lines a second and a count of
// the rest, which adds up to every refusal.
TEST(RefusalLogTest, RefusalsAreCountedNotLoggedOneByOne) {
  LogCapture log;
  constexpr int kRefused = 300;
  const auto start = Clock::now();
  {
    KeyedServer server;
    for (int i = 0; i < kRefused; ++i) {
      const std::string target = i % 2 == 0 ? "/wrong/file/x" : "/" + kKey + "/file/x";
      const std::string host = i % 2 == 0 ? server.Host() : "evil.example";
      RawExchange(server.port(), "GET " + target + " HTTP/1.1\r\nHost: " + host +
                                     "\r\nConnection: close\r\n\r\n");
    }
    server.router().Stop();
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() + 1;
  const Router::Options defaults;
  size_t single = 0;
  size_t counted = 0;
  const std::regex summary(R"(\[HTTP\] (\d+) more refused requests in the last second)");
  for (const std::string& m : log.Messages()) {
    if (m.find("[HTTP] 403 | ") != std::string::npos) ++single;
    std::smatch match;
    if (std::regex_search(m, match, summary)) counted += std::stoul(match[1]);
  }
  EXPECT_LE(single, defaults.refusals_logged_per_second * static_cast<size_t>(seconds + 1));
  EXPECT_GT(single, 0u);
  EXPECT_EQ(single + counted, static_cast<size_t>(kRefused)) << log.Text();
}

// ---------------------------------------------------------------------------
// Descriptors

TEST(OpenFileLimitTest, SoftLimitIsRaisedToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = limit;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Result<uint64_t> raised = platform::RaiseOpenFileLimit();
  ASSERT_TRUE(raised.ok()) << raised.error.message();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, limit.rlim_max);
  EXPECT_EQ(raised.value, static_cast<uint64_t>(limit.rlim_max));
}

}  // namespace
}  // namespace kivo::core
