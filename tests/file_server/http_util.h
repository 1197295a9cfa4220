// Helpers for the file-server tests: URL encoding as the page does it,
// waiting for output and large pattern files. Raw HTTP exchanges are in
// support/loopback.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/capture.h"
#include "support/loopback.h"

namespace kivo::testing {

// What JavaScript's encodeURIComponent makes of `text` (UTF-8 bytes).
std::string EncodeUriComponent(std::string_view text);

// Polls `capture` until its text contains `needle`; false after `timeout`.
bool WaitForStderr(StderrCapture& capture, const std::string& needle,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The test pattern for large files: 8-byte little-endian words, word i being
// a mix of i, so that any lost, repeated or moved piece shows.
void FillPattern(uint64_t offset, char* out, size_t size);

// Writes a file of `size` pattern bytes in large pieces.
void WritePatternFile(const std::string& path, uint64_t size);

}  // namespace kivo::testing
