/*
 * Answers questions about document kinds from one constant table whose rows are included at
 * compile time: FindDocType searches it by extension, and OpenDialogFilters joins its rows into
 * wildcard patterns by group.
 */
#include "core/doc_types.h"

#include <algorithm>
#include <cctype>

namespace kivo::core {
namespace {

constexpr DocType kDocTypes[] = {
#include "doc_types_gen.inc"
};

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           // tolower is undefined for negative values other than EOF, so bytes of non-ASCII names
           // must arrive as unsigned char.
           return std::tolower(x) == std::tolower(y);
         });
}

// "*.md;*.json" for the rows of one filter group.
std::string Patterns(std::string_view group) {
  std::string out;
  for (const DocType& t : kDocTypes) {
    if (t.filter != group) continue;
    if (!out.empty()) out += ';';
    out += "*.";
    out += t.extension;
  }
  return out;
}

}  // namespace

std::span<const DocType> DocTypes() { return kDocTypes; }

const DocType* FindDocType(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  // Cutting the folders off first keeps their dots out: "/a.b/readme" has no extension, while
  // "/a/.md" counts as "md".
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  std::string_view ext = name.substr(dot + 1);
  for (const DocType& t : kDocTypes) {
    if (EqualNoCase(t.extension, ext)) return &t;
  }
  return nullptr;
}

std::vector<shell::FileFilter> OpenDialogFilters() {
  const std::string text = Patterns("text");
  const std::string office = Patterns("office");
  return {{"文本文件 (" + text + ")", text},
          {"Office文件 (" + office + ")", office},
          {"所有文件 (*.*)", "*.*"}};
}

}  // namespace kivo::core
