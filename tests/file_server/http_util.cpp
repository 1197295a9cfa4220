/*
 * Percent-encodes text for URLs, polls captured stderr for a string, and makes a byte pattern in
 * which each byte depends only on its position. WritePatternFile fills a file by calling
 * FillPattern chunk by chunk, so a later FillPattern call with the same offset gives the expected
 * bytes of a slice without reading the file.
 */
#include "file_server/http_util.h"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kivo::testing {

std::string EncodeUriComponent(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // strchr also matches the terminating zero, so a zero byte is ruled out first and comes out as
    // %00.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        (c != 0 && std::strchr("-_.!~*'()", c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool WaitForStderr(StderrCapture& capture, const std::string& needle,
                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (capture.Text().find(needle) != std::string::npos) return true;
    // The text is looked at before the clock, so even a zero timeout gets one look.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}
}  // namespace

void FillPattern(uint64_t offset, char* out, size_t size) {
  for (size_t i = 0; i < size;) {
    const uint64_t pos = offset + i;
    const uint64_t word = Mix(pos / 8);
    // Only the first word can start partway: offset 13 begins at byte 5 of word 1, so pieces cut
    // anywhere join up.
    for (unsigned b = static_cast<unsigned>(pos % 8); b < 8 && i < size; ++b, ++i) {
      out[i] = static_cast<char>((word >> (8 * b)) & 0xff);
    }
  }
}

void WritePatternFile(const std::string& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path);
  std::vector<char> chunk(8 << 20);
  for (uint64_t off = 0; off < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - off));
    FillPattern(off, chunk.data(), n);
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    off += n;
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace kivo::testing
