// The levelled logger. Each line is the call time in nanoseconds since the
// Unix epoch, a space, the level in square brackets, a space, the message and
// a line feed. Lines are queued by the caller and written to the standard
// output stream by one background writer thread, in call order.
//
// A message is its values written one after another, with one space between
// two neighbouring values only where neither is text. Text is std::string,
// std::string_view, a C string, or a Value holding text. A list (std::vector
// or a list Value) shows as its elements in square brackets separated by
// single spaces; an Error shows as its message ("<nil>" for success).
//
// The queue is bounded (kQueueMaxLines lines, kQueueMaxBytes bytes): when the
// output cannot keep up, further lines are dropped and counted, and the
// writer reports "log: <n> lines dropped, the output could not keep up" (a
// Warn line) after the lines it still had.
//
// Every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/value.h"

namespace kivo::log {

enum class Level { Info, Warn, Error };

// Bounds of the queue of lines not yet written.
inline constexpr size_t kQueueMaxLines = 10000;
inline constexpr size_t kQueueMaxBytes = 8u << 20;

// "Info", "Warn" or "Error".
const char* LevelName(Level level);

// One value of a log message, already rendered.
struct Piece {
  std::string text;
  bool is_text = false;
};

inline Piece ToPiece(const std::string& s) { return {s, true}; }
inline Piece ToPiece(std::string_view s) { return {std::string(s), true}; }
inline Piece ToPiece(const char* s) { return {s ? std::string(s) : std::string(), true}; }
inline Piece ToPiece(const Value& v) { return {ToText(v), v.is_text()}; }
inline Piece ToPiece(const kivo::Error& e) { return {e.message(), false}; }
inline Piece ToPiece(bool b) { return {b ? "true" : "false", false}; }
inline Piece ToPiece(double d) { return {FormatReal(d), false}; }
template <std::integral T>
  requires(!std::same_as<T, bool>)
Piece ToPiece(T i) {
  return {std::to_string(i), false};
}
template <typename T>
Piece ToPiece(const std::vector<T>& list) {
  Piece p{"[", false};
  bool first = true;
  for (const auto& e : list) {
    if (!first) p.text.push_back(' ');
    first = false;
    p.text += ToPiece(e).text;
  }
  p.text.push_back(']');
  return p;
}

// Joins rendered values by the logger's rule.
std::string Join(const std::vector<Piece>& pieces);

// Builds a message from values by the logger's rule.
template <typename... Args>
std::string Format(const Args&... args) {
  return Join(std::vector<Piece>{ToPiece(args)...});
}

// Queues one line with the current time, or drops it when the queue is full.
// Never blocks on the output.
void Write(Level level, std::string message);

template <typename... Args>
void Info(const Args&... args) {
  Write(Level::Info, Format(args...));
}
template <typename... Args>
void Warn(const Args&... args) {
  Write(Level::Warn, Format(args...));
}
template <typename... Args>
void Error(const Args&... args) {
  Write(Level::Error, Format(args...));
}

// Blocks until every line queued before the call has been written and the
// standard output stream flushed.
void Flush();

// The full line for a message, as the writer prints it (with the line feed).
std::string FormatLine(int64_t unix_nanos, Level level, std::string_view message);

// Test hook: while set, written lines go to `sink` instead of the standard
// output stream (still from the writer thread, still in order). Pass an empty
// function to restore the standard output stream. Flush() first when the
// switch must not split queued lines.
void SetSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace kivo::log
