// Plain TCP on 127.0.0.1 for tests and benchmarks: a free port, a connected
// socket, and raw HTTP exchanges that send bytes exactly as given. Needs
// nothing but the C library, so benchmarks link it without the test
// framework. Every function may be called from any thread.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace kivo::testing {

// A TCP port on 127.0.0.1 that was free a moment ago; 0 when none could be
// had.
int FreePort();

// A socket connected to 127.0.0.1:`port`, owned by the caller (close it);
// -1 when nothing accepts there.
int ConnectLoopback(int port);

struct RawResponse {
  int status = 0;                                   // 0: no parsable answer
  bool connected = false;                           // false: nothing accepted
  bool timed_out = false;                           // still incomplete at the timeout
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  bool Has(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
  std::string Header(const std::string& lower_name) const;
};

// Sends `request` as is to 127.0.0.1:`port` and reads until the answer is
// whole (headers and Content-Length bytes of body), the server closes the
// connection, or `timeout` passes.
RawResponse RawExchange(int port, const std::string& request,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Connects to 127.0.0.1:`port`, sends `request` and closes the socket at
// once, without reading anything.
void SendAndClose(int port, const std::string& request);

}  // namespace kivo::testing
