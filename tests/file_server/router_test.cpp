// The router under the file endpoint: raw-path routing, the Host check, the
// logging and recovery middlewares, binding, and the file-server task.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/file_server.h"
#include "core/http_router.h"
#include "core/kivo_app.h"
#include "shell/bound_object.h"
#include "file_server/http_util.h"
#include "support/capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kivo::core {
namespace {

using kivo::testing::EncodeUriComponent;
using kivo::testing::LogCapture;
using kivo::testing::RawExchange;
using kivo::testing::RawResponse;
using kivo::testing::StderrCapture;
using kivo::testing::TempDir;
using kivo::testing::WaitForStderr;

std::string Get(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

// A listening socket on 127.0.0.1 held by the test, optionally with
// SO_REUSEPORT (which another SO_REUSEPORT socket could share).
class PortHolder {
 public:
  explicit PortHolder(bool reuse_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (reuse_port) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "cannot hold a port";
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Only this server's loopback names pass; everything else is refused before
// routing, without the file's bytes, a debug line or access-control headers.
TEST(RouterHostTest, OnlyLoopbackHostOfThisPortPasses) {
  TempDir dir;
  const std::string path = dir.File("secret.pdf");
  kivo::testing::WriteFile(path, "SECRET-BYTES");
  StderrCapture err;
  Router router;
  WebHandle(router);
  ASSERT_TRUE(router.Start("127.0.0.1", 0).ok());
  const std::string p = std::to_string(router.port());
  const std::string other = std::to_string(router.port() == 65535 ? 1 : router.port() + 1);
  const std::string url = "/file/" + EncodeUriComponent(path);

  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {Get(url, "127.0.0.1:" + p), 200},
      {Get(url, "localhost:" + p), 200},
      {Get(url, "LocalHost:" + p), 200},
      {Get(url, "attacker.example:" + p), 403},  // a rebound DNS name
      {Get(url, "attacker.example"), 403},
      {Get(url, "127.0.0.1"), 403},
      {Get(url, "localhost"), 403},
      {Get(url, "127.0.0.1:" + other), 403},
      {Get(url, "127.0.0.2:" + p), 403},
      {Get(url, "localhost.:" + p), 403},
      {Get(url, "[::1]:" + p), 403},
      {Get(url, ""), 403},
      {"GET " + url + " HTTP/1.0\r\n\r\n", 403},  // no Host at all
      {"GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nHost: evil:" + p +
           "\r\nConnection: close\r\n\r\n",
       403},
  };
  int served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawResponse res = RawExchange(router.port(), c.request);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      ++served;
      EXPECT_EQ(res.body, "SECRET-BYTES");
    } else {
      EXPECT_EQ(res.body.find("SECRET"), std::string::npos);
      EXPECT_FALSE(res.Has("access-control-allow-origin"));
    }
  }
  router.Stop();
  // One debug line per served request, none for the refused ones.
  const std::string text = err.Text();
  size_t lines = 0;
  for (size_t at = text.find("!!!!"); at != std::string::npos; at = text.find("!!!!", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(served));
}

// Patterns match raw segments; parameters are decoded after the match.
TEST(RouterRoutingTest, ParametersDecodedAfterMatching) {
  Router router;
  router.Get("/a/:x/b/:y",
             [](const httplib::Request&, httplib::Response& res, const Router::Params& params) {
               res.set_content(params.at("x") + "|" + params.at("y"), "text/plain");
             });
  router.Handle("DELETE", "/a/:x",
                [](const httplib::Request&, httplib::Response& res, const Router::Params& params) {
                  res.set_content("deleted " + params.at("x"), "text/plain");
                });
  ASSERT_TRUE(router.Start("127.0.0.1", 0).ok());
  const std::string host = "127.0.0.1:" + std::to_string(router.port());

  auto body = [&](const std::string& request) {
    RawResponse res = RawExchange(router.port(), request);
    return std::to_string(res.status) + " " + res.body;
  };
  EXPECT_EQ(body(Get("/a/%41%2F+%20/b/%E4%B8%AD", host)), "200 A/+ |中");
  EXPECT_EQ(body(Get("/a/x/b/y?q=/z", host)), "200 x|y");
  EXPECT_EQ(body(Get("/a/x/y/b/z", host)), "404 404 page not found\n");
  EXPECT_EQ(body(Get("/a//b/y", host)), "404 404 page not found\n");
  EXPECT_EQ(body(Get("/%61/x/b/y", host)), "404 404 page not found\n");  // literals are raw
  EXPECT_EQ(body("DELETE /a/%31 HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"),
            "200 deleted 1");
  EXPECT_EQ(body(Get("/a/1", host)), "404 404 page not found\n");
}

// A fault in a handler: logged on stderr, answered 500 without what the
// handler had set, and the server answers the next request.
TEST(RouterRecoveryTest, FaultInHandlerAnswers500AndServerGoesOn) {
  StderrCapture err;
  Router router;
  router.Get("/boom/:kind",
             [](const httplib::Request&, httplib::Response& res, const Router::Params& params) {
               res.set_header("X-Half-Done", "yes");
               res.set_content("partial", "text/plain");
               if (params.at("kind") == "std") throw std::runtime_error("disk on fire");
               throw 42;
             });
  router.Get("/ok", [](const httplib::Request&, httplib::Response& res, const Router::Params&) {
    res.set_content("fine", "text/plain");
  });
  ASSERT_TRUE(router.Start("127.0.0.1", 0).ok());
  httplib::Client client("127.0.0.1", router.port());

  for (const char* kind : {"std", "other"}) {
    SCOPED_TRACE(kind);
    auto res = client.Get(std::string("/boom/") + kind);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_FALSE(res->has_header("X-Half-Done"));
    EXPECT_EQ(res->body.find("partial"), std::string::npos);
    auto ok = client.Get("/ok");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "fine");
  }
  EXPECT_TRUE(WaitForStderr(err, "[Recovery] fault while serving GET /boom/std: disk on fire\n"));
  EXPECT_TRUE(WaitForStderr(err, "[Recovery] fault while serving GET /boom/other: "));
}

// One Info line per request on the logger (the standard output stream), with
// status, method and raw target; control bytes cannot start a new line.
TEST(RouterLogTest, OneLinePerRequest) {
  LogCapture log;
  Router router;
  router.Get("/hello/:name", [](const httplib::Request&, httplib::Response& res,
                                const Router::Params&) { res.set_content("hi", "text/plain"); });
  ASSERT_TRUE(router.Start("127.0.0.1", 0).ok());
  const std::string host = "127.0.0.1:" + std::to_string(router.port());

  EXPECT_EQ(RawExchange(router.port(), Get("/hello/w%C3%B6rld", host)).status, 200);
  EXPECT_EQ(RawExchange(router.port(), Get("/nothing", host)).status, 404);
  EXPECT_EQ(RawExchange(router.port(), Get("/hello/x", "evil:1")).status, 403);
  EXPECT_EQ(RawExchange(router.port(), Get("/hello/a\x1b[2Jb", host)).status, 200);
  router.Stop();

  std::vector<std::string> lines;
  for (const std::string& m : log.Messages()) {
    if (m.find("[HTTP]") != std::string::npos) lines.push_back(m);
  }
  ASSERT_EQ(lines.size(), 4u) << log.Text();
  // A line is written once its answer has gone out, so the next request's
  // line may come first: each request's line is looked up by its target.
  auto line_of = [&](const std::string& target) {
    std::string found;
    for (const std::string& l : lines) {
      if (l.ends_with("| GET " + target)) {
        EXPECT_TRUE(found.empty()) << "two lines for " << target << "\n" << log.Text();
        found = l;
      }
    }
    return found;
  };
  const std::string hello = line_of("/hello/w%C3%B6rld");
  EXPECT_EQ(hello.rfind("[Info] [HTTP] 200 | ", 0), 0u) << hello;
  EXPECT_NE(hello.find("| 127.0.0.1 | GET /hello/w%C3%B6rld"), std::string::npos) << hello;
  EXPECT_NE(line_of("/nothing").find("[HTTP] 404 | "), std::string::npos) << log.Text();
  EXPECT_NE(line_of("/hello/x").find("[HTTP] 403 | "), std::string::npos) << log.Text();
  EXPECT_NE(line_of("/hello/a%1B[2Jb").find("[HTTP] 200 | "), std::string::npos) << log.Text();
}

// Garbage on the wire gets an error answer or a closed connection, never a
// crash; the server answers a proper request afterwards.
TEST(RouterRobustnessTest, MalformedRequestsLeaveServerAnswering) {
  Router router;
  router.Get("/ok", [](const httplib::Request&, httplib::Response& res, const Router::Params&) {
    res.set_content("fine", "text/plain");
  });
  ASSERT_TRUE(router.Start("127.0.0.1", 0).ok());
  const std::string host = "127.0.0.1:" + std::to_string(router.port());
  static const char kNulHost[] = "GET /ok HTTP/1.1\r\nHost: \0\xff\r\n\r\n";
  const std::vector<std::string> garbage = {
      "\r\n\r\n",
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET /ok HTTP/9.9 extra\r\n\r\n",
      "GET /ok?a?b HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
      "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
      "GET /ok HTTP/1.1\r\nHost: " + host + "\r\nX: " + std::string(20000, 'b') + "\r\n\r\n",
      "GET /ok HTTP/1.1\r\nHost: " + host + "\r\nRange: bytes=zz\r\n\r\n",
      "POST /ok HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 99999999999999999999\r\n\r\n",
      "POST /ok HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      std::string(kNulHost, sizeof kNulHost - 1),
      "GET /ok HTTP/1.1\r\nHost: " + host,  // never finished
  };
  for (const std::string& g : garbage) {
    RawResponse res = RawExchange(router.port(), g, std::chrono::seconds(8));
    EXPECT_NE(res.status, 200) << g.substr(0, 60);
    EXPECT_NE(res.status, 500) << g.substr(0, 60);
  }
  RawResponse ok = RawExchange(router.port(), Get("/ok", host));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "fine");
}

TEST(RouterListenTest, TakenPortIsAnError) {
  for (bool reuse_port : {false, true}) {
    SCOPED_TRACE(reuse_port ? "holder allows port sharing" : "plain holder");
    PortHolder holder(reuse_port);
    Router router;
    Error err = router.Listen("127.0.0.1", holder.port());
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find("cannot listen on 127.0.0.1:" + std::to_string(holder.port())),
              std::string::npos)
        << err.message();
    EXPECT_EQ(router.port(), 0);
  }
  Router twice;
  ASSERT_TRUE(twice.Listen("127.0.0.1", 0).ok());
  EXPECT_FALSE(twice.Listen("127.0.0.1", 0).ok());
}

// Bound but never served, or stopped right after starting: no hang, and the
// port is free again afterwards.
TEST(RouterListenTest, StopReleasesThePort) {
  int port = 0;
  {
    Router router;
    ASSERT_TRUE(router.Listen("127.0.0.1", 0).ok());
    port = router.port();
  }
  {
    Router router;
    ASSERT_TRUE(router.Start("127.0.0.1", port).ok());
    router.Stop();
    router.Stop();
  }
  Router again;
  EXPECT_TRUE(again.Listen("127.0.0.1", port).ok());
}

// The task on a taken port ends at once and silently; on a free one it
// serves until its router stops.
TEST(FileServerTaskTest, EndsSilentlyWhenPortIsTaken) {
  PortHolder holder(false);
  StderrCapture err;
  LogCapture log;
  Router router;
  auto task = std::async(std::launch::async,
                         [&] { return FileServerTask(router, "127.0.0.1", holder.port()); });
  ASSERT_EQ(task.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(task.get().ok());
  EXPECT_EQ(err.Text(), "");
  EXPECT_TRUE(log.Messages().empty()) << log.Text();
}

// The app's endpoint on a port another program holds (even one that allows
// port sharing) moves to a free loopback port, says so in the log without
// the key, and reports the new port with the key for the page.
TEST(FileServerTaskTest, StartFileServerTaskMovesOffATakenPort) {
  TempDir dir;
  kivo::testing::WriteFile(dir.File("moved.pdf"), "moved bytes");
  for (bool reuse_port : {false, true}) {
    SCOPED_TRACE(reuse_port ? "holder allows port sharing" : "plain holder");
    PortHolder holder(reuse_port);
    StderrCapture err;
    LogCapture log;
    ASSERT_TRUE(StartFileServerTask(holder.port()).ok());
    const std::optional<EndpointInfo> info = WaitFileEndpoint(std::chrono::seconds(0));
    ASSERT_TRUE(info);
    EXPECT_NE(info->port, holder.port());
    EXPECT_GT(info->port, 0);

    const std::string text = log.Text();
    EXPECT_NE(text.find("[Warn] file endpoint: cannot listen on 127.0.0.1:" +
                        std::to_string(holder.port())),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("listening on 127.0.0.1:" + std::to_string(info->port) + " instead"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(info->key), std::string::npos) << "the key reached the log";

    httplib::Client client("127.0.0.1", info->port);
    client.set_url_encode(false);
    auto res = client.Get("/" + info->key + "/file/" + EncodeUriComponent(dir.File("moved.pdf")));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "moved bytes");
    EXPECT_EQ(err.Text().find(info->key), std::string::npos);
  }
}

TEST(FileServerTaskTest, ServesUntilRouterStops) {
  TempDir dir;
  kivo::testing::WriteFile(dir.File("a.pdf"), "task bytes");
  const int port = kivo::testing::FreePort();
  Router router;
  auto task =
      std::async(std::launch::async, [&] { return FileServerTask(router, "127.0.0.1", port); });
  httplib::Client client("127.0.0.1", port);
  client.set_url_encode(false);
  std::string body;
  bool answered = false;
  for (int i = 0; i < 200 && !answered; ++i) {  // until the task listens
    auto res = client.Get("/file/" + EncodeUriComponent(dir.File("a.pdf")));
    if (res) {
      answered = true;
      body = res->body;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(body, "task bytes");
  router.Stop();
  ASSERT_EQ(task.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(task.get().ok());
}

// The app's entry point on a free port: a fresh key at every start, the
// file route behind it, and it keeps running (until this test process ends).
TEST(FileServerTaskTest, StartFileServerTaskServesWithAFreshKey) {
  TempDir dir;
  kivo::testing::WriteFile(dir.File("b.docx"), "started");
  const std::string file = "/file/" + EncodeUriComponent(dir.File("b.docx"));
  std::string previous_key;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int port = kivo::testing::FreePort();
    ASSERT_TRUE(StartFileServerTask(port).ok());
    const std::optional<EndpointInfo> info = WaitFileEndpoint(std::chrono::seconds(0));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->port, port);
    EXPECT_EQ(info->key.size(), 64u);
    EXPECT_EQ(info->key.find_first_not_of("0123456789abcdef"), std::string::npos) << info->key;
    EXPECT_NE(info->key, previous_key);
    httplib::Client client("127.0.0.1", port);
    client.set_url_encode(false);
    auto res = client.Get("/" + info->key + file);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "started");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/docx");
    // The key of the earlier start opens nothing here.
    if (!previous_key.empty()) {
      auto old = client.Get("/" + previous_key + file);
      ASSERT_TRUE(old);
      EXPECT_EQ(old->status, 403);
      EXPECT_EQ(old->body.find("started"), std::string::npos);
    }
    previous_key = info->key;
  }
}

// The page's way to the endpoint: the bound method answers the origin and
// key of the running endpoint, which open its files.
TEST(FileServerTaskTest, BoundFileEndpointAnswersOriginAndKey) {
  TempDir dir;
  kivo::testing::WriteFile(dir.File("bound.xlsx"), "via the bound method");
  const int port = kivo::testing::FreePort();
  ASSERT_TRUE(StartFileServerTask(port).ok());
  shell::BoundObject bound;
  App().BindTo(&bound);
  const shell::CallOutcome out = bound.Call("FileEndpoint", nlohmann::json::array());
  ASSERT_TRUE(out.ok) << out.error;
  ASSERT_EQ(out.value.size(), 2u) << out.value.dump();
  EXPECT_EQ(out.value["origin"], "http://127.0.0.1:" + std::to_string(port));
  const std::string key = out.value["key"];
  EXPECT_EQ(key, WaitFileEndpoint(std::chrono::seconds(0))->key);
  httplib::Client client("127.0.0.1", port);
  client.set_url_encode(false);
  auto res = client.Get("/" + key + "/file/" + EncodeUriComponent(dir.File("bound.xlsx")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "via the bound method");
}

TEST(FileServerTaskTest, NewAccessKeysAreLongAndDistinct) {
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    Result<std::string> key = NewAccessKey();
    ASSERT_TRUE(key.ok()) << key.error.message();
    EXPECT_EQ(key.value.size(), 64u);  // 256 bits
    EXPECT_EQ(key.value.find_first_not_of("0123456789abcdef"), std::string::npos);
    keys.insert(key.value);
  }
  EXPECT_EQ(keys.size(), 50u);
}

}  // namespace
}  // namespace kivo::core
