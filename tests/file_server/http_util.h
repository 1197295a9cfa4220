// Helpers for the file-server tests: URL encoding as the page does it, raw
// HTTP exchanges over a loopback socket, and waiting for output.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "support/capture.h"

namespace kivo::testing {

// What JavaScript's encodeURIComponent makes of `text` (UTF-8 bytes).
std::string EncodeUriComponent(std::string_view text);

struct RawResponse {
  int status = 0;                                   // 0: no parsable answer
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  bool Has(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
  std::string Header(const std::string& lower_name) const;
};

// Sends `request` as is to 127.0.0.1:`port` and reads the answer until the
// server closes the connection (send "Connection: close") or `timeout`.
RawResponse RawExchange(int port, const std::string& request,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Connects to 127.0.0.1:`port`, sends `request` and closes the socket at
// once, without reading anything.
void SendAndClose(int port, const std::string& request);

// Polls `capture` until its text contains `needle`; false after `timeout`.
bool WaitForStderr(StderrCapture& capture, const std::string& needle,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The test pattern for large files: 8-byte little-endian words, word i being
// a mix of i, so that any lost, repeated or moved piece shows.
void FillPattern(uint64_t offset, char* out, size_t size);

// Writes a file of `size` pattern bytes in large pieces.
void WritePatternFile(const std::string& path, uint64_t size);

}  // namespace kivo::testing
