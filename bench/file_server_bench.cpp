// The file endpoint against nginx (sendfile) on loopback: large-file GET
// time and the server's peak memory, small-file requests per second, a
// bounded load run and a run of malformed requests. The measuring is done by
// file_server_bench.sh next to this source; this program is its server and
// helper:
//
//   file_server_bench                      runs file_server_bench.sh with
//                                          this program as the server
//   file_server_bench --serve PORT_FILE    serves the file route on a free
//                                          loopback port, written to PORT_FILE
//   file_server_bench --free-port          prints a free loopback port
//   file_server_bench --malformed PORT N   sends N malformed requests, then
//                                          holds stalled connections while a
//                                          proper request is made
//
// A --benchmark_filter=REGEX argument (as scripts/run-bench.sh passes on)
// runs the benchmark only when REGEX matches "FileServer".

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/file_server.h"
#include "core/http_router.h"
#include "support/loopback.h"

namespace {

using kivo::testing::RawExchange;
using kivo::testing::RawResponse;
using namespace std::chrono_literals;

int Serve(const char* port_file) {
  kivo::core::Router router;
  kivo::core::WebHandle(router);
  if (kivo::Error err = router.Listen("127.0.0.1", 0)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  {
    std::ofstream out(std::string(port_file) + ".tmp");
    out << router.port() << "\n";
  }
  std::filesystem::rename(std::string(port_file) + ".tmp", port_file);
  router.Serve();
  return 0;
}

int PrintFreePort() {
  const int port = kivo::testing::FreePort();
  if (port == 0) return 1;
  std::printf("%d\n", port);
  return 0;
}

// COUNT complete but malformed requests from 8 threads, then 48 connections
// that stop in the middle of their headers, held while a proper request is
// made. Prints how the requests were answered.
int Malformed(int port, int count) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  static const char kNulHost[] = "GET /file/x HTTP/1.1\r\nHost: \0\xff\r\n\r\n";
  const std::vector<std::string> kinds = {
      "\r\n\r\n",
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET / HTTP/1.1 trailing\r\n\r\n",
      "GET /file/%zz HTTP/1.1\r\n" + host + "\r\n",
      "GET /file/a?b?c HTTP/1.1\r\n" + host + "\r\n",
      "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
      "GET /file/x HTTP/1.1\r\n" + host + "X: " + std::string(20000, 'b') + "\r\n\r\n",
      "GET /file/x HTTP/1.1\r\n" + host + "Range: bytes=zz\r\n\r\n",
      "POST /file/x HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999\r\n\r\n",
      "POST /file/x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
      std::string(kNulHost, sizeof kNulHost - 1),
      "GET /file/x HTTP/1.1\r\nHost: evil.example\r\n\r\n",
      "GET /file/%2F HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
      std::string(3000, '\x01'),
  };
  constexpr int kThreads = 8;
  std::atomic<int> next{0}, answered{0}, closed{0}, timed_out{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < count; i = next++) {
        const RawResponse res =
            RawExchange(port, kinds[static_cast<size_t>(i) % kinds.size()], 10s);
        if (res.status > 0) {
          ++answered;
        } else if (!res.connected) {
          ++refused;
        } else if (res.timed_out) {
          ++timed_out;
        } else {
          ++closed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  constexpr int kStalled = 48;
  std::vector<int> stalled;
  const std::string half = "GET /file/x HTTP/1.1\r\n" + host + "X-Slow: ";
  for (int i = 0; i < kStalled; ++i) {
    const int fd = kivo::testing::ConnectLoopback(port);
    if (fd < 0) continue;
    ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  const int meanwhile = RawExchange(port, "GET /nothing HTTP/1.1\r\n" + host + "\r\n", 3s).status;
  for (int fd : stalled) ::close(fd);

  std::printf(
      "%d malformed: %d answered with an error, %d closed, %d unanswered, %d refused; "
      "with %zu stalled connections open a request got %d\n",
      count, answered.load(), closed.load(), timed_out.load(), refused.load(), stalled.size(),
      meanwhile);
  return timed_out == 0 && refused == 0 && meanwhile == 404 ? 0 : 1;
}

int RunScript(const char* self) {
  const std::filesystem::path script =
      std::filesystem::path(__FILE__).parent_path() / "file_server_bench.sh";
  const std::string exe = std::filesystem::absolute(self).string();
  execl("/bin/bash", "bash", script.c_str(), exe.c_str(), static_cast<char*>(nullptr));
  std::perror("cannot run file_server_bench.sh");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) return Serve(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "--free-port") == 0) return PrintFreePort();
  if (argc >= 4 && std::strcmp(argv[1], "--malformed") == 0) {
    return Malformed(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  for (int i = 1; i < argc; ++i) {
    constexpr const char* kFilter = "--benchmark_filter=";
    if (std::strncmp(argv[i], kFilter, std::strlen(kFilter)) == 0 &&
        !std::regex_search("FileServer", std::regex(argv[i] + std::strlen(kFilter)))) {
      return 0;
    }
  }
  return RunScript(argv[0]);
}
