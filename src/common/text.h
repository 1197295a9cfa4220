// Small text helpers shared by the modules.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivo {

// True when `text` starts with `prefix`, ASCII letters compared without case
// (other bytes, UTF-8 included, must be equal). Any thread.
inline bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

}  // namespace kivo
