# cmake -DDIST=<dir> -DOUT=<file.cpp> [-DMODE=incbin|array]
#       [-DNAMESPACE=<ns> -DHEADER=<header>] -P EmbedAssets.cmake
# Writes a C++ source that embeds every file under DIST, and a sorted lookup
# table from the file's path ("/index.html", "/assets/...") to its bytes:
# NAMESPACE::Find and NAMESPACE::Count, declared in HEADER (by default
# kivo::webassets in main/web_assets.h, the page).
# MODE incbin (the default) has the assembler read each file (.incbin of GCC
# and Clang: no giant array literals to compile); MODE array writes the bytes
# as array initialisers, for compilers without .incbin (e.g. MSVC). Either
# way each file's bytes are followed by one 0 byte that is not part of them.
# Each file's SHA-256 is written beside it, so the source changes (and is
# compiled again) whenever a file's bytes do, even when its name stays.
if(NOT MODE)
  set(MODE incbin)
endif()
if(NOT NAMESPACE)
  set(NAMESPACE kivo::webassets)
endif()
if(NOT HEADER)
  set(HEADER main/web_assets.h)
endif()
# incbin's labels are global symbols: each namespace has its own.
string(MAKE_C_IDENTIFIER "${NAMESPACE}" symbol)
if(NOT MODE STREQUAL "incbin" AND NOT MODE STREQUAL "array")
  message(FATAL_ERROR "EmbedAssets: MODE must be incbin or array (got '${MODE}')")
endif()
string(REPEAT "0x..," 32 line_of_bytes)
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
set(data "")
set(table "")
set(i 0)
foreach(rel ${files})
  set(abs "${DIST}/${rel}")
  if(MODE STREQUAL "incbin")
    string(REPLACE "\\" "\\\\" abs_esc "${abs}")
    string(REPLACE "\"" "\\\"" abs_esc "${abs_esc}")
    string(APPEND data
      "asm(\".section .rodata\\n.balign 16\\n${symbol}_${i}:\\n.incbin \\\"${abs_esc}\\\"\\n${symbol}_${i}_end:\\n.byte 0\\n.previous\");\n"
      "extern \"C\" const unsigned char ${symbol}_${i}[];\nextern \"C\" const unsigned char ${symbol}_${i}_end[];\n")
    set(end "${symbol}_${i}_end")
  else()
    file(READ "${abs}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Lines of 32 bytes keep the source readable for tools.
    string(REGEX REPLACE "(${line_of_bytes})" "\\1\n" bytes "${bytes}")
    string(APPEND data "alignas(16) const unsigned char ${symbol}_${i}[] = {\n${bytes}0};\n")
    set(end "${symbol}_${i} + sizeof ${symbol}_${i} - 1")
  endif()
  file(SHA256 "${abs}" sum)
  string(APPEND table "    {\"/${rel}\", ${symbol}_${i}, ${end}},  // sha256 ${sum}\n")
  math(EXPR i "${i} + 1")
endforeach()
if(MODE STREQUAL "array")
  set(data "namespace {\n${data}}  // namespace\n")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${DIST} (${MODE}); do not edit.\n#include \"${HEADER}\"\n\n#include <algorithm>\n#include <iterator>\n\n${data}\nnamespace ${NAMESPACE} {\nnamespace {\nstruct Entry {\n  const char* path;\n  const unsigned char* begin;\n  const unsigned char* end;\n};\nconst Entry kEntries[] = {\n${table}    {nullptr, nullptr, nullptr},\n};\n}  // namespace\n\nstd::optional<std::string_view> Find(std::string_view path) {\n  const auto* last = std::end(kEntries) - 1;\n  const auto* it = std::lower_bound(std::begin(kEntries), last, path,\n      [](const Entry& e, std::string_view p) { return std::string_view(e.path) < p; });\n  if (it == last || std::string_view(it->path) != path) return std::nullopt;\n  return std::string_view(reinterpret_cast<const char*>(it->begin),\n                          static_cast<size_t>(it->end - it->begin));\n}\n\nsize_t Count() { return std::size(kEntries) - 1; }\n\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
